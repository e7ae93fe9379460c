// The check's lines, and the helper image's tool list the check reads a job's status by.
#include "check.hpp"
#include "host/calls.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using ostrell::check::Level;
using ostrell::check::line_of;

TEST(CheckLine, EachLevelHasItsColumn)
{
  EXPECT_EQ(line_of({Level::ok, "engine", "swarm manager vm, 3 ready nodes"}),
            "OK      engine: swarm manager vm, 3 ready nodes");
  EXPECT_EQ(line_of({Level::warning, "host lock", "held"}), "WARNING host lock: held");
  EXPECT_EQ(line_of({Level::failed, "backup root", "/x/ does not exist — mount the share"}),
            "FAILED  backup root: /x/ does not exist — mount the share");
  EXPECT_EQ(line_of({Level::failed, "Vault", "bad\nline"}).find('\n'), std::string::npos) << "one line each";
}

TEST(CheckLine, TheToolListNamesEachOnceTheRequiredFirst)
{
  // A job answers with 10 + the place of the first missing tool: an optional one there means
  // every required one is present, and every place fits an exit status below 125.
  std::set<std::string> names;
  bool optional_seen = false;
  for (const auto& tool : ostrell::host::HELPER_TOOLS) {
    EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
    EXPECT_FALSE(optional_seen && tool.required) << tool.name << " comes after an optional tool";
    optional_seen = optional_seen || !tool.required;
  }
  EXPECT_LT(10 + std::size(ostrell::host::HELPER_TOOLS), 125u);
  const auto call = ostrell::host::tools_command("img");
  EXPECT_EQ(call.args.size(), 4 + std::size(ostrell::host::HELPER_TOOLS));
  EXPECT_TRUE(call.mounts.empty()) << "the tools check mounts nothing";
}
