// Run identity and what a second signal names.
#include "engine/recovery.hpp"
#include "flows/service_guard.hpp"
#include "util/identity.hpp"

#include <gtest/gtest.h>

using namespace ostrell;

TEST(Identity, LabelsNameARunThatCanBeFoundAgain)
{
  const RunId self = current_run("n0de1d");
  EXPECT_GT(self.start, 0u);
  EXPECT_EQ(self.boot.size(), 36u);
  EXPECT_FALSE(self.ns.empty());
  EXPECT_EQ(parse_run_label(to_label(self)), self);
  for (const char* bad : {"", "host=h pid=1", "host= pid=1 start=2", "host=h pid=x start=2", "host=h pid=0 start=2",
                          "host=h pid=1 start=2 more", "pid=1 host=h start=2", "host=h pid=1 start=2 start=3",
                          "node=n boot=b ns=1 pid=2 start=3", "node=n boot=b ns=1 pid=2 start=3 host=h x=y",
                          "node=n boot=b ns=1 pid=-2 start=3 host=h", "node=n boot=b=c ns=1 pid=2 start=3 host=h"}) {
    EXPECT_EQ(parse_run_label(bad), std::nullopt) << bad;
  }
  RunId older;
  older.host = "node-1";
  older.pid = 42;
  older.start = 7;
  EXPECT_EQ(parse_run_label("host=node-1 pid=42 start=7"), older) << "labels of the version before";
  EXPECT_EQ(to_label(older), "host=node-1 pid=42 start=7");
}

TEST(Identity, WhatARunCanTellOfAnother)
{
  const RunId self = current_run("n0de1d");
  const auto with = [&self](auto change) {
    RunId run = self;
    change(run);
    return run;
  };
  const struct {
    const char* what;
    RunId other;
    RunState expected;
  } cases[] = {
      {"itself", self, RunState::alive},
      {"its pid, reused by a later process", with([](RunId& r) { r.start += 1; }), RunState::ended},
      {"a process that is gone", with([](RunId& r) { r.pid = 4194000; }), RunState::ended},
      {"another node", with([](RunId& r) { r.node = "elsewhere"; }), RunState::unknown},
      {"an earlier boot of this node", with([](RunId& r) { r.boot = "00000000-0000-0000-0000-000000000000"; }),
       RunState::ended},
      {"another pid namespace (a container)", with([](RunId& r) { r.ns = "1"; }), RunState::unknown},
      {"an older label of this host, alive", with([](RunId& r) { r.node.clear(); }), RunState::alive},
      {"an older label of this host, ended", with([](RunId& r) { r.node.clear(), r.start += 1; }), RunState::ended},
      {"an older label of another host", with([](RunId& r) { r.node.clear(), r.host += "-x"; }), RunState::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_state(c.other, self), c.expected) << c.what;
  }
}

TEST(Identity, LeftStoppedNamesEachServiceWithItsScale)
{
  EXPECT_EQ(flows::left_stopped({}), "");
  EXPECT_EQ(flows::left_stopped({{"shop_db", 3}, {"shop_web", 1}}), "shop_db=3, shop_web=1");
}

// What status and check count as held by a run that has ended: a run of this node that is gone, or a label that names
// no run; neither this run nor a run out of sight.
TEST(Identity, ServicesHeldByRunsThatHaveEnded)
{
  const RunId self = current_run("n0de1d");
  RunId gone = self;
  gone.start = self.start + 1; // the same pid, another process: ended
  RunId elsewhere = self;
  elsewhere.node = "0th3rn0de";
  RunId earlier_boot = self;
  earlier_boot.boot = "another-boot";
  const std::vector<engine::HeldService> held{
      {"shop_self", "shop", 1, to_label(self), ""},
      {"shop_gone", "shop", 2, to_label(gone), ""},
      {"shop_far", "shop", 1, to_label(elsewhere), ""},
      {"shop_boot", "shop", std::nullopt, to_label(earlier_boot), ""},
      {"shop_junk", "shop", 3, "someone", ""},
  };
  std::vector<std::string> names;
  for (const auto& service : engine::left_by_ended_runs(held, self)) {
    names.push_back(service.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"shop_gone", "shop_boot", "shop_junk"}));
  EXPECT_EQ(engine::held_names(engine::left_by_ended_runs(held, self)),
            "shop_gone (scale 2), shop_boot (scale unknown), shop_junk (scale 3)");
}
