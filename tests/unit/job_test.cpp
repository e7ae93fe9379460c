// Helpers as jobs on other nodes.
#include "host/helper.hpp"
#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/job.hpp"
#include "host/job_host.hpp"
#include "host/exchange.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace ostrell;

// A helper is values until a host runs it: rendered for this engine as `docker run` with its
// options in one order, handed to a job as they stand.
TEST(Jobs, AHelperCallRendersAsItsDockerRun)
{
  using V = std::vector<std::string>;
  const struct {
    archive::HelperCall call;
    V command;
  } cases[] = {
      {{{{"shop_data", "/data", true}, {"/srv/b/", "/backup"}}, "img:1", {"sh", "-c", "script", "zip", "-r"}, true, true},
       {"docker", "run", "--rm", "--init", "-i", "-v", "shop_data:/data:ro", "-v", "/srv/b/:/backup", "img:1", "sh", "-c",
        "script", "zip", "-r"}},
      {{{}, "img", {"sh", "-c", "echo ready"}, false, false}, {"docker", "run", "--rm", "img", "sh", "-c", "echo ready"}},
      {{{{"v", "/volume", true}}, "img", {"true"}, false, false}, {"docker", "run", "--rm", "-v", "v:/volume:ro", "img", "true"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::render(c.call), c.command) << archive::joined_form(c.command);
  }
  // A start-up clean-up job takes the call's mounts as they stand: a volume by name, a path bound.
  const auto job = host::job_from(cases[0].call, "ostrell-job-undo-1-1", "node", RunId{});
  ASSERT_EQ(job.mounts.size(), 2u);
  EXPECT_EQ(job.mounts[0].source, "shop_data");
  EXPECT_FALSE(job.mounts[0].bind);
  EXPECT_TRUE(job.mounts[0].read_only);
  EXPECT_EQ(job.mounts[1].source, "/srv/b/");
  EXPECT_TRUE(job.mounts[1].bind);
  EXPECT_EQ(job.command, cases[0].call.args);
  EXPECT_EQ(job.image, "img:1");
}

TEST(Jobs, ExchangeFilesAreReadOnlyAsRegularFilesOfTheirOwn)
{
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  const fs::path folder = dir.path();
  testing_support::write_file(folder / "job.status", "0\n");
  testing_support::write_file(folder / "elsewhere", "0\n");
  fs::create_symlink(folder / "elsewhere", folder / "linked.status");
  fs::create_symlink(folder / "gone", folder / "dangling.out");
  ASSERT_EQ(::mkfifo((folder / "fifo.out").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.status");
  EXPECT_EQ(host::read_exchange_file(folder / "job.status"), "0\n");
  EXPECT_EQ(host::read_exchange_file(folder / "missing.status"), std::nullopt);
  const struct {
    const char* name;
    const char* said;
  } refused[] = {{"linked.status", "is a symbolic link"},
                 {"dangling.out", "is a symbolic link"},
                 {"fifo.out", "is not a regular file"},
                 {"folder.status", "is not a regular file"}};
  for (const auto& c : refused) {
    try {
      host::read_exchange_file(folder / c.name);
      ADD_FAILURE() << c.name << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find((folder / c.name).string() + " in the exchange folder " + c.said),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(Jobs, AJobIsPinnedRunsOnceAndCarriesNoPassword)
{
  engine::Job job;
  job.name = "ostrell-job-1";
  job.node = "n2";
  job.image = "img";
  job.mounts = {{"shop_data", "/data", true, false}, {"/srv/b/", "/backup", false, true}};
  job.command = {"sh", "-c", "x"};
  job.run_label = "node=n1 boot=b ns=1 pid=2 start=3 host=h";
  job.secret_id = "s1";
  job.secret_name = "ostrell-job-1";
  job.secret_file = "1";
  const auto body = engine::job_service_body(job);
  EXPECT_EQ(body["Mode"]["ReplicatedJob"]["TotalCompletions"], 1);
  EXPECT_EQ(body["TaskTemplate"]["RestartPolicy"]["Condition"], "none");
  EXPECT_EQ(body["TaskTemplate"]["Placement"]["Constraints"][0], "node.id==n2");
  const auto& container = body["TaskTemplate"]["ContainerSpec"];
  EXPECT_EQ(container["Init"], true);
  EXPECT_EQ(container["Mounts"][0]["Type"], "volume");
  EXPECT_EQ(container["Mounts"][0]["ReadOnly"], true);
  EXPECT_EQ(container["Mounts"][1]["Type"], "bind");
  EXPECT_EQ(container["Secrets"][0]["SecretName"], "ostrell-job-1");
  EXPECT_EQ(container["Secrets"][0]["File"]["Name"], "1");
  EXPECT_EQ(container["Secrets"][0]["File"]["Mode"], 0400);
  EXPECT_EQ(body["Labels"]["ostrell.run"], job.run_label);
  EXPECT_FALSE(container.contains("Env")) << "no password in what the engine keeps of the job";
}

TEST(Jobs, WhereAJobStandsFromItsTasks)
{
  using Json = engine::Json;
  const auto task = [](const char* created, const char* state, std::optional<int> code = {}) {
    Json t = {{"CreatedAt", created}, {"Status", {{"State", state}}}};
    if (code) {
      t["Status"]["ContainerStatus"]["ExitCode"] = *code;
    }
    return t;
  };
  const struct {
    const char* what;
    Json tasks;
    bool any, ended, running;
    std::optional<int> code;
  } cases[] = {
      {"just created", Json::array(), false, false, false, std::nullopt},
      {"pending", Json::array({task("1", "pending")}), true, false, false, std::nullopt},
      {"running", Json::array({task("1", "running")}), true, false, true, std::nullopt},
      {"complete", Json::array({task("1", "complete", 0)}), true, true, false, 0},
      {"failed", Json::array({task("1", "failed", 2)}), true, true, false, 2},
      {"rejected (a missing image reads as exit 0)", Json::array({task("1", "rejected", 0)}), true, true, false, 0},
      {"the newest task counts", Json::array({task("2", "running"), task("1", "failed", 1)}), true, false, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto state = engine::job_state_of(c.tasks);
    EXPECT_EQ(state.any, c.any) << c.what;
    EXPECT_EQ(state.ended, c.ended) << c.what;
    EXPECT_EQ(state.running, c.running) << c.what;
    EXPECT_EQ(state.exit_code, c.code) << c.what;
  }
}

// What the run's jobs learn of a node is known once asked, and only then: a node without a
// refusal is known to have none, one not asked yet is not known.
TEST(Jobs, TheLedgerKnowsOnlyWhatWasAsked)
{
  host::NodeLedger ledger;
  EXPECT_EQ(ledger.refusal("n1"), std::nullopt);
  EXPECT_EQ(ledger.presence("n1", "v"), std::nullopt);
  ledger.remember_refusal("n1", std::nullopt);
  ledger.remember_refusal("n2", "node n2 is not ready");
  ledger.remember_presence("n1", "v", false);
  ASSERT_TRUE(ledger.refusal("n1").has_value());
  EXPECT_EQ(*ledger.refusal("n1"), std::nullopt);
  EXPECT_EQ(*ledger.refusal("n2"), "node n2 is not ready");
  EXPECT_EQ(ledger.refusal("n3"), std::nullopt);
  EXPECT_EQ(ledger.presence("n1", "v"), false);
  EXPECT_EQ(ledger.presence("n1", "w"), std::nullopt);
  ledger.remember_data_root("n1", "ready\n/var/lib/docker/\n");
  ledger.remember_data_root("n2", "ready\nnot/a/path\n");
  EXPECT_EQ(ledger.data_root("n1"), "/var/lib/docker");
  EXPECT_EQ(ledger.data_root("n2"), "");
}
