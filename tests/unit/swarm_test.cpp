// Where the swarm runs each item's helpers, from plain values of the engine, with stand-in hosts.
#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/placement.hpp"
#include "flows/helper_run.hpp"
#include "flows/reach.hpp"
#include "flows/restore_ahead.hpp"
#include "flows/restore_records.hpp"
#include "host/job_host.hpp"
#include "host/swarm.hpp"
#include "run.hpp"
#include "support/support.hpp"
#include "unit/fake_host.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace ostrell;
using testing_support::FakeCleanups;
using testing_support::FakeHost;
using testing_support::FakeSwarmEngine;

namespace {

// This run's node is n1; n4 and n5 share a host name, so the store names them by id.
const std::vector<engine::SwarmMember> NODES = {{"n1", "alpha", true, true, true},
                                                {"n2", "beta", true, true, false},
                                                {"n3", "gamma", true, true, false},
                                                {"n4", "delta", true, true, false},
                                                {"n5", "delta", true, true, false}};

const archive::HelperCall PROBE{{{"data", "/volume", true}}, "img", {"true"}, false, false};

// A swarm of `nodes` seen from n1, its volumes in `places`; `engine` is kept to look at.
std::unique_ptr<host::Swarm> swarm_of(FakeSwarmEngine*& engine, std::vector<engine::SwarmMember> nodes = NODES,
                                      std::map<std::string, engine::VolumePlace> places = {})
{
  auto fake = std::make_unique<FakeSwarmEngine>();
  fake->nodes = std::move(nodes);
  fake->places = std::move(places);
  engine = fake.get();
  return std::make_unique<host::Swarm>(std::move(fake), "n1");
}

engine::VolumePlace on(std::set<std::string> nodes) { return {false, std::move(nodes)}; }

// The node id of the host that ran helpers ("" for this run's own), each host checked to have
// run exactly `count` of them; "?" when none or several did.
std::string ran_on(const FakeSwarmEngine& engine, size_t count)
{
  std::vector<std::string> ran;
  if (engine.local_host.calls().size() == count) {
    ran.push_back("");
  } else if (!engine.local_host.calls().empty()) {
    return "?";
  }
  for (const auto& [id, host] : engine.made) {
    if (host->calls().size() == count) {
      ran.push_back(id);
    } else if (!host->calls().empty()) {
      return "?";
    }
  }
  return ran.size() == 1 ? ran[0] : "?";
}

} // namespace

// An item's helpers run on the node that holds it: a volume where its services' tasks ran (on
// this node when on none), a copy on the node its name says, one with driver options or on a
// swarm of one node here. Its services come back where its volume lives.
TEST(Swarm, AnItemsHelpersRunWhereItsVolumeLives)
{
  using O = std::optional<std::string>;
  const struct {
    const char* item;
    engine::VolumePlace place; // of its volume
    bool one_node;             // a swarm of n1 alone
    const char* host;          // the node whose host runs its helpers ("" for this run's own)
    O home;
    const char* where;
  } cases[] = {
      {"data", on({"n1"}), false, "", "n1", "alpha"},
      {"data", on({"n2"}), false, "n2", "n2", "beta"},
      {"data", on({}), false, "", "n1", "alpha"},
      {"data", {true, {}}, false, "", std::nullopt, "any node"},
      {"data", {true, {"n2"}}, false, "", std::nullopt, "any node"},
      {"data", on({"n4"}), false, "n4", "n4", "n4"},
      {"data@beta", on({"n1", "n2"}), false, "n2", std::nullopt, "beta"},
      {"data@alpha", on({"n1", "n2"}), false, "", std::nullopt, "alpha"},
      {"data@n2", on({"n2"}), false, "n2", std::nullopt, "beta"},
      {"data@n5", on({"n4", "n5"}), false, "n5", std::nullopt, "n5"},
      {"data", on({"n2"}), true, "", std::nullopt, ""},
      {"data@alpha", {}, true, "", std::nullopt, "alpha"},
      {"data,logs", on({"n2"}), false, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.item) + (c.one_node ? " on one node" : "") + " from " +
                             (c.place.anywhere ? "anywhere" : std::to_string(c.place.nodes.size()) + " nodes");
    FakeSwarmEngine* engine = nullptr;
    const auto swarm = swarm_of(engine, c.one_node ? std::vector{NODES[0]} : NODES,
                                {{"data", c.place}});
    const host::Site& site = swarm->site(c.item);
    EXPECT_EQ(site.home, c.home) << what;
    EXPECT_EQ(site.where, c.where) << what;
    EXPECT_EQ(site.elsewhere(), *c.host != '\0') << what;
    EXPECT_EQ(site.node ? site.node->id : "", c.host) << what;
    EXPECT_EQ(site.host().node() ? site.host().node()->id : "", c.host) << what;
    archive::Execution how;
    how.input = "zip password";
    EXPECT_TRUE(site.host().run(PROBE, "Backup", {}, how)) << what;
    EXPECT_EQ(ran_on(*engine, 1), c.host) << what;
    // Learned once: asked again, the engine is not.
    const int asked = engine->members_asked;
    EXPECT_EQ(&swarm->site(c.item), &site) << what;
    EXPECT_EQ(engine->members_asked, asked) << what;
    // Only a volume of a swarm of several nodes is looked for in the tasks.
    const bool looked = !c.one_node && std::string(c.item) == "data";
    EXPECT_EQ(engine->places_asked, looked ? std::vector<std::string>{"data"} : std::vector<std::string>{}) << what;
  }
}

// A volume on several nodes, a copy of a node the swarm does not have (or whose name two nodes
// share) and a volume of a node that left are no site; nothing runs.
TEST(Swarm, AnItemWithoutOneNodeOfTheSwarmHasNoSite)
{
  const struct {
    const char* item;
    engine::VolumePlace place;
    const char* said;
  } cases[] = {
      {"data", on({"n2", "n3"}), "volume 'data' has copies on several nodes"},
      {"data@omega", on({"n2"}), "the copy 'data@omega' is of a node omega that the swarm does not have"},
      {"data@delta", on({"n4"}), "the copy 'data@delta' is of a node delta that the swarm does not have"},
      {"data", on({"n9"}), "volume 'data' lives on node n9, which is no longer in the swarm"},
  };
  for (const auto& c : cases) {
    FakeSwarmEngine* engine = nullptr;
    const auto swarm = swarm_of(engine, NODES, {{"data", c.place}});
    try {
      swarm->site(c.item);
      ADD_FAILURE() << c.item << " has a site";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.said);
    }
    EXPECT_TRUE(engine->made.empty()) << c.item;
  }
}

// A placed item runs on its node for the rest of the run, whatever the engine said of it
// before or says after; its services come back there.
TEST(Swarm, APlacedItemRunsOnItsNode)
{
  const struct {
    const char* node;
    const char* host;
    const char* where;
  } cases[] = {{"n2", "n2", "beta"}, {"n1", "", "alpha"}, {"n5", "n5", "n5"}};
  for (const auto& c : cases) {
    for (const bool learned : {false, true}) {
      FakeSwarmEngine* engine = nullptr;
      const auto swarm = swarm_of(engine, NODES, {{"data", on({"n3"})}});
      if (learned) {
        EXPECT_EQ(swarm->site("data").node->id, "n3");
      }
      swarm->place("data", c.node);
      const host::Site& site = swarm->site("data");
      EXPECT_EQ(site.home, c.node);
      EXPECT_EQ(site.where, c.where);
      EXPECT_EQ(site.node ? site.node->id : "", c.host);
      EXPECT_TRUE(site.host().run(PROBE, "Restore", {}, {}));
      EXPECT_EQ(engine->host(c.host) ? engine->host(c.host)->calls().size() : engine->local_host.calls().size(), 1u)
          << c.node;
      EXPECT_EQ(engine->places_asked.size(), learned ? 1u : 0u) << c.node;
    }
  }
  FakeSwarmEngine* engine = nullptr;
  const auto swarm = swarm_of(engine);
  try {
    swarm->place("data", "n9");
    ADD_FAILURE() << "placed on a node the swarm does not have";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "volume 'data' lives on node n9, which is no longer in the swarm");
  }
}

// Each node has one host for the run: this run's own for its node, one made the first time
// for another, the same for every item there and for the node asked by itself.
TEST(Swarm, EachNodeHasOneHost)
{
  FakeSwarmEngine* engine = nullptr;
  const auto swarm = swarm_of(engine, NODES, {{"data", on({"n2"})}, {"logs", on({"n2"})}, {"here", on({"n1"})}});
  EXPECT_EQ(&swarm->host_of(NODES[0]), &engine->local_host);
  EXPECT_EQ(&swarm->site("here").host(), &engine->local_host);
  EXPECT_TRUE(engine->made.empty());
  const host::Host& beta = swarm->site("data").host();
  EXPECT_EQ(&swarm->site("logs").host(), &beta);
  EXPECT_EQ(&swarm->site("data@beta").host(), &beta);
  EXPECT_EQ(&swarm->host_of(NODES[1]), &beta);
  EXPECT_EQ(&swarm->job_host(NODES[1]), &beta);
  const host::Host& gamma = swarm->host_of(NODES[2]);
  EXPECT_EQ(&gamma, engine->host("n3"));
  EXPECT_EQ(engine->made.size(), 2u);
}

// Whether an item exists is asked where its helpers run: this node's engine, or the host of
// its node (an item there counts as present when that host cannot tell).
TEST(Swarm, AnItemIsLookedForWhereItsHelpersRun)
{
  const struct {
    const char* item;
    std::set<std::string> here;                 // this node's engine's volumes
    std::map<std::string, bool> there;          // what n2's host says
    bool present;
  } cases[] = {
      {"data", {"data"}, {}, true},
      {"gone", {"data"}, {{"gone", true}}, false},
      {"data@alpha", {"data"}, {}, true},
      {"logs", {"logs"}, {{"logs", false}}, false},
      {"logs", {}, {{"logs", true}}, true},
      {"logs", {}, {}, true},
  };
  for (const auto& c : cases) {
    FakeSwarmEngine* engine = nullptr;
    const auto swarm = swarm_of(engine, NODES, {{"data", on({"n1"})}, {"gone", on({})}, {"logs", on({"n2"})}});
    engine->here = c.here;
    engine->scripts["n2"].volumes = c.there;
    EXPECT_EQ(swarm->present(c.item), c.present) << c.item;
  }
}

// After the action, the containers the engine keeps of the run's jobs go by one more job on
// each node a job ran on that is up, unlogged; a failed one is only a warning; the swarm's
// nodes are not asked when no job ran.
TEST(Swarm, JobContainersAreSweptWhereTheRunsJobsRan)
{
  const archive::HelperCall sweep{{}, "img", {"sh", "-c", "sweep"}, false, false};
  {
    FakeSwarmEngine* engine = nullptr;
    const auto swarm = swarm_of(engine);
    swarm->site("data");
    const int asked = engine->members_asked;
    swarm->sweep_job_containers(sweep);
    EXPECT_EQ(engine->members_asked, asked);
  }
  auto nodes = NODES;
  nodes[2].ready = false; // n3 went down after its job
  FakeSwarmEngine* engine = nullptr;
  const auto swarm = swarm_of(engine, nodes, {{"a", on({"n2"})}, {"b", on({"n3"})}, {"c", on({"n4"})}});
  engine->scripts["n2"].answers = {{0, "", ""}, {1, "", "no such container"}};
  for (const char* item : {"a", "b"}) {
    EXPECT_TRUE(swarm->site(item).host().run(PROBE, "Backup", {}, {}));
  }
  swarm->site("c"); // its host made, no job run
  EXPECT_NO_THROW(swarm->sweep_job_containers(sweep));
  ASSERT_EQ(engine->host("n2")->calls().size(), 2u);
  EXPECT_EQ(engine->host("n2")->calls()[1].helper, sweep);
  EXPECT_EQ(engine->host("n2")->calls()[1].action, "") << "the sweep is not logged as a helper";
  EXPECT_EQ(engine->host("n3")->calls().size(), 1u);
  EXPECT_TRUE(engine->host("n4")->calls().empty());
  EXPECT_TRUE(engine->local_host.calls().empty());
}

// A helper's mounts as this node's `docker run` renders them and as a job on another node
// takes them: a volume only read is bound by its folder when the node's data root is known
// (a missing one fails the job instead of being made empty); any other mount stands as it is.
TEST(Swarm, AHelpersMountsOnThisNodeAndInAJob)
{
  const struct {
    archive::HelperCall::Mount mount;
    const char* data_root;
    const char* rendered; // docker run's -v
    engine::JobMount job;
  } cases[] = {
      {{"data", "/volume", true}, "/var/lib/docker", "data:/volume:ro",
       {"/var/lib/docker/volumes/data/_data", "/volume", true, true}},
      {{"data", "/volume", true}, "", "data:/volume:ro", {"data", "/volume", true, false}},
      {{"data", "/volume", false}, "/var/lib/docker", "data:/volume", {"data", "/volume", false, false}},
      {{"/srv/backup/", "/backup", false}, "/var/lib/docker", "/srv/backup/:/backup", {"/srv/backup/", "/backup", false, true}},
      {{"/srv/backup/", "/backup", true}, "/var/lib/docker", "/srv/backup/:/backup:ro",
       {"/srv/backup/", "/backup", true, true}},
  };
  for (const auto& c : cases) {
    const archive::HelperCall call{{c.mount}, "img", {"tar", "-c"}, false, true};
    const auto rendered = archive::render(call);
    EXPECT_EQ(rendered, (archive::CommandLine{"docker", "run", "--rm", "--init", "-v", c.rendered, "img", "tar", "-c"}))
        << c.rendered;
    const auto job = host::job_from(call, "ostrell-job-1", "n2", RunId{}, c.data_root);
    ASSERT_EQ(job.mounts.size(), 1u);
    EXPECT_EQ(job.mounts[0].source, c.job.source) << c.rendered << " with " << c.data_root;
    EXPECT_EQ(job.mounts[0].target, c.job.target) << c.rendered;
    EXPECT_EQ(job.mounts[0].read_only, c.job.read_only) << c.rendered;
    EXPECT_EQ(job.mounts[0].bind, c.job.bind) << c.rendered;
    EXPECT_EQ(job.node, "n2");
    EXPECT_EQ(job.command, call.args);
  }
}

namespace {

// A run on n1.
const RunId ON_N1{"n1", "", "", 0, 0, ""};

// A run `id` on n1 whose swarm is `engine`'s, its store under `root`; no engine behind it.
Run run_on(std::unique_ptr<FakeSwarmEngine> engine, RunId id = ON_N1, const std::string& root = "/backup/")
{
  host::Helper helper("img", archive::Store(root), {});
  return Run{Settings{}, Secret{}, id, engine::Connection{}, terminal::Style{}, std::move(helper), nullptr,
             std::make_unique<host::Swarm>(std::move(engine), "n1")};
}

} // namespace

// Before anything stops, a flow asks whether its helpers reach each item: this node's own
// volumes and copies always, another node's through a job there when that node takes jobs
// (and, for a backup, has the volume), a volume of no node only when this node has it. An item
// in reach is placed then; one out of reach is turned down with the reason, its node's host
// never asked to run anything.
TEST(Swarm, AFlowReachesAnItemOnlyWhereAHelperCanRun)
{
  using O = std::optional<std::string>;
  const struct {
    const char* item;
    engine::VolumePlace place;
    bool one_node;
    bool must_exist;                  // a backup
    std::optional<std::string> refusal; // of n2
    std::map<std::string, bool> there;  // n2's volumes
    std::set<std::string> here;         // this node's
    O why;
    const char* host; // where it was placed before anything stops, when it was
  } cases[] = {
      {"data", on({"n1"}), false, true, "node beta is not ready", {}, {}, std::nullopt, ""},
      {"data", on({"n2"}), false, true, std::nullopt, {{"data", true}}, {}, std::nullopt, "n2"},
      {"data", on({"n2"}), false, true, std::nullopt, {}, {}, std::nullopt, "n2"},
      {"data", on({"n2"}), false, false, std::nullopt, {{"data", false}}, {}, std::nullopt, "n2"},
      {"data", on({"n2"}), false, true, std::nullopt, {{"data", false}}, {},
       "volume 'data' is not on node beta (where the tasks that mount it ran): it was removed there, or a job there "
       "could not open its folder",
       nullptr},
      {"data", on({"n2"}), false, false, "node beta is not ready", {}, {},
       "volume 'data' lives on node beta, and node beta is not ready", nullptr},
      {"data@beta", on({"n1", "n2"}), false, false, "node beta is not ready", {}, {},
       "volume 'data@beta' lives on node beta, and node beta is not ready", nullptr},
      {"data@beta", on({"n1", "n2"}), false, true, std::nullopt, {{"data@beta", true}}, {}, std::nullopt, "n2"},
      {"data@alpha", on({"n1", "n2"}), false, true, "node beta is not ready", {}, {}, std::nullopt, ""},
      {"data@omega", on({"n2"}), false, false, std::nullopt, {}, {},
       "the copy 'data@omega' is of node omega, which this swarm does not have", nullptr},
      {"data", {true, {"n2"}}, false, true, "node beta is not ready", {}, {}, std::nullopt, ""},
      {"data", on({"n2"}), true, true, "node beta is not ready", {}, {}, std::nullopt, ""},
      // In reach, not placed: no task mounts it, so its site does not change when services stop.
      {"data", on({}), false, false, std::nullopt, {}, {"data"}, std::nullopt, nullptr},
      {"data", on({}), false, false, std::nullopt, {}, {},
       "volume 'data' is on none of this swarm's nodes that ostrell can tell (no task mounts it and this node, alpha, "
       "has no such volume)",
       nullptr},
      {"data", on({"n2", "n3"}), false, false, std::nullopt, {}, {},
       "volume 'data' has a copy on each of the nodes beta, gamma (where the tasks that mount it ran), and an archive "
       "of one copy cannot say which copy it is for (a backup now keeps each copy apart)",
       nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.item) + (c.must_exist ? " to back up" : " to restore") +
                             (c.refusal ? ", n2 refusing" : "") + " from " +
                             (c.place.anywhere ? "anywhere" : std::to_string(c.place.nodes.size()) + " nodes");
    auto fake = std::make_unique<FakeSwarmEngine>();
    FakeSwarmEngine& engine = *fake;
    engine.nodes = c.one_node ? std::vector{NODES[0]} : NODES;
    engine.places = {{"data", c.place}};
    engine.here = c.here;
    engine.scripts["n2"] = {{}, c.refusal, c.there};
    const ostrell::Run run = run_on(std::move(fake));
    EXPECT_EQ(flows::unreachable(run, c.item, c.must_exist), c.why) << what;
    if (c.host) {
      // Placed: asked again, the engine is not.
      const int asked = engine.members_asked;
      const host::Site& site = run.site(c.item);
      EXPECT_EQ(engine.members_asked, asked) << what;
      EXPECT_EQ(site.node ? site.node->id : "", c.host) << what;
    }
    for (const auto& [id, host] : engine.made) {
      EXPECT_TRUE(host->calls().empty()) << what << ": a helper ran on " << id;
    }
    if (c.host && !*c.host) {
      EXPECT_TRUE(engine.made.empty()) << what << ": this node's item asked another node";
    }
  }
}

// A backup keeps a volume whole, or one copy per node when the tasks that mount it ran on
// several nodes of a swarm of several, each named by its node's label (a node that left by its id).
TEST(Swarm, ABackupKeepsOneItemPerNodeOfAVolume)
{
  using V = std::vector<std::string>;
  const struct {
    engine::VolumePlace place;
    bool one_node;
    V items;
  } cases[] = {
      {on({"n1", "n2"}), true, {"data"}},
      {on({"n2"}), false, {"data"}},
      {on({}), false, {"data"}},
      {{true, {"n1", "n2"}}, false, {"data"}},
      {on({"n3", "n2"}), false, {"data@beta", "data@gamma"}},
      {on({"n5", "n4", "n1"}), false, {"data@alpha", "data@n4", "data@n5"}},
      {on({"n2", "n9abcdefabcdefabcdef"}), false, {"data@beta", "data@n9abcdefabcd"}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<FakeSwarmEngine>();
    fake->nodes = c.one_node ? std::vector{NODES[0]} : NODES;
    fake->places = {{"data", c.place}};
    const ostrell::Run run = run_on(std::move(fake));
    EXPECT_EQ(flows::volume_items(run, "data"), c.items) << c.items.back();
  }
}

// A flow's helper runs on the host of its item's node (or of the node it is given, for several
// volumes of another node in one helper), the run's password handed to the host (which gives it
// to a helper that reads it, and masks its output with it), and its output handed back; a
// clean-up helper also after an interrupt.
TEST(Swarm, AFlowsHelperRunsOnTheHostOfItsItemsNode)
{
  const struct {
    const char* item;
    std::optional<engine::SwarmMember> on_node;
    bool cleanup;
    int status;
    const char* host;
  } cases[] = {
      {"data", std::nullopt, false, 0, "n2"},
      {"data", std::nullopt, true, 0, "n2"},
      {"here", std::nullopt, false, 0, ""},
      {"here", std::nullopt, true, 1, ""},
      {"data@gamma", std::nullopt, false, 2, "n3"},
      {"data@alpha", std::nullopt, true, 0, ""},
      {"data,logs", NODES[1], false, 0, "n2"},
      {"data,logs", std::nullopt, false, 0, ""},
      {"data", NODES[0], false, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.item) + (c.on_node ? " on " + c.on_node->id : "") +
                             (c.cleanup ? " cleaning up" : "");
    auto fake = std::make_unique<FakeSwarmEngine>();
    FakeSwarmEngine& engine = *fake;
    engine.nodes = NODES;
    engine.places = {{"data", on({"n2"})}, {"here", on({"n1"})}};
    const FakeHost::Script script{{{c.status, "said", ""}}, std::nullopt, {}};
    engine.local_host = FakeHost({}, script);
    for (const char* id : {"n2", "n3"}) {
      engine.scripts[id] = script;
    }
    const ostrell::Run run = run_on(std::move(fake));
    std::string out;
    const bool ok = c.cleanup ? flows::run_cleanup_helper(run, PROBE, "Restore Undo", c.item, &out)
                              : flows::run_helper(run, PROBE, "Backup", c.item, {.output = &out, .on_node = c.on_node});
    EXPECT_EQ(ok, c.status == 0) << what;
    EXPECT_EQ(out, "said") << what;
    ASSERT_EQ(ran_on(engine, 1), c.host) << what;
    const FakeHost& host = *c.host ? *engine.host(c.host) : engine.local_host;
    const FakeHost::Call& call = host.calls()[0];
    EXPECT_EQ(call.helper, PROBE) << what;
    EXPECT_EQ(call.action, c.cleanup ? "Restore Undo" : "Backup") << what;
    EXPECT_TRUE(call.had_password) << what;
    EXPECT_EQ(call.after_interrupt, c.cleanup) << what;
  }
}

// The start after a killed run removes what its restores unpacked beside each volume before
// the stop: by the marker each left, a helper on the volume's node (this one's engine, or a job
// there), nothing when the volume is gone from this node; a volume of a stack restore that was
// not whole yet is put back rather than finished. A marker goes once its helper succeeded; a
// live run's markers stay untouched.
TEST(Cleanups, WhatAKilledRestoreUnpackedIsRemovedOnItsVolumesNode)
{
  namespace fs = std::filesystem;
  using A = FakeHost::Answer;
  const struct {
    const char* item;
    engine::VolumePlace place;
    bool on_this_engine; // this node's engine has its volume
    bool whole;          // not of a stack restore left half done
    A answer;            // of its helper: its result's word for the state, in the restore script's line
    const char* ran;     // the node its helper ran on ("" this one's, nullptr none)
    bool kept;           // its marker stays
    const char* said;    // in the line said, "" for none
  } cases[] = {
      {"a", on({"n1"}), true, true, {0, "discarded", ""}, "", false, "had unpacked beside volume 'a'."},
      {"b", on({"n2"}), false, true, {0, "", ""}, "n2", false, "beside volume 'b' (the archive it unpacked, or what the "
                                                                 "volume held before), on node n2."},
      {"c@beta", on({"n1", "n2"}), false, true, {0, "", ""}, "n2", false, "beside volume 'c@beta'"},
      {"d", on({}), false, true, {}, nullptr, false, ""},
      {"e", on({"n3"}), false, true, {1, "", "no such image"}, "n3", true, "beside volume 'e' could not be removed"},
      {"f", on({"n1"}), true, true, {1, "", "disk full"}, "", true, "beside volume 'f' could not be removed"},
      {"g", on({"n1"}), true, true, {0, "finished", ""}, "", false, "Removed what volume 'g' held before"},
      {"h", on({"n1"}), true, false, {0, "undone", ""}, "", false, "Volume 'h' was put back as it was"},
      {"i", on({"n2"}), false, false, {0, "", ""}, "n2", false, "Put right volume 'i' on node n2"},
  };
  testing_support::TempDir dir;
  const std::string root = dir.path().string() + "/";
  const RunId self{"n1", "boot-now", "ns", 2, 2, "h"};
  const RunId killed{"n1", "boot-before", "ns", 1, 1, "h"}; // this node has booted since
  auto fake = std::make_unique<FakeSwarmEngine>();
  fake->nodes = NODES;
  for (const auto& c : cases) {
    fake->places[archive::volume_of(c.item)] = c.place;
  }
  fake->places["live"] = on({"n1"});
  const ostrell::Run earlier = run_on(std::move(fake), killed, root);
  FakeCleanups cleanups("n1");
  std::map<std::string, std::string> states; // item to its state
  std::vector<std::string> half;             // the states of a stack restore left half done
  for (const auto& c : cases) {
    states[c.item] = flows::record_restore_state(earlier, c.item);
    if (!c.whole) {
      half.push_back(states[c.item]);
    }
    if (c.on_this_engine) {
      cleanups.volumes.insert(archive::volume_of(c.item));
    }
    A answer = c.answer;
    if (!answer.out.empty()) {
      answer.out = "left alone: .ostrell-restore-x\\nstate " + states[c.item] + " finished is not a state folder of a "
                   "restore\nstate " + states[c.item] + " " + answer.out + "\n";
    }
    cleanups.answers[archive::volume_of(c.item)] = answer;
  }
  flows::record_stack_restore(earlier, "shop", half);
  const ostrell::Run live = run_on(std::make_unique<FakeSwarmEngine>(), self, root);
  const std::string live_state = flows::record_restore_state(live, "live");
  std::vector<std::string> said;
  flows::remove_ahead_leftovers(cleanups, "img", root, self, [&said](const std::string& line) { said.push_back(line); });

  const fs::path folder = flows::records_folder(root);
  for (const auto& c : cases) {
    const std::string& state = states[c.item];
    const auto ran = std::find_if(cleanups.calls.begin(), cleanups.calls.end(), [&](const FakeCleanups::Call& call) {
      return std::find(call.helper.args.begin(), call.helper.args.end(), state) != call.helper.args.end();
    });
    if (!c.ran) {
      EXPECT_EQ(ran, cleanups.calls.end()) << c.item << " had a helper";
    } else if (ran == cleanups.calls.end()) {
      ADD_FAILURE() << c.item << " had no helper";
    } else {
      EXPECT_EQ(ran->node, c.ran) << c.item;
      EXPECT_EQ(ran->kind, *c.ran ? "discard" : "") << c.item;
      EXPECT_EQ(ran->helper, c.whole ? host::restore_step_command("img", c.item, "settle", state)
                                     : host::restore_undo_command("img", c.item, {state}, true))
          << c.item;
    }
    EXPECT_EQ(fs::exists(folder / state), c.kept) << c.item;
    const bool line = std::any_of(said.begin(), said.end(),
                                  [&](const std::string& s) { return *c.said && s.find(c.said) != std::string::npos; });
    EXPECT_EQ(line, *c.said != '\0') << c.item;
  }
  EXPECT_EQ(cleanups.calls.size(), 8u);
  EXPECT_EQ(said.size(), 8u);
  EXPECT_TRUE(fs::exists(folder / live_state)) << "a live run's marker was taken";
  // The stack restore's marker went with the last of its volumes put right.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{states["e"], states["f"], live_state}));
}

// A node that is down or drained refuses jobs without one being tried, and says so once a run;
// whether it has a volume cannot be told before its node check has found its data root.
TEST(Jobs, ANodeThatCannotTakeAJobIsRefusedWithoutOne)
{
  const struct {
    bool ready, active;
    const char* why;
  } cases[] = {
      {false, true, "node beta is not ready"},
      {false, false, "node beta is not ready"},
      {true, false, "node beta is not active (drained or paused): no job can run there"},
  };
  for (const auto& c : cases) {
    const host::JobContext context{engine::Connection{}, ON_N1, "/backup/", "img", [](const std::string&) {}};
    host::NodeLedger ledger;
    engine::SwarmMember node = NODES[1];
    node.ready = c.ready;
    node.active = c.active;
    const host::JobHost job_host(context, ledger, node);
    EXPECT_EQ(job_host.refusal(), c.why);
    ASSERT_TRUE(ledger.refusal("n2").has_value());
    EXPECT_EQ(*ledger.refusal("n2"), c.why);
    EXPECT_EQ(job_host.has_volume("data"), std::nullopt);
    EXPECT_TRUE(ledger.used_nodes().empty()) << "a job ran";
  }
}
