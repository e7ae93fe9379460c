// The program as an operator's script drives it: start-up against the Vault test server,
// then the action menu in its plain line form through pipes.
#include "util/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using testing_support::EnvOverride;
using testing_support::VaultServer;

namespace {

const char* const password = "Zip-Pass 42";

std::string state_with(const std::string& secret_versions)
{
  return R"({"tokens": {"good-token": {}, "no-read": {"read": false}}, "secrets": {"docker/backup": )" + secret_versions +
         "}}";
}

const std::string good_state = state_with(R"([{"data": {"password": "Zip-Pass 42"}}])");

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_ostrell(const std::map<std::string, std::optional<std::string>>& env, const std::string& input)
{
  testing_support::TempDir backups;
  std::map<std::string, std::optional<std::string>> all{
      {"OSTRELL_BACKUP_DIR", backups.path().string()}, {"OSTRELL_LOCK_FILE", (backups.path() / "lock").string()},
      {"VAULT_CACERT", std::nullopt},
      {"VAULT_SKIP_VERIFY", std::nullopt}, {"VAULT_CAPATH", std::nullopt}};
  for (const auto& [name, value] : env) {
    all[name] = value;
  }
  EnvOverride override_env(all);
  ostrell::ProcessOptions options;
  options.input = input;
  const auto result = ostrell::run_process({OSTRELL_BINARY}, options);
  return {result.status, result.out, result.err};
}

} // namespace

TEST(Startup, AcceptedTokenReachesMenuAndCancelCompletes)
{
  VaultServer server(good_state);
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Connected to Vault\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Select one service - version: 0.0.22\nChoose a service:\n  1) Backup a Docker volume\n"
                         "  2) Backup a Docker application\n  3) Restore a Docker volume\n"
                         "  4) Restore a Docker application\n"),
            std::string::npos)
      << run.out;
  // The only log entry of a cancelled run, in the log line form.
  EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Operation complete\.\n)")))
      << run.err;
  EXPECT_EQ((run.out + run.err).find(password), std::string::npos);
  EXPECT_EQ((run.out + run.err).find("good-token"), std::string::npos);
}

TEST(Startup, FailuresEndTheRunBeforeTheMenu)
{
  VaultServer server(good_state);
  VaultServer deleted(state_with(R"([{"data": {"password": "older"}}, {"data": {"password": "x"}, "deleted": true}])"));
  VaultServer nofield(state_with(R"([{"data": {"pass": "x"}}])"));
  VaultServer empty(R"({"tokens": {"good-token": {}}, "secrets": {}})");
  VaultServer sealed(good_state, {"--sealed"});
  VaultServer empty_password(state_with(R"([{"data": {"password": ""}}])"));
  struct Case {
    std::string name, address;
    std::optional<std::string> token;
    std::string input, expected_err;
  } cases[] = {
    {"refused token", server.address(), "wrong-token", "", "Failed to authenticate with Vault\n"},
    {"empty token", server.address(), "", "", "Failed to authenticate with Vault\n"},
    {"refused prompt answer", server.address(), std::nullopt, "typed-token\n", "Failed to authenticate with Vault\n"},
    {"deleted latest version", deleted.address(), "good-token", "", "is deleted"},
    {"missing field", nofield.address(), "good-token", "", "has no field \"password\""},
    {"no secret", empty.address(), "good-token", "", "there is no Vault secret secret/docker/backup"},
    {"access denied", server.address(), "no-read", "", "is denied"},
    {"unreachable", "http://127.0.0.1:9", "good-token", "", "Vault at http://127.0.0.1:9 is unreachable"},
    {"other status", sealed.address(), "good-token", "", "status 503"},
    {"empty password", empty_password.address(), "good-token", "", "of the Vault secret secret/docker/backup is empty"},
    {"prompt input ends", "http://127.0.0.1:9", std::nullopt, "", "input ended at the token prompt"},
  };
  for (const auto& c : cases) {
    const auto run = run_ostrell({{"VAULT_ADDR", c.address}, {"VAULT_TOKEN", c.token}}, c.input);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.expected_err), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": one line: " << run.err;
    EXPECT_EQ(run.out.find("Select one service"), std::string::npos) << c.name;
    if (c.token && !c.token->empty()) {
      EXPECT_EQ(run.err.find(*c.token), std::string::npos) << c.name << ": the token leaked";
    }
    if (!c.token) {
      EXPECT_EQ(run.out.rfind("Valult root token : ", 0), 0u) << c.name << ": " << run.out;
      EXPECT_EQ(run.out.find("typed-token"), std::string::npos);
    }
  }
}

TEST(Startup, TokenFromThePromptLine)
{
  VaultServer server(good_state);
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", std::nullopt}}, "good-token\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Valult root token : Connected to Vault\n", 0), 0u) << run.out;
}

TEST(Startup, HttpsNeedsTheCa)
{
  testing_support::TempDir dir;
  const auto ca = testing_support::make_test_ca(dir.path());
  const VaultServer::Tls tls{ca.server_cert, ca.server_key};
  VaultServer server(good_state, {}, &tls);
  const auto trusted =
      run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"VAULT_CACERT", ca.ca_cert}}, "");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  const auto untrusted = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "");
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
}

TEST(Startup, BadBackupRootIsOneLineError)
{
  VaultServer server(good_state);
  const auto run = run_ostrell(
      {{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", "relative/dir"}}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ostrell: error: OSTRELL_BACKUP_DIR must be an absolute path, got 'relative/dir'\n");
}

TEST(Startup, MissingBackupRootIsNeverCreated)
{
  VaultServer server(good_state);
  testing_support::TempDir dir;
  const std::string root = (dir.path() / "share" / "ostrell").string();
  const auto run = run_ostrell(
      {{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root}}, "2\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ostrell: error: the backup root " + root +
                         "/ does not exist; is the share mounted? (it is never created here)\n");
  EXPECT_EQ(run.out.find("Select one service"), std::string::npos) << "no action is offered";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "share"));
}

TEST(Menu, PlainLineFormAsksAgainAndListsVolumesSorted)
{
  VaultServer server(good_state);
  const std::string prefix = testing_support::unique_name("ostrellmenu");
  const std::vector<std::string> volumes{prefix + "_b", prefix + "_B", prefix + "_a", "runner-" + prefix};
  for (const auto& v : volumes) {
    testing_support::must_run({"docker", "volume", "create", v});
  }
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "9\nx\n1\n\n");
  for (const auto& v : volumes) {
    ostrell::run_process({"docker", "volume", "rm", v});
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Not a choice: '9'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Not a choice: 'x'"), std::string::npos) << run.out;
  const auto dialog = run.out.find("Select Volumes\nChoose one or more volumes:\n  1) [Select ALL]\n");
  ASSERT_NE(dialog, std::string::npos) << run.out;
  const auto pos_B = run.out.find(") " + prefix + "_B\n", dialog);
  const auto pos_a = run.out.find(") " + prefix + "_a\n", dialog);
  const auto pos_b = run.out.find(") " + prefix + "_b\n", dialog);
  EXPECT_LT(pos_B, pos_a);
  EXPECT_LT(pos_a, pos_b);
  EXPECT_NE(pos_b, std::string::npos);
  EXPECT_EQ(run.out.find("runner-" + prefix), std::string::npos) << "runner- volumes are hidden";
  EXPECT_NE(run.err.find(" - INFO - Operation complete."), std::string::npos);
}
