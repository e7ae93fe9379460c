// Helpers as jobs on other nodes.
#include "archive/helper.hpp"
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

TEST(Jobs, AHelperCommandLineTakenApart)
{
  using Mount = archive::HelperParts::Mount;
  const auto parts = archive::helper_parts({"docker", "run", "--rm", "--init", "-i", "-v", "shop_data:/data:ro", "-v",
                                            "/srv/b/:/backup", "img:1", "sh", "-c", "script", "zip", "-r"});
  EXPECT_EQ(parts.mounts, (std::vector<Mount>{{"shop_data", "/data", true}, {"/srv/b/", "/backup", false}}));
  EXPECT_EQ(parts.image, "img:1");
  EXPECT_EQ(parts.args, (std::vector<std::string>{"sh", "-c", "script", "zip", "-r"}));
  EXPECT_TRUE(parts.input);
  for (const archive::CommandLine& bad : std::vector<archive::CommandLine>{
           {"docker", "ps"}, {"docker", "run", "--privileged", "img"}, {"docker", "run", "-v", "x", "img"},
           {"docker", "run", "-v", "a:/b:z", "img"}, {"docker", "run", "--rm"}}) {
    EXPECT_THROW(archive::helper_parts(bad), Error) << archive::joined_form(bad);
  }
  // Every command line the helper builds can run as a job.
  const archive::Helper helper("img", archive::Store("/srv/b/"), {});
  archive::NewArchive archive;
  archive.volume = "v";
  archive.folder = "/srv/b/s/v";
  archive.path = "/srv/b/s/v/v_backup_20260101_000000.tar.gz";
  for (const auto& command : {helper.tar_backup("v", archive), helper.zip_backup("v", archive), helper.seal(archive),
                              helper.tar_restore("v", archive.path, false, ".ostrell-restore-1f"), helper.restore_undo("v"),
                              helper.archive_check(archive.path, "v"),
                              archive::hook_command("img", "/var/run/docker.sock", "c", "0123", 2, "true"),
                              archive::sweep_command("img", "/var/run/docker.sock")}) {
    EXPECT_NO_THROW(archive::helper_parts(command)) << archive::joined_form(command);
  }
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
