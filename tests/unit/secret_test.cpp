// A secret never prints: formatted, streamed or beside other text, only its mask shows.
#include "archive/runner.hpp"
#include "util/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace ostrell;

TEST(Secret, PrintsOnlyItsMask)
{
  const Secret secret("hunter2 with spaces");
  std::ostringstream streamed;
  streamed << "password: " << secret;
  for (const std::string& shown : {fmt::format("{}", secret), fmt::format("password: {:>12}", secret), streamed.str()}) {
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find(archive::MASK), std::string::npos) << shown;
  }
  EXPECT_EQ(secret.reveal(), "hunter2 with spaces");
  EXPECT_TRUE(Secret().empty());
}
