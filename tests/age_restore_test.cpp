// Restores of encrypted archives through the program as a disaster recovery meets them: a Vault rebuilt without the
// secret (or without its password) still restores the tar archives with the identity from the file (or from Vault),
// a zip then fails before anything stops, naming the missing password, and a junk identity is named as one, never a
// damaged archive.
#include "util/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::TempDir;
using testing_support::VaultServer;

namespace {

const std::string tokens = R"({"good-token": {}})";

// The Vault test server's state: the token, and the secret's fields when there is a secret.
std::string vault_state(const std::optional<nlohmann::json>& fields)
{
  nlohmann::json state = {{"tokens", nlohmann::json::parse(tokens)}, {"secrets", nlohmann::json::object()}};
  if (fields) {
    state["secrets"]["docker/backup"] = nlohmann::json::array({{{"data", *fields}}});
  }
  return state.dump();
}

std::string read_text(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string private_file(const fs::path& path, const std::string& text)
{
  testing_support::write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path.string();
}

struct Outcome {
  int status;
  std::string out, err;
};

} // namespace

TEST(AgeRestore, TarArchivesNeedNoZipPasswordAndAJunkIdentityIsNamed)
{
  const TempDir root, keys;
  const std::string key_file = (keys.path() / "key.txt").string();
  testing_support::must_run({"age-keygen", "-o", key_file});
  const std::string identity = read_text(key_file);
  const std::string recipient = testing_support::must_run({"age-keygen", "-y", key_file}).out.substr(0, 62);
  const std::string identity_file = private_file(keys.path() / "identity", identity);
  const std::string junk_file = private_file(keys.path() / "junk", "not a key\n");
  const testing_support::Stack stack(testing_support::unique_name("ostrellagerestore"),
                                     "version: \"3.8\"\nservices:\n  app:\n    image: " +
                                         testing_support::helper_image() +
                                         "\n    command: [\"sleep\", \"100000\"]\n    init: true\n"
                                         "    stop_grace_period: 1s\n    volumes:\n      - data:/data\n"
                                         "volumes:\n  data:\n");
  stack.wait_converged();
  const std::string volume = stack.name() + "_data";
  const fs::path data = "/var/lib/docker/volumes/" + volume + "/_data";
  const auto ostrell = [&](const VaultServer& vault, const std::optional<std::string>& file,
                           const std::vector<std::string>& args) {
    EnvOverride env({{"VAULT_ADDR", vault.address()},
                     {"VAULT_TOKEN", "good-token"},
                     {"VAULT_CACERT", std::nullopt},
                     {"VAULT_CAPATH", std::nullopt},
                     {"VAULT_SKIP_VERIFY", std::nullopt},
                     {"OSTRELL_BACKUP_DIR", root.path().string()},
                     {"OSTRELL_LOCK_FILE", (keys.path() / "lock").string()},
                     {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()},
                     {"OSTRELL_AGE_RECIPIENTS", recipient},
                     {"OSTRELL_AGE_IDENTITY_FILE", file}});
    ostrell::ProcessOptions options;
    options.input = "";
    std::vector<std::string> argv{OSTRELL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = ostrell::run_process(argv, options);
    return Outcome{result.status, result.out, result.err};
  };

  // Backed up while Vault has it all: a stack backup (.tar.gz.age) and a volume backup (.zip.age).
  const VaultServer whole(vault_state(nlohmann::json{{"password", "zip-pass-9"}, {"age_identity", identity}}));
  testing_support::write_file(data / "state.txt", "backed up\n");
  const auto stack_backup = ostrell(whole, std::nullopt, {"backup", "--stack", stack.name()});
  ASSERT_EQ(stack_backup.status, 0) << stack_backup.out << stack_backup.err;
  const auto volume_backup = ostrell(whole, std::nullopt, {"backup", "--volume", volume});
  ASSERT_EQ(volume_backup.status, 0) << volume_backup.out << volume_backup.err;
  std::string zip;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.path().string().ends_with(".zip.age")) {
      zip = entry.path().filename().string();
    }
  }
  ASSERT_NE(zip, "") << "the volume backup's archive";

  const VaultServer no_secret(vault_state(std::nullopt));
  const VaultServer no_password(vault_state(nlohmann::json{{"age_identity", identity}}));
  const std::string no_secret_said = "there is no Vault secret secret/docker/backup at " + no_secret.address();
  const struct {
    std::string name;
    const VaultServer* vault;
    std::optional<std::string> identity_file;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said; // in the output, in this order
  } cases[] = {
      {"no secret, the identity from the file: the stack's tar archives", &no_secret, identity_file,
       {"restore", "--stack", stack.name(), "--yes"}, 0,
       {"No zip password: " + no_secret_said + "; this restore takes tar archives only.", "Operation complete."}},
      {"no password, the identity from Vault: the stack's tar archives", &no_password, std::nullopt,
       {"restore", "--stack", stack.name(), "--yes"}, 0,
       {"No zip password: the Vault secret secret/docker/backup has no field \"password\"; this restore takes tar "
        "archives only.",
        "Operation complete."}},
      {"no secret: a zip fails before anything stops", &no_secret, identity_file,
       {"restore", "--volume", volume, "--archive", zip, "--yes"}, 1,
       {"is a zip, which opens only with the zip password, and " + no_secret_said + "; volume '" + volume +
        "' was not touched."}},
      {"a junk identity from the file", &no_secret, junk_file, {"restore", "--stack", stack.name(), "--yes"}, 1,
       {"is encrypted with age, and the age identity from the file " + junk_file +
        " is not an age identity: line 1 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...); volume '" +
        volume + "' was not touched."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(data / "state.txt", "changed since\n");
    const auto run = ostrell(*c.vault, c.identity_file, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string all = run.out + run.err;
    size_t at = 0;
    for (const auto& text : c.said) {
      at = all.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << "\n" << all;
    }
    EXPECT_EQ(all.find("damaged, cut short"), std::string::npos) << all;
    EXPECT_EQ(read_text(data / "state.txt"), c.status == 0 ? "backed up\n" : "changed since\n");
    if (c.status != 0) {
      EXPECT_EQ(all.find("Stopping "), std::string::npos) << "nothing stopped:\n" << all;
    }
    stack.wait_converged();
    EXPECT_EQ(testing_support::service_replicas(stack.name() + "_app"), "1");
    EXPECT_EQ(all.find(identity.substr(identity.find("AGE-SECRET-KEY-"), 40)), std::string::npos);
  }
}
