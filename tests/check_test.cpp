// `ostrell check` on the real engine and the Vault test server: every item OK where all is in
// place, each broken item its FAILED line with the fix while the other items are still
// checked, and nothing left behind: no lock file, no claim, the backup root as it was.
#include "engine/claim.hpp"
#include "util/identity.hpp"
#include "util/lock.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::TempDir;
using testing_support::VaultServer;

namespace {

const char* const password = "Zip-Pass 42";
const std::string good_state =
    R"({"tokens": {"good-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "Zip-Pass 42"}}]}})";

struct Outcome {
  int status;
  std::vector<std::string> lines;
  std::string out, err;
  // The line of `item`, or "" when there is none.
  std::string line(const std::string& item) const
  {
    for (const auto& line : lines) {
      if (line.size() > 8 && line.compare(8, item.size() + 2, item + ": ") == 0) {
        return line;
      }
    }
    return "";
  }
  long failed() const
  {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("FAILED"); });
  }
};

// A file system mounted for as long as it lives: the share a backup root is on.
class Share {
public:
  explicit Share(const fs::path& where) : where_(where)
  {
    const auto mounted = ostrell::run_process({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", where_.string()});
    if (mounted.status != 0) {
      throw std::runtime_error("mount a tmpfs at " + where_.string() + ": " + mounted.err);
    }
  }
  ~Share() { (void)ostrell::run_process({"umount", where_.string()}); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

private:
  fs::path where_;
};

// A bed where everything a run needs is in place: Vault, a backup root on a share of its own,
// a staging folder, a lock file's place, a local rclone remote.
class Bed {
public:
  explicit Bed(const std::string& state = good_state) : vault_(state), share_(root_.path())
  {
    fs::create_directory(remote_.path() / "copies");
    env_ = {{"VAULT_ADDR", vault_.address()},
            {"VAULT_TOKEN", "good-token"},
            {"VAULT_CACERT", std::nullopt},
            {"VAULT_CAPATH", std::nullopt},
            {"VAULT_SKIP_VERIFY", std::nullopt},
            {"OSTRELL_BACKUP_DIR", root_.path().string()},
            {"OSTRELL_STAGING_DIR", staging_.path().string()},
            {"OSTRELL_LOCK_FILE", lock_file()},
            {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()},
            {"OSTRELL_AGE_RECIPIENTS", std::nullopt},
            {"OSTRELL_AGE_RECIPIENTS_FILE", std::nullopt},
            {"OSTRELL_AGE_IDENTITY_FILE", std::nullopt},
            {"RCLONE_CONFIG", (remote_.path() / "none.conf").string()},
            {"RCLONE_CONFIG_CHECKLOCAL_TYPE", "local"},
            {"OSTRELL_REMOTES", "checklocal:" + (remote_.path() / "copies").string()}};
  }
  std::string lock_file() const { return (lock_.path() / "run" / "ostrell.lock").string(); }
  const fs::path& root() const { return root_.path(); }
  std::string vault() const { return vault_.address(); }

  // `ostrell check` with `changes` to the bed's environment; killed after `bound` seconds when not 0.
  Outcome check(const EnvOverride::Values& changes = {}, int bound = 0) const
  {
    auto all = env_;
    for (const auto& [name, value] : changes) {
      all[name] = value;
    }
    EnvOverride env(all);
    ostrell::ProcessOptions options;
    options.input = "";
    std::vector<std::string> argv{OSTRELL_BINARY, "check"};
    if (bound > 0) {
      argv.insert(argv.begin(), {"timeout", "-s", "KILL", std::to_string(bound)});
    }
    const auto result = ostrell::run_process(argv, options);
    return {result.status, ostrell::split_lines(result.out), result.out, result.err};
  }

  // Everything the check could have written: the folders' entries, the lock's place, the claim.
  std::string traces() const
  {
    std::string text;
    for (const auto* dir : {&root_, &staging_, &lock_}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir->path())) {
        text += entry.path().string() + "\n";
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(remote_.path() / "copies")) {
      text += entry.path().string() + "\n";
    }
    const char* claim = std::getenv("OSTRELL_RUN_CLAIM");
    if (claim && ostrell::run_process({"docker", "config", "inspect", claim}).status == 0) {
      text += std::string("claim config ") + claim + "\n";
    }
    return text;
  }

private:
  VaultServer vault_;
  TempDir root_, staging_, lock_, remote_;
  Share share_;
  EnvOverride::Values env_;
};

} // namespace

TEST(Check, EverythingInPlaceIsOkAndNothingIsWritten)
{
  const Bed bed;
  const auto run = bed.check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.failed(), 0) << run.out;
  for (const std::string item : {"settings", "engine", "Vault", "helper image", "staging", "host lock", "run claim",
                                 "held services"}) {
    EXPECT_TRUE(run.line(item).starts_with("OK      ")) << item << ":\n" << run.out;
  }
  EXPECT_NE(run.line("engine").find("swarm manager"), std::string::npos) << run.out;
  EXPECT_NE(run.line("staging").find("keeps extended attributes and ACLs"), std::string::npos) << run.out;
  EXPECT_NE(run.line("backup root").find(bed.root().string() + "/ is its own mount point (tmpfs)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.line("backup root").find("writable"), std::string::npos) << run.out;
  EXPECT_NE(run.line("backup root").find(" free of "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.find("OK      remote checklocal:") != std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(password), std::string::npos) << "the password is never shown";
  EXPECT_EQ((run.out + run.err).find("good-token"), std::string::npos);
  EXPECT_EQ(bed.traces(), "") << "nothing is left: no lock file, no claim, the folders as they were";
}

TEST(Check, AnyBrokenItemFailsWithItsFixAndTheOthersAreStillChecked)
{
  const Bed bed;
  const std::string missing_root = (bed.root() / "not-mounted").string();
  // The mount point of a share that is not mounted: an empty folder of the root file system.
  const TempDir unmounted;
  const auto root_fs = ostrell::run_process({"findmnt", "-n", "-o", "TARGET,FSTYPE", "-T", unmounted.path().string()});
  ASSERT_EQ(root_fs.out.rfind("/ ", 0), 0u) << "the temporary folders are on the root file system: " << root_fs.out;
  std::string type = root_fs.out.substr(2);
  type.erase(0, type.find_first_not_of(' '));
  type.erase(type.find_last_not_of(" \n") + 1);
  const std::string root_kind = " (" + type + ")";
  const std::string no_image = testing_support::unique_name("ostrell-check-no-image") + ":latest";
  const TempDir keys;
  const std::string identity = (keys.path() / "identity.txt").string();
  testing_support::write_file(identity, "AGE-SECRET-KEY-1QQQ\n");
  fs::permissions(identity, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  const struct {
    std::string name;
    EnvOverride::Values changes;
    std::string item, line;
    std::string ending = {}; // the line begins with `line` and ends so (a message of rclone's between)
  } cases[] = {
      {"missing backup root", {{"OSTRELL_BACKUP_DIR", missing_root}}, "backup root",
       "FAILED  backup root: " + missing_root + "/ does not exist — mount the share or set OSTRELL_BACKUP_DIR"},
      {"share not mounted", {{"OSTRELL_BACKUP_DIR", unmounted.path().string()}}, "backup root",
       "FAILED  backup root: " + unmounted.path().string() + "/ is not a mounted share: it is on the root file system" +
           root_kind + " — mount the share there (findmnt " + unmounted.path().string() +
           " shows none), or set OSTRELL_BACKUP_DIR to the share's folder"},
      {"missing helper image", {{"OSTRELL_HELPER_IMAGE", no_image}}, "helper image",
       "FAILED  helper image: " + no_image + " is not on this node — build it (scripts/build-helper-image " + no_image +
           ") or 'docker pull " + no_image + "', or set OSTRELL_HELPER_IMAGE to the image"},
      {"wrong token", {{"VAULT_TOKEN", "wrong-token"}}, "Vault",
       "FAILED  Vault: Vault at " + bed.vault() + " refused the token from VAULT_TOKEN (status 403",
       "— put a valid token in the file VAULT_TOKEN_FILE names (or in VAULT_TOKEN)"},
      {"no token and no terminal", {{"VAULT_TOKEN", std::nullopt}}, "Vault",
       "FAILED  Vault: neither VAULT_TOKEN nor VAULT_TOKEN_FILE is set and standard input is not a terminal, so no "
       "token can be asked for — set VAULT_TOKEN_FILE in the settings file (or VAULT_TOKEN for this command)"},
      {"token file missing", {{"VAULT_TOKEN", std::nullopt}, {"VAULT_TOKEN_FILE", missing_root + "/token"}}, "Vault",
       "FAILED  Vault: VAULT_TOKEN_FILE " + missing_root + "/token",
       " — make VAULT_TOKEN_FILE name a file of root's alone (chmod 600) that holds the token"},
      {"missing staging folder", {{"OSTRELL_STAGING_DIR", missing_root}}, "staging",
       "FAILED  staging: " + missing_root + " does not exist — make it (root's, on a local disk with room for a "
                                            "stack's volumes), or set OSTRELL_STAGING_DIR=off"},
      {"identity file others may read", {{"OSTRELL_AGE_IDENTITY_FILE", identity}}, "age identity",
       "FAILED  age identity: OSTRELL_AGE_IDENTITY_FILE " + identity + " must be a file of root's that only root reads "
       "(mode 0600); it is root's with mode 0644 — restores of encrypted archives need it: fix the file or unset the "
       "variable"},
      {"remote not configured", {{"OSTRELL_REMOTES", "nowhere:backups"}}, "remote nowhere:backups",
       "FAILED  remote nowhere:backups: cannot list its path: ",
       " — check rclone's configuration of nowhere (rclone lsf nowhere:)"},
  };
  for (const auto& c : cases) {
    const auto run = bed.check(c.changes);
    EXPECT_EQ(run.status, 1) << c.name << ":\n" << run.out << run.err;
    if (c.ending.empty()) {
      EXPECT_EQ(run.line(c.item), c.line) << c.name << ":\n" << run.out;
    } else {
      EXPECT_TRUE(run.line(c.item).starts_with(c.line) && run.line(c.item).ends_with(c.ending))
          << c.name << ":\n" << run.out;
    }
    EXPECT_EQ(run.failed(), 1) << c.name << ": only that item fails:\n" << run.out;
    // The items after it are still checked.
    EXPECT_TRUE(run.line("run claim").starts_with("OK      ")) << c.name << ":\n" << run.out;
    EXPECT_EQ((run.out + run.err).find("wrong-token"), std::string::npos) << c.name;
    EXPECT_EQ(bed.traces(), "") << c.name << ": nothing is left";
  }
  EXPECT_FALSE(fs::exists(missing_root));
  // Without the settings nothing else can be checked: their line alone.
  const auto unread = bed.check({{"OSTRELL_BACKUP_DIR", "relative/path"}});
  EXPECT_EQ(unread.status, 1);
  ASSERT_EQ(unread.lines.size(), 1u) << unread.out;
  EXPECT_TRUE(unread.lines[0].starts_with("FAILED  settings: OSTRELL_BACKUP_DIR must be an absolute path"))
      << unread.out;
}

TEST(Check, AHeldLockAndClaimAndAMissingIdentityOnlyWarn)
{
  const Bed bed;
  const ostrell::RunLock lock = ostrell::RunLock::acquire(bed.lock_file());
  const auto connection = testing_support::connect();
  const auto node = ostrell::engine::swarm_node(connection);
  const auto claim = ostrell::engine::SwarmClaim::take(connection, std::getenv("OSTRELL_RUN_CLAIM"),
                                                       ostrell::current_run(node.id), [](const std::string&) {});
  const std::string recipient =
      ostrell::run_process({"sh", "-c", "age-keygen 2>/dev/null | sed -n 's/^# public key: //p'"}).out;
  const auto run = bed.check({{"OSTRELL_AGE_RECIPIENTS", ostrell::split_lines(recipient).at(0)}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string self = "process " + std::to_string(::getpid());
  EXPECT_EQ(run.line("host lock"), "WARNING host lock: " + bed.lock_file() + " is held by " + self +
                                       ": a run of ostrell is under way on this host, and another started now would "
                                       "be refused");
  EXPECT_TRUE(run.line("run claim").starts_with("WARNING run claim: the config " +
                                                std::string(std::getenv("OSTRELL_RUN_CLAIM")) + " is held by " + self))
      << run.out;
  EXPECT_TRUE(run.line("age identity").starts_with("WARNING age identity: secret/docker/backup has no field "
                                                   "age_identity"))
      << run.out;
}

namespace {

std::string read_text(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key pair made by age-keygen: the identity's text and its public key.
struct KeyPair {
  std::string identity, recipient;
};

KeyPair age_keys(const fs::path& file)
{
  testing_support::must_run({"age-keygen", "-o", file.string()});
  const std::string recipient = testing_support::must_run({"age-keygen", "-y", file.string()}).out;
  return {read_text(file), recipient.substr(0, recipient.find('\n'))};
}

// The Vault test server's state with the secret's password and `identity` in its field age_identity.
std::string state_with_identity(const std::string& identity)
{
  nlohmann::json state = nlohmann::json::parse(good_state);
  state["secrets"]["docker/backup"][0]["data"]["age_identity"] = identity;
  return state.dump();
}

// `text` in a file of root's alone (mode 0600), as OSTRELL_AGE_IDENTITY_FILE must be.
std::string private_file(const fs::path& path, const std::string& text)
{
  testing_support::write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path.string();
}

} // namespace

// The check proves that the identity opens what is encrypted to the recipients: from Vault or from the file, an
// identity of another key pair or text that is no identity fails naming both, a FIFO in the file's place fails at
// once, and the identity of a recipient (age's or ssh's) passes. The identity is never shown.
TEST(Check, TheAgeIdentityMustBeOneOfTheRecipients)
{
  const TempDir keys;
  const KeyPair mine = age_keys(keys.path() / "mine.txt");
  const KeyPair other = age_keys(keys.path() / "other.txt");
  const std::string ssh_key = (keys.path() / "ssh").string();
  testing_support::must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ops@check", "-f", ssh_key});
  const std::string ssh_public = read_text(ssh_key + ".pub");
  const std::string ssh_recipient = ssh_public.substr(0, ssh_public.find('\n'));
  const std::string ssh_tail = ssh_recipient.substr(ssh_recipient.find(' ', 12) - 12, 12); // how a message names it
  const std::string mine_file = private_file(keys.path() / "mine-0600.txt", mine.identity);
  const std::string other_file = private_file(keys.path() / "other-0600.txt", other.identity);
  const std::string junk_file = private_file(keys.path() / "junk-0600.txt", "not a key\n");
  const std::string ssh_file = private_file(keys.path() / "ssh-0600", read_text(ssh_key));
  const std::string fifo = (keys.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_age = "line 1 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)";
  const std::string fix_vault = "put the identity of one of the recipients into the field age_identity of "
                                "secret/docker/backup, or its public key among the recipients (OSTRELL_AGE_RECIPIENTS "
                                "or OSTRELL_AGE_RECIPIENTS_FILE)";
  const struct {
    std::string name;
    std::optional<std::string> in_vault;     // the field age_identity
    std::optional<std::string> file;         // OSTRELL_AGE_IDENTITY_FILE
    std::string recipients;                  // OSTRELL_AGE_RECIPIENTS
    std::string line;
  } cases[] = {
      {"Vault: another key pair", other.identity, std::nullopt, mine.recipient,
       "FAILED  age identity: the age identity from Vault is for " + other.recipient +
           ", which is not among the recipients " + mine.recipient +
           ": no restore could open the new archives — " + fix_vault},
      {"Vault: not a key", "not a key", std::nullopt, mine.recipient,
       "FAILED  age identity: the age identity from Vault is not an age identity: " + not_age +
           " — put the private key age-keygen made (AGE-SECRET-KEY-1...), or an ssh private key without a passphrase, "
           "into the field age_identity of secret/docker/backup"},
      {"file: another key pair", mine.identity, other_file, mine.recipient + "," + ssh_recipient,
       "FAILED  age identity: the age identity from the file " + other_file + " is for " + other.recipient +
           ", which is not among the recipients " + mine.recipient + ", ssh-ed25519 ..." + ssh_tail +
           ": no restore could open the new archives — put the identity of one of the recipients into " + other_file +
           ", or its public key among the recipients (OSTRELL_AGE_RECIPIENTS or OSTRELL_AGE_RECIPIENTS_FILE)"},
      {"file: not a key", mine.identity, junk_file, mine.recipient,
       "FAILED  age identity: the age identity from the file " + junk_file + " is not an age identity: " + not_age +
           " — put the private key age-keygen made (AGE-SECRET-KEY-1...), or an ssh private key without a passphrase, "
           "into " + junk_file},
      {"file: a FIFO", mine.identity, fifo, mine.recipient,
       "FAILED  age identity: OSTRELL_AGE_IDENTITY_FILE " + fifo + " is not a regular file (a FIFO): name the file of "
       "the identity — restores of encrypted archives need it: fix the file or unset the variable"},
      {"Vault: a recipient's", mine.identity, std::nullopt, other.recipient + "\n" + mine.recipient,
       "OK      age identity: the age identity from Vault is for " + mine.recipient +
           ", one of the recipients: it opens the new archives"},
      {"file: a recipient's", other.identity, mine_file, mine.recipient,
       "OK      age identity: the age identity from the file " + mine_file + " is for " + mine.recipient +
           ", one of the recipients: it opens the new archives"},
      {"file: an ssh key of a recipient", std::nullopt, ssh_file, mine.recipient + "\n" + ssh_recipient,
       "OK      age identity: the age identity from the file " + ssh_file + " is for ssh-ed25519 ..." + ssh_tail +
           ", one of the recipients: it opens the new archives"},
  };
  for (const auto& c : cases) {
    const Bed bed(c.in_vault ? state_with_identity(*c.in_vault) : good_state);
    const auto run = bed.check({{"OSTRELL_AGE_RECIPIENTS", c.recipients}, {"OSTRELL_AGE_IDENTITY_FILE", c.file}}, 120);
    const bool passes = c.line.starts_with("OK");
    EXPECT_EQ(run.status, passes ? 0 : 1) << c.name << ":\n" << run.out << run.err;
    EXPECT_EQ(run.line("age identity"), c.line) << c.name << ":\n" << run.out;
    EXPECT_EQ(run.failed(), passes ? 0 : 1) << c.name << ": only that item fails:\n" << run.out;
    EXPECT_TRUE(run.line("run claim").starts_with("OK      ")) << c.name << ": the items after it are checked:\n"
                                                            << run.out;
    for (const auto& identity : {mine.identity, other.identity}) {
      const std::string key = identity.substr(identity.find("AGE-SECRET-KEY-"), 40);
      EXPECT_EQ((run.out + run.err).find(key), std::string::npos) << c.name << ": the identity was shown";
    }
    EXPECT_EQ(bed.traces(), "") << c.name << ": nothing is left";
  }
}

// Credentials an operator put in a setting are never shown: a password in VAULT_ADDR, and rclone's settings in the
// settings file reach rclone; a settings file in a folder anyone may write is refused, naming the folder.
TEST(Check, CredentialsInTheSettingsAreMaskedAndAnOpenFolderIsRefused)
{
  const Bed bed;
  const std::string address = bed.vault();
  ASSERT_EQ(address.rfind("http://", 0), 0u) << address;
  const std::string with_password = "http://ops:Xs3cr3t@" + address.substr(7);
  const auto masked = bed.check({{"VAULT_ADDR", with_password}});
  EXPECT_EQ(masked.status, 0) << masked.out << masked.err;
  EXPECT_NE(masked.line("Vault").find("http://***@" + address.substr(7) + " accepts the token"), std::string::npos)
      << masked.out;
  EXPECT_EQ((masked.out + masked.err).find("Xs3cr3t"), std::string::npos) << masked.out << masked.err;

  // rclone's variables from a settings file of root's alone: the remote is checked with them.
  const TempDir settings;
  const std::string conf = (settings.path() / "ostrell.conf").string();
  testing_support::write_file(conf, "RCLONE_CONFIG_CHECKFILE_TYPE=local\n");
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  const auto from_file = bed.check({{"OSTRELL_CONFIG", conf}, {"RCLONE_CONFIG_CHECKLOCAL_TYPE", std::nullopt},
                                    {"OSTRELL_REMOTES", "checkfile:" + settings.path().string()}});
  EXPECT_TRUE(from_file.line("remote checkfile:" + settings.path().string()).starts_with("OK      ")) << from_file.out;

  fs::permissions(settings.path(), fs::perms::all);
  const auto open = bed.check({{"OSTRELL_CONFIG", conf}});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.line("settings"), "FAILED  settings: the settings file " + conf +
                                       " is in a folder others may change: the folder " + settings.path().string() +
                                       " can be written by others (mode 0777): chmod go-w " +
                                       settings.path().string() +
                                       " — correct that setting; nothing else can be checked without the settings")
      << open.out;
}
