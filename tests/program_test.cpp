// The program as an operator's script drives it: start-up against the Vault test server,
// then the action menu in its plain line form through pipes.
#include "archive/catalog.hpp"
#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "host/calls.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <regex>
#include <sstream>

#include <csignal>

#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::EnvOverride;
using testing_support::VaultServer;

namespace {

// Has to stay the same text as the password inside good_state, which repeats it as a literal. The
// output searches of the tests look for this constant, so a change to one of the two would leave
// those searches looking for a text the program was never given.
const char* const password = "Zip-Pass 42";

// The argument is pasted in unescaped and must therefore be a complete JSON array of secret
// versions, the latest last. The result knows two tokens: "good-token", and "no-read", which is
// accepted at sign-in but may not read the secret. Another token, such as "wrong-token", is
// refused by the server.
std::string state_with(const std::string& secret_versions)
{
  return R"({"tokens": {"good-token": {}, "no-read": {"read": false}}, "secrets": {"docker/backup": )" + secret_versions +
         "}}";
}

const std::string good_state = state_with(R"([{"data": {"password": "Zip-Pass 42"}}])");

// The exit status and the two streams are kept apart because the tests check which stream a
// message goes to. Where that does not matter they join `out + err` before searching.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end with `env` laid over a set of defaults and `input` as its standard
// input, which ends after that text. A variable given as nullopt is absent for the child, whereas
// an empty string is a value: with VAULT_TOKEN the first leads to the prompt, the second to an
// error. The default backup folder is a local here and its path is not handed back, so a test that
// looks at archives, or needs several runs on one store, passes its own OSTRELL_BACKUP_DIR.
Outcome run_ostrell(const std::map<std::string, std::optional<std::string>>& env, const std::string& input,
                    const std::vector<std::string>& args = {})
{
  testing_support::TempDir backups;
  // The TLS variables start out unset so that the settings of whoever runs the tests cannot change
  // a result. The lock file lies in the folder of this call, so separate calls do not share a lock
  // even when they share a backup root.
  std::map<std::string, std::optional<std::string>> all{
      {"OSTRELL_BACKUP_DIR", backups.path().string()}, {"OSTRELL_LOCK_FILE", (backups.path() / "lock").string()},
      {"VAULT_CACERT", std::nullopt},
      {"VAULT_SKIP_VERIFY", std::nullopt}, {"VAULT_CAPATH", std::nullopt}};
  // The caller's entries are written after the defaults, so they win: HttpsNeedsTheCa replaces the
  // unset VAULT_CACERT this way, and BadBackupRootIsOneLineError the valid backup folder.
  for (const auto& [name, value] : env) {
    all[name] = value;
  }
  // A named local, so that it is still alive while run_process below starts the child and waits
  // for it. As a temporary it would be destroyed at the end of this statement, before the program
  // runs.
  EnvOverride override_env(all);
  ostrell::ProcessOptions options;
  options.input = input;
  std::vector<std::string> argv{OSTRELL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = ostrell::run_process(argv, options);
  return {result.status, result.out, result.err};
}

// `text` without the time stamp at the head of each line, which a command's lines get when
// its output is not a terminal; every line must have one.
std::string unstamped(const std::string& text)
{
  // Matches a head such as "2031-05-06 07:08:09,123 - ". The milliseconds follow a comma and the
  // separator's last space belongs to the stamp, so what remains begins with the message itself.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  std::string lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // An EXPECT because the function returns a string, and GoogleTest's ASSERT macros can be used
    // only where the return type is void. A line without a stamp is reported and then kept as it
    // is, since the replacement below finds nothing in it.
    EXPECT_TRUE(std::regex_search(line, stamp)) << "no time stamp: " << line;
    // getline takes the newline away, so it is put back here. Callers can then match whole lines,
    // and a last line that had no newline comes out with one.
    lines += std::regex_replace(line, stamp, "") + "\n";
  }
  return lines;
}

// A file of root's alone (mode 0600) holding `text`.
std::string private_file(const std::filesystem::path& path, const std::string& text)
{
  testing_support::write_file(path, text);
  // Without a perm_options argument the whole mode is replaced, so the result is 0600 whatever the
  // umask made of the new file. The program refuses a token file that its group may read, so a
  // looser mode would turn the token file cases into a different error.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path.string();
}

} // namespace

// The empty input makes the menu's first read meet the end of input, which counts as cancelling:
// the run ends with status 0 and one log entry. So the test covers sign-in, the menu's text and a
// clean end without starting an action.
TEST(Startup, AcceptedTokenReachesMenuAndCancelCompletes)
{
  VaultServer server(good_state);
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // Nothing may be printed before the line that reports the connection. The same form is used
  // throughout these tests.
  EXPECT_EQ(run.out.rfind("Connected to Vault\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Select one service - version: 0.0.22\nChoose a service:\n  1) Backup a Docker volume\n"
                         "  2) Backup a Docker application\n  3) Restore a Docker volume\n"
                         "  4) Restore a Docker application\n"),
            std::string::npos)
      << run.out;
  // The only log entry of a cancelled run, in the log line form.
  EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Operation complete\.\n)")))
      << run.err;
  // Both streams are joined so that one search covers them. The password was read from Vault by
  // this run, and the token came through its environment, so each could have found its way into a
  // message.
  EXPECT_EQ((run.out + run.err).find(password), std::string::npos);
  EXPECT_EQ((run.out + run.err).find("good-token"), std::string::npos);
}

// Each case breaks one thing between the token and the password and expects the run to end with
// status 1 before the menu is shown. The servers differ in their state alone, so a case is a pair
// of address and token plus, for the prompt, the typed input.
TEST(Startup, FailuresEndTheRunBeforeTheMenu)
{
  VaultServer server(good_state);
  // The older version still holds a usable password while the latest one is marked deleted. The
  // run has to fail on the deleted version instead of falling back to the older one.
  VaultServer deleted(state_with(R"([{"data": {"password": "older"}}, {"data": {"password": "x"}, "deleted": true}])"));
  VaultServer nofield(state_with(R"([{"data": {"pass": "x"}}])"));
  VaultServer empty(R"({"tokens": {"good-token": {}}, "secrets": {}})");
  VaultServer sealed(good_state, {"--sealed"});
  VaultServer empty_password(state_with(R"([{"data": {"password": ""}}])"));
  // A token of nullopt leaves VAULT_TOKEN unset, so the program asks and reads `input`.
  // `expected_err` is a part of standard error, not the whole. In "prompt input ends" the address
  // leads nowhere, yet the expected message is about the prompt: the token is read before Vault is
  // contacted.
  struct Case {
    std::string name, address;
    std::optional<std::string> token;
    std::string input, expected_err;
  } cases[] = {
    {"refused token", server.address(), "wrong-token", "", "Failed to authenticate with Vault\nVault at "},
    {"empty token", server.address(), "", "", "Failed to authenticate with Vault\nno token was given"},
    {"refused prompt answer", server.address(), std::nullopt, "typed-token\n",
     "Failed to authenticate with Vault\nVault at "},
    {"deleted latest version", deleted.address(), "good-token", "", "is deleted"},
    {"missing field", nofield.address(), "good-token", "", "has no field \"password\""},
    {"no secret", empty.address(), "good-token", "", "there is no Vault secret secret/docker/backup"},
    {"access denied", server.address(), "no-read", "", "is denied"},
    {"unreachable", "http://127.0.0.1:9", "good-token", "", "\nVault at http://127.0.0.1:9 is unreachable"},
    {"other status", sealed.address(), "good-token", "", "\nVault at " + sealed.address() + " answered the token "
                                                         "check with status 503"},
    {"empty password", empty_password.address(), "good-token", "", "of the Vault secret secret/docker/backup is empty"},
    {"prompt input ends", "http://127.0.0.1:9", std::nullopt, "", "input ended at the token prompt"},
  };
  for (const auto& c : cases) {
    const auto run = run_ostrell({{"VAULT_ADDR", c.address}, {"VAULT_TOKEN", c.token}}, c.input);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.expected_err), std::string::npos) << c.name << ": " << run.err;
    // A token that could not be checked or was refused: that line and its cause; else one line.
    const bool refused = run.err.starts_with("Failed to authenticate with Vault\n");
    // Ties the two streams together in both directions. A refused token gives the failure line and
    // no "Connected to Vault"; a deleted secret gives no failure line, so the connection must have
    // been reported first.
    EXPECT_EQ(refused, run.out.find("Connected to Vault") == std::string::npos) << c.name << ": " << run.err;
    // Counting newlines sets the exact number of lines: two for a failed sign-in, which are the
    // heading and its cause, and one for a failure after it. An additional warning or a wrapped
    // message would show up here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), refused ? 2 : 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("Select one service"), std::string::npos) << c.name;
    // The empty token is skipped because a search for an empty string succeeds at position 0 in
    // every text, so the check would fail although nothing was shown.
    if (c.token && !c.token->empty()) {
      EXPECT_EQ(run.err.find(*c.token), std::string::npos) << c.name << ": the token leaked";
    }
    if (!c.token) {
      // The prompt is written to standard output ahead of everything else, also when input comes
      // from a pipe. The next check makes sure that the typed answer is not repeated there.
      EXPECT_EQ(run.out.rfind("Valult root token : ", 0), 0u) << c.name << ": " << run.out;
      EXPECT_EQ(run.out.find("typed-token"), std::string::npos);
    }
  }
}

// Runs a backup command instead of the menu, so the lines on standard error carry time stamps. The
// cases compare the number of lines exactly and their text by prefix, and cover each source a
// token can have: VAULT_TOKEN, VAULT_TOKEN_FILE and the prompt.
TEST(Startup, EachVaultFailureSaysItsCauseOnStampedLines)
{
  testing_support::TempDir dir;
  const auto ca = testing_support::make_test_ca(dir.path());
  // The server below is given a pointer to this object. Declared earlier in the same scope, it is
  // destroyed after the server and stays valid for the server's whole life.
  const VaultServer::Tls tls{ca.server_cert, ca.server_key};
  VaultServer server(good_state);
  VaultServer https(good_state, {}, &tls);
  VaultServer no_secret(R"({"tokens": {"good-token": {}}, "secrets": {}})");
  VaultServer no_field(state_with(R"([{"data": {"pass": "x"}}])"));
  const std::string empty_file = private_file(dir.path() / "empty-token", "");
  const std::string wrong_file = private_file(dir.path() / "wrong-token", "wrong-token\n");
  const std::string good_file = private_file(dir.path() / "good-token", "good-token\n");
  const std::string missing_file = (dir.path() / "missing-token").string();
  const std::string open_file = private_file(dir.path() / "open-token", "good-token\n");
  // Adds the group's read bit to the 0600 file, which gives the 0640 the expected message quotes.
  // With perm_options::add the owner's bits stay; the default would replace them.
  std::filesystem::permissions(open_file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  // Serves twice: as the first expected line of a failed sign-in, and further down as the mark
  // that tells whether a case expects the connection to have been made.
  const std::string failed = "Failed to authenticate with Vault";
  // With both `token` and `token_file` unset the program falls back to the prompt and reads
  // `input`. When both are set VAULT_TOKEN is the one used, which one case proves by pairing a
  // wrong token with a good file.
  struct Case {
    std::string name, address;
    std::optional<std::string> token, token_file;
    std::string input;
    std::vector<std::string> err; // what each line of standard error begins with, after its stamp
  } cases[] = {
    {"empty VAULT_TOKEN", server.address(), "", std::nullopt, "", {failed, "no token was given: VAULT_TOKEN is empty"}},
    {"empty token file", server.address(), std::nullopt, empty_file, "",
     {failed, "no token was given: VAULT_TOKEN_FILE " + empty_file + " is an empty file"}},
    {"missing token file", server.address(), std::nullopt, missing_file, "",
     {failed, "VAULT_TOKEN_FILE " + missing_file + " could not be opened: No such file or directory"}},
    {"token file others may read", server.address(), std::nullopt, open_file, "",
     {failed, "VAULT_TOKEN_FILE " + open_file + " can be read or written by its group or others (mode 0640): chmod 600 " +
                  open_file}},
    {"nothing typed", server.address(), std::nullopt, std::nullopt, "\n",
     {failed, "no token was given: nothing was typed at the prompt"}},
    {"prompt input ends", server.address(), std::nullopt, std::nullopt, "",
     {failed, "no token was given: the input ended at the token prompt"}},
    {"refused VAULT_TOKEN", server.address(), "wrong-token", std::nullopt, "",
     {failed, "Vault at " + server.address() + " refused the token from VAULT_TOKEN (status 403: permission denied)"}},
    {"refused token file", server.address(), std::nullopt, wrong_file, "",
     {failed, "Vault at " + server.address() + " refused the token from VAULT_TOKEN_FILE " + wrong_file +
                  " (status 403: permission denied)"}},
    {"VAULT_TOKEN wins over the file", server.address(), "wrong-token", good_file, "",
     {failed, "Vault at " + server.address() + " refused the token from VAULT_TOKEN (status 403"}},
    {"refused connection", "http://127.0.0.1:9", "good-token", std::nullopt, "",
     {failed, "Vault at http://127.0.0.1:9 is unreachable: the connection was refused or found no route (Failed to "
              "connect to 127.0.0.1 port 9"}},
    {"TLS", https.address(), "good-token", std::nullopt, "",
     {failed, "Vault at " + https.address() + " is unreachable: TLS failed (SSL certificate problem"}},
    {"no secret", no_secret.address(), "good-token", std::nullopt, "",
     {"ostrell: error: there is no Vault secret secret/docker/backup at " + no_secret.address()}},
    {"no field", no_field.address(), std::nullopt, good_file, "",
     {"ostrell: error: the Vault secret secret/docker/backup has no field \"password\""}},
  };
  for (const auto& c : cases) {
    // A schedule's command, its output into a log: the volume is never looked at.
    const auto run = run_ostrell({{"VAULT_ADDR", c.address}, {"VAULT_TOKEN", c.token}, {"VAULT_TOKEN_FILE", c.token_file}},
                                 c.input, {"backup", "--volume", "ostrell-never-reached"});
    EXPECT_EQ(run.status, 1) << c.name;
    const auto lines = ostrell::split_lines(unstamped(run.err));
    // Has to be an ASSERT, because the loop below uses the same index for both lists and would
    // read past the end of the shorter one. A failure here also ends the test, so the cases after
    // it do not run.
    ASSERT_EQ(lines.size(), c.err.size()) << c.name << ": " << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.err[i])) << c.name << ": " << lines[i];
    }
    // Derived from the expectation, not from the output. For "no secret" the first expected line
    // is "ostrell: error: ...", so the connection must have been reported on standard output; for
    // "refused token file" it must not.
    const bool connected = c.err.front() != failed;
    EXPECT_EQ(run.out.find(" - Connected to Vault\n") != std::string::npos, connected) << c.name << run.out;
    // The wrong token is searched for with its newline because a file is named wrong-token too,
    // and its path may appear in an error. There a space follows the name, so the path does not
    // count as the token being shown.
    for (const char* token : {"wrong-token\n", "good-token"}) {
      EXPECT_EQ((run.out + run.err).find(token), std::string::npos) << c.name << ": the token was shown";
    }
  }
}

// Starts the program as a scheduler would, with an environment holding just PATH and
// OSTRELL_CONFIG. The finished archive in the configured folder proves that the values from the
// file took effect. It does not use run_ostrell, which would supply the backup folder and the lock
// file through the environment.
TEST(Startup, ASettingsFileAloneConfiguresARun)
{
  namespace fs = std::filesystem;
  VaultServer server(good_state);
  testing_support::TempDir dir;
  // The backup root has to exist beforehand, since the program refuses a missing one instead of
  // creating it. The folder for this volume below it is left to the program.
  fs::create_directory(dir.path() / "backups");
  const std::string token = private_file(dir.path() / "vault-token", "good-token\n");
  const std::string volume = testing_support::unique_name("ostrellconf") + "_data";
  testing_support::must_run({"docker", "volume", "create", volume});
  // Writes into the volume through its folder on the host, without a container. This works for an
  // engine on the same machine that keeps its data under /var/lib/docker, and it needs the rights
  // to write there.
  testing_support::write_file("/var/lib/docker/volumes/" + volume + "/_data/note.txt", "kept\n");
  const std::string conf = (dir.path() / "ostrell.conf").string();
  // The lines differ in form on purpose: a comment, a plain value, spaces round the equals sign,
  // an empty line, double quotes and single quotes. Each value is needed by the run, so a form
  // read wrongly makes the backup fail or land elsewhere.
  testing_support::write_file(conf, "# ostrell's settings, read at every start\n"
                                    "VAULT_ADDR=" + server.address() + "\n"
                                    "VAULT_TOKEN_FILE = " + token + "\n\n"
                                    "OSTRELL_BACKUP_DIR=\"" + (dir.path() / "backups").string() + "\"\n"
                                    "OSTRELL_LOCK_FILE='" + (dir.path() / "ostrell.lock").string() + "'\n"
                                    "OSTRELL_HELPER_IMAGE=" + testing_support::helper_image() + "\n");
  // Mode 0644: the settings file may be readable by others because it holds the path of the token
  // file and not the token. The token file itself stays at 0600.
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // As cron starts it: nothing in the environment but the search path and the file's name.
  const auto run = ostrell::run_process({"env", "-i", "PATH=" + std::string(std::getenv("PATH")), "OSTRELL_CONFIG=" + conf,
                                         OSTRELL_BINARY, "backup", "--volume", volume, "--folder", "conf"});
  // The volume is removed before the first check. The result of the removal is not looked at, so a
  // failure to remove it does not hide what the backup did.
  ostrell::run_process({"docker", "volume", "rm", volume});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(unstamped(run.out).rfind("Connected to Vault\n", 0), 0u) << run.out;
  size_t zips = 0;
  // directory_iterator throws when the folder does not exist. With this test in front, a backup
  // that wrote nothing leaves the count at 0, and the check below fails with the program's output
  // beside it.
  if (fs::exists(dir.path() / "backups/conf" / volume)) {
    for (const auto& entry : fs::directory_iterator(dir.path() / "backups/conf" / volume)) {
      zips += entry.path().extension() == ".zip";
    }
  }
  EXPECT_EQ(zips, 1u) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("good-token"), std::string::npos);
}

// The typed line is the whole input, so the menu afterwards meets the end of input and the run
// counts as cancelled, with status 0. "Connected to Vault" follows the prompt on the same line
// because a pipe echoes nothing, not even the newline that was typed.
TEST(Startup, TokenFromThePromptLine)
{
  VaultServer server(good_state);
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", std::nullopt}}, "good-token\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Valult root token : Connected to Vault\n", 0), 0u) << run.out;
}

// Both runs use the same server and the same token, and differ in VAULT_CACERT alone. run_ostrell
// leaves that variable unset by default, so the second run knows nothing of the test CA and has to
// fail on the certificate.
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

// The comparison covers all of standard error, so the message has to be the one line there. It
// carries no time stamp, since this is a start without a command.
TEST(Startup, BadBackupRootIsOneLineError)
{
  VaultServer server(good_state);
  const auto run = run_ostrell(
      {{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", "relative/dir"}}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ostrell: error: OSTRELL_BACKUP_DIR must be an absolute path without ':', got 'relative/dir'\n");
}

// The root lies two levels below an existing folder, and the last check looks at the upper one.
// Had the program made the missing folders, "share" would exist even if a later step had failed.
// The input "2" would start an application backup if the menu were offered.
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

// Runs as user and group 65534 and therefore needs root to prepare the files and to switch. No
// Vault server is started for it: all of standard error is compared, so the refusal on the socket
// must be the first and only message of the run.
TEST(Startup, AnEngineSocketThisUserMayNotUseIsNamed)
{
  // Another user, as an operator without the docker group: the binary goes where that user
  // can reach it, the lock into a folder of root's that holds a lock file of that user's.
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  // Mode 1777, as /tmp has: another user can enter and create files here but cannot remove those
  // of others.
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  const auto binary = dir.path() / "ostrell";
  fs::copy_file(OSTRELL_BINARY, binary);
  fs::create_directory(dir.path() / "run");
  // Mode 0711 lets the other user pass through to a file whose name is known, but not list the
  // folder or create anything in it. The lock file must therefore exist before the run and belong
  // to that user.
  fs::permissions(dir.path() / "run", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  testing_support::write_file(dir.path() / "run/lock", "");
  fs::permissions(dir.path() / "run/lock", fs::perms::owner_read | fs::perms::owner_write);
  // Changing the owner needs root. As an ASSERT it stops the test here, since the run below would
  // otherwise fail on the lock file and not on the socket.
  ASSERT_EQ(::chown((dir.path() / "run/lock").c_str(), 65534, 65534), 0);
  // The settings file too (root's, empty) where that user can read it.
  testing_support::write_file(dir.path() / "ostrell.conf", "");
  fs::permissions(dir.path() / "ostrell.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
  EnvOverride env({{"DOCKER_HOST", "unix:///var/run/docker.sock"},
                   {"OSTRELL_LOCK_FILE", (dir.path() / "run/lock").string()},
                   {"OSTRELL_CONFIG", (dir.path() / "ostrell.conf").string()}});
  // --clear-groups drops the supplementary groups of the test's own user. Without it a membership
  // in the socket's group would be carried over and the engine would answer.
  const auto run = ostrell::run_process({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                         binary.string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "ostrell: error: permission denied on the Docker engine's socket /var/run/docker.sock: run "
                     "ostrell as root or as a member of the socket's group\n");
}

// The input answers four questions: "9" is out of range and "x" is no number, so both are asked
// again; "1" picks the volume backup; the empty line leaves the volume dialog without a choice,
// which ends the run as cancelled with status 0.
TEST(Menu, PlainLineFormAsksAgainAndListsVolumesSorted)
{
  VaultServer server(good_state);
  const std::string prefix = testing_support::unique_name("ostrellmenu");
  // Created in the order b, B, a, so a list in creation order would not pass for a sorted one. The
  // last name begins with "runner-" and must be missing from the dialog.
  const std::vector<std::string> volumes{prefix + "_b", prefix + "_B", prefix + "_a", "runner-" + prefix};
  for (const auto& v : volumes) {
    testing_support::must_run({"docker", "volume", "create", v});
  }
  const auto run = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "9\nx\n1\n\n");
  // Removed before the first check, because the ASSERT further down can leave the test early and
  // would otherwise leave these volumes on the engine.
  for (const auto& v : volumes) {
    ostrell::run_process({"docker", "volume", "rm", v});
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Not a choice: '9'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Not a choice: 'x'"), std::string::npos) << run.out;
  // The position of the dialog is the starting point for the searches below, so a name printed
  // earlier does not count. Each search includes the ") " before the name and the newline after it
  // and thus matches one complete entry.
  const auto dialog = run.out.find("Select Volumes\nChoose one or more volumes:\n  1) [Select ALL]\n");
  ASSERT_NE(dialog, std::string::npos) << run.out;
  const auto pos_B = run.out.find(") " + prefix + "_B\n", dialog);
  const auto pos_a = run.out.find(") " + prefix + "_a\n", dialog);
  const auto pos_b = run.out.find(") " + prefix + "_b\n", dialog);
  // The order is by byte value: 'B' is 0x42, 'a' is 0x61 and 'b' is 0x62, so _B comes before _a
  // and _a before _b. An order that ignores case would put _a first.
  EXPECT_LT(pos_B, pos_a);
  EXPECT_LT(pos_a, pos_b);
  // npos is the largest value of its type. Once the last position is known to be found, the two
  // comparisons above prove that the other two entries were found as well.
  EXPECT_NE(pos_b, std::string::npos);
  EXPECT_EQ(run.out.find("runner-" + prefix), std::string::npos) << "runner- volumes are hidden";
  EXPECT_NE(run.err.find(" - INFO - Operation complete."), std::string::npos);
}

// These runs get no Vault address, token or server: the command line is judged before anything is
// contacted. Status 2 stands for a command line that cannot be used, in contrast to status 1 for a
// run that failed.
TEST(Commands, HelpVersionAndBadCommandLines)
{
  const auto help = run_ostrell({}, "", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n  ostrell  ", 0), 0u) << help.out;
  const auto version = run_ostrell({}, "", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("ostrell ", 0), 0u) << version.out;
  const auto bad = run_ostrell({}, "", {"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "ostrell: error: unknown option '--bogus'\nTry 'ostrell --help'.\n");
  EXPECT_EQ(bad.out, "");
}

// Covers two refusals with status 2. For a backup, --node is an unknown option and the command
// line alone decides it. For a restore the option exists, but its value has to be checked against
// the nodes of the swarm, so that run needs Vault and the engine.
TEST(Commands, NodeNamesANodeOfTheSwarm)
{
  // Without a swarm to ask: the command line alone.
  const auto backup = run_ostrell({}, "", {"backup", "--volume", "v", "--node", "node2"});
  EXPECT_EQ(backup.status, 2);
  EXPECT_EQ(backup.err, "ostrell: error: unknown option '--node' for 'backup'\nTry 'ostrell --help'.\n");
  VaultServer server(good_state);
  const std::string volume = testing_support::unique_name("ostrellnode") + "_data";
  const auto unknown = run_ostrell({{"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}}, "",
                                   {"restore", "--volume", volume, "--node", "no-such-node", "--yes"});
  EXPECT_EQ(unknown.status, 2) << unknown.out << unknown.err;
  EXPECT_EQ(unstamped(unknown.err).rfind("ostrell: error: --node 'no-such-node' names no node of this swarm (its nodes: ", 0), 0u)
      << unknown.err;
  // Two newlines are the error and the usage hint after it. The names of the swarm's nodes are
  // part of the first line and must not be spread over several.
  EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 2) << "one line and the hint: " << unknown.err;
  // Inspecting a volume that does not exist fails, so a status other than 0 shows that the refused
  // restore did not create the volume it was asked for.
  EXPECT_NE(ostrell::run_process({"docker", "volume", "inspect", volume}).status, 0) << "nothing was made";
}

// One stack goes through the life of its backups on a single store: no backup yet, two runs,
// restores of the newest and of a chosen one, then pruning. The steps build on each other: "first"
// and "second" are the contents of the two runs, and the counts of files near the end depend on
// there being exactly two.
TEST(Commands, BackupListRestoreAtAPointInTimeAndPrune)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  // Two replicas share both volumes, so a backup has more than one task to stop and the plan must
  // say "(2)". `init: true` puts a small init process in front of sleep, which as the first
  // process would ignore the stop signal, and the short grace period keeps the stops quick.
  testing_support::Stack stack(testing_support::unique_name("ostrellcli"),
                               "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                                   "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n    deploy:\n"
                                   "      replicas: 2\n    volumes:\n      - data:/data\n      - logs:/logs\n"
                                   "volumes:\n  data:\n  logs:\n");
  stack.wait_converged();
  const std::filesystem::path data = "/var/lib/docker/volumes/" + stack.name() + "_data/_data";
  const std::filesystem::path logs = "/var/lib/docker/volumes/" + stack.name() + "_logs/_data";
  // Both volumes' state, which every restore must keep in step.
  const auto content = [&] {
    std::ifstream in(data / "state.txt");
    std::ifstream log(logs / "state.log");
    const std::string a(std::istreambuf_iterator<char>(in), {});
    const std::string b(std::istreambuf_iterator<char>(log), {});
    // Equal contents come back as one text. If the volumes differ, for example when one was
    // restored and the other was not, the result is "first\n / second\n" or the like, which equals
    // none of the expected values and shows both sides in the failure.
    return a == b ? a : a + " / " + b;
  };
  const auto write_state = [&](const std::string& text) {
    testing_support::write_file(data / "state.txt", text);
    testing_support::write_file(logs / "state.log", text);
  };
  // Each call is a new run of the program on the same backup root. The input is empty and not a
  // terminal, so nothing can be confirmed by typing.
  const auto ostrell = [&](const std::vector<std::string>& args) { return run_ostrell(env, "", args); };

  // Deployed just now: with no backup yet it is new, not overdue.
  const auto young = ostrell({"status", "--stack", stack.name(), "--max-age", "1h"});
  EXPECT_EQ(young.status, 0) << young.out << young.err;
  EXPECT_NE(young.out.find("  " + stack.name() + ": none on record (new, not due yet)\n"), std::string::npos)
      << young.out;

  // Two stack backups, a second apart (archive names have one-second times).
  write_state("first\n");
  const auto first = ostrell({"backup", "--stack", stack.name()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // Its output goes to a pipe, as a schedule's to its log: every line begins with the time.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  // This string hides the function of the same name for the rest of the test. It holds the output
  // without stamps, one message per line.
  std::string unstamped;
  std::istringstream lines(first.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    unstamped += std::regex_replace(line, stamp, "") + "\n";
  }
  EXPECT_NE(unstamped.find("Plan for stack '" + stack.name() + "':\n  services to stop: " + stack.name() + "_app (2)"),
            std::string::npos)
      << first.out;
  EXPECT_NE(unstamped.find("\nOperation complete.\n"), std::string::npos) << first.out;
  // The wait is longer than one second, so the two runs cannot fall into the same second and get
  // the same time in their names.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_state("second\n");
  ASSERT_EQ(ostrell({"backup", "--stack", stack.name()}).status, 0);

  const auto list = ostrell({"list", "--stack", stack.name()});
  EXPECT_EQ(list.status, 0) << list.err;
  std::smatch runs;
  // Matches a complete line of the list and takes the time apart into six groups. The text "(2
  // volumes)" is part of the pattern, so a run that lost a volume would not be counted.
  const std::regex run_line("  backup run (\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d) \\(2 volumes\\)\n");
  std::vector<std::string> times;
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), run_line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // Joins the groups into the form used in archive names and taken by --at: "2031-05-06
    // 07:08:09" becomes "20310506_070809".
    times.push_back(m[1].str() + m[2].str() + m[3].str() + "_" + m[4].str() + m[5].str() + m[6].str());
  }
  // The list has the newest run first, so times[1] is the older one. The ASSERT guards that access
  // further down.
  ASSERT_EQ(times.size(), 2u) << list.out;
  EXPECT_NE(list.out.find("tar.gz  checksum  " + stack.name() + "_data/"), std::string::npos) << list.out;

  // Without a terminal and without --yes a restore refuses and changes nothing.
  write_state("damaged\n");
  // The refusal comes with status 2, as for other unusable command lines. The two checks after its
  // message show that neither the data nor the number of running replicas was touched.
  const auto refused = ostrell({"restore", "--stack", stack.name()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("needs --yes"), std::string::npos) << refused.err;
  EXPECT_EQ(content(), "damaged\n");
  EXPECT_EQ(testing_support::service_replicas(stack.name() + "_app"), "2");

  // Without --at the newest run is taken, so the data goes from "damaged" to "second". The next
  // restore names the older run and goes back to "first"; the two results cannot be mistaken for
  // each other.
  const auto newest = ostrell({"restore", "--stack", stack.name(), "--yes"});
  EXPECT_EQ(newest.status, 0) << newest.out << newest.err;
  EXPECT_EQ(content(), "second\n");
  const auto older = ostrell({"restore", "--stack", stack.name(), "--at", times[1], "--yes"});
  EXPECT_EQ(older.status, 0) << older.out << older.err;
  EXPECT_EQ(content(), "first\n") << "the older run's data";
  // The time status shows is the run's, as list shows it: pasted into --at it restores that run.
  const auto status = ostrell({"status", "--stack", stack.name()});
  EXPECT_EQ(status.status, 0) << status.err;
  // The matches refer into status.out instead of copying it, which is fine as long as `status`
  // lives. The ASSERT on the search is needed because shown[1] is used right afterwards.
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(status.out, shown,
                                std::regex("  " + stack.name() + ": (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) \\((\\d+s|\\d+m) ago\\)\n")))
      << status.out;
  // The time is looked up in the list taken earlier, so both commands have to print it alike. The
  // restore below then passes it on unchanged: --at takes the form "2031-05-06 07:08:09" as well
  // as the compact one.
  EXPECT_NE(list.out.find("  backup run " + shown[1].str() + " (2 volumes)\n"), std::string::npos) << list.out;
  const auto pasted = ostrell({"restore", "--stack", stack.name(), "--at", shown[1].str(), "--yes"});
  EXPECT_EQ(pasted.status, 0) << pasted.out << pasted.err;
  EXPECT_EQ(content(), "second\n") << "the run status names";
  // The services are started again by the restore; the replica count is read once the swarm has
  // settled, so that a task still starting does not disturb it.
  stack.wait_converged();
  EXPECT_EQ(testing_support::service_replicas(stack.name() + "_app"), "2");

  // Retention: --dry-run removes nothing; --keep 1 leaves the newest run alone.
  const auto count = [&] {
    size_t n = 0;
    // Counts regular files below the stack's own folder and skips the folders themselves. Files
    // the program keeps directly in the backup root, such as its status record, lie outside and do
    // not enter the count.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path() / stack.name())) {
      n += entry.is_regular_file();
    }
    return n;
  };
  const size_t all = count();
  // Two runs with two volumes give 2 x 2 archives, as many checksum files, and one manifest per
  // run: 4 + 4 + 2 = 10. Pruning to one run must therefore take away 2 + 2 + 1 = 5 files, which
  // the dry run announces and the real one does.
  EXPECT_EQ(all, 10u) << "four archives, four checksum files, two manifests";
  const auto dry = ostrell({"prune", "--keep", "1", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("5 file(s) would be removed"), std::string::npos) << dry.out;
  EXPECT_EQ(count(), all);
  const auto pruned = ostrell({"prune", "--keep", "1"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(count(), 5u);
  // Restoring after the prune proves that the five files left belong together. A count alone would
  // not notice if an archive of the wrong run had been kept.
  const auto restored = ostrell({"restore", "--stack", stack.name(), "--yes"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(content(), "second\n") << "the kept run still restores";
}

// Disaster recovery: a stack backed up, then removed with its volumes. Its restore makes the
// volumes as `docker stack deploy` names and labels them, with exactly the data of the backup
// (no --yes needed when nothing is there to replace), and deploying the same file finds it; a
// volume there already is refused without --yes, a copy of a node the swarm lacks is refused
// before anything is made; the menu offers the stack, marked as not deployed.
TEST(Commands, AStackThatIsNotDeployedHasItsVolumesMadeAndRestored)
{
  namespace fs = std::filesystem;
  VaultServer server(good_state);
  testing_support::TempDir root;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  const std::string name = testing_support::unique_name("ostrelldr");
  // Kept in a variable because the same text is deployed twice: before the backup, and at the end
  // over the restored volumes. The second deployment finds the data only if the restore gave the
  // volumes the names this file leads to.
  const std::string compose = "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                              "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n"
                              "    volumes:\n      - data:/data\n      - logs:/logs\nvolumes:\n  data:\n  logs:\n";
  testing_support::Stack stack(name, compose);
  stack.wait_converged();
  const std::vector<std::string> volumes{name + "_data", name + "_logs"};
  const auto folder = [](const std::string& volume) { return fs::path("/var/lib/docker/volumes/" + volume + "/_data"); };
  testing_support::write_file(folder(volumes[0]) / "state.txt", "kept\n");
  fs::create_directories(folder(volumes[1]) / "nested");
  testing_support::write_file(folder(volumes[1]) / "nested/app.log", "started\nstopped\n");
  // A volume that does not exist gets no entry in the map. Comparing two of these results thus
  // notices a volume that was made or removed as well as a file that changed.
  const auto content = [&] {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const auto& volume : volumes) {
      if (fs::exists(folder(volume))) {
        all[volume] = testing_support::snapshot(folder(volume));
      }
    }
    return all;
  };
  const auto backed_up = content();
  const auto ostrell = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return run_ostrell(env, input, args);
  };
  const auto backup = ostrell({"backup", "--stack", name});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  // A run whose data volume is a copy of a node this swarm does not have (the store of a swarm
  // of several nodes), at an older time than the real one.
  const ostrell::archive::Store store(root.path().string() + "/");
  const auto runs = ostrell::archive::backup_runs(store, name);
  // The ASSERT guards runs[0], whose archive paths are reused for the crafted runs below. These
  // carry dates in the year 2000, so a restore without --at still takes the real run as the
  // newest.
  ASSERT_EQ(runs.size(), 1u);
  ostrell::archive::write_manifest(store, name, "20000101_000000",
                                   {{volumes[0] + "@ghostnode", runs[0].volumes.at(volumes[0])},
                                    {volumes[1], runs[0].volumes.at(volumes[1])}});
  // And one whose logs archive reads whole but cannot be unpacked (a file, then a member inside
  // it): its restore fails after the data volume was restored.
  testing_support::TempDir craft;
  testing_support::write_file(craft.path() / "blocker", "a file\n");
  fs::create_directories(craft.path() / "two/blocker");
  testing_support::write_file(craft.path() / "two/blocker/inside", "inside\n");
  // The tar is put together in two steps: first `blocker` as a file, then `blocker/inside`
  // appended from another tree, where blocker is a folder. Listing it works, but unpacking fails
  // at the second member, because a file stands where a folder is needed.
  const std::string tar = (craft.path() / "x.tar").string();
  const std::string broken = root.path().string() + "/" + name + "/" + volumes[1] + "/" + volumes[1] +
                             "_backup_20000102_000000.tar.gz";
  testing_support::must_run({"tar", "-cf", tar, "-C", craft.path().string(), "./blocker"});
  testing_support::must_run({"tar", "-rf", tar, "-C", (craft.path() / "two").string(), "./blocker/inside"});
  // The paths are handed over as $1 and $2, so the shell does not interpret them. sha256sum prints
  // the name as it was given, with its folders; sed cuts these off so that the checksum line names
  // the bare file. The checksum is correct, so the archive passes that check and fails when
  // unpacked.
  testing_support::must_run({"sh", "-c", "gzip -c \"$1\" >\"$2\" && sha256sum \"$2\" | sed 's| /.*/|  |' >\"$2.sha256\"",
                             "sh", tar, broken});
  // Pairs the good data archive with the broken logs archive. The restore therefore gets part of
  // the way before it fails and has volumes of its own making to remove.
  ostrell::archive::write_manifest(store, name, "20000102_000000",
                                   {{volumes[0], runs[0].volumes.at(volumes[0])}, {volumes[1], broken}});
  ASSERT_EQ(ostrell::run_process({"bash", REMOVE_STACK_SCRIPT, name}).status, 0);
  const auto exists = [](const std::string& volume) {
    return ostrell::run_process({"docker", "volume", "inspect", volume}).status == 0;
  };
  // The cases below begin from an engine without these volumes. If the removal script had left
  // one, the case that restores without --yes would be refused, so the test stops here.
  ASSERT_FALSE(exists(volumes[0]) || exists(volumes[1])) << "the stack's volumes are gone";

  const std::string made = "Stack " + name + " is not deployed: its volumes were made and restored; `docker stack "
                           "deploy` of " + name + " now finds its data.";
  // The order of the cases matters, as each starts from what the one before left. The first three
  // leave no volume behind; the fourth makes both; the fifth changes one and is refused because
  // they exist; the sixth restores over them. An empty `before` means there is nothing to prepare.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input; // the menu's answers
    std::function<void()> before;
    int status;
    std::string says; // on standard output or the log
    bool restored;    // the volumes exist with the backup's content afterwards
  } cases[] = {
      {"the menu offers it, marked", {}, "4\n\n", {}, 0, ") " + name + " (not deployed)\n", false},
      {"a copy of a node the swarm does not have", {"restore", "--stack", name, "--at", "20000101_000000", "--yes"}, "",
       {}, 1,
       "Stack '" + name + "' is not deployed and was not restored: the copy '" + volumes[0] +
           "@ghostnode' is of node ghostnode, which this swarm does not have; nothing was made or changed.\n",
       false},
      {"a restore that fails removes the volumes it made", {"restore", "--stack", name, "--at", "20000102_000000"}, "",
       {}, 1,
       "Removed the volumes this restore had made (" + volumes[0] + ", " + volumes[1] +
           "), so that nothing half-restored is left.\n",
       false},
      {"nothing there: made and restored without --yes", {"restore", "--stack", name}, "", {}, 0, made, true},
      {"a volume there already without --yes",
       {"restore", "--stack", name},
       "",
       [&] { testing_support::write_file(folder(volumes[0]) / "state.txt", "changed\n"); },
       1,
       "Stack '" + name + "' is not deployed and was not restored: volumes " + volumes[0] + ", " + volumes[1] +
           " exist already (--yes restores the backup over them, replacing what they hold); nothing was made or "
           "changed.\n",
       false},
      {"restored over them with --yes", {"restore", "--stack", name, "--yes"}, "", {}, 0,
       "Stack " + name + " is not deployed: its volumes, there already, were restored; `docker stack deploy` of " +
           name + " now finds its data.",
       true},
  };
  for (const auto& c : cases) {
    if (c.before) {
      c.before();
    }
    // Taken after the preparation, so that a change the case makes itself, such as writing
    // "changed" into state.txt, belongs to the starting state and is not blamed on the program.
    const auto before = content();
    const auto run = ostrell(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << c.what << "\n" << run.out << run.err;
    // For a case that must not restore, equal snapshots cover both kinds of harmless ending:
    // volumes that were absent are absent again, and existing ones hold what they held.
    if (!c.restored) {
      EXPECT_EQ(content(), before) << c.what << ": nothing changed";
      EXPECT_EQ(run.out.find("Stopping"), std::string::npos) << c.what;
      continue;
    }
    EXPECT_EQ(content(), backed_up) << c.what;
    for (const auto& volume : volumes) {
      // The label is what marks a volume as the stack's own for `docker stack deploy`. The data
      // alone would not show whether the volumes were made with the right driver and label, so
      // both are read back from the engine.
      EXPECT_EQ(testing_support::must_run({"docker", "volume", "inspect", "--format",
                                           "{{.Driver}} {{index .Labels \"com.docker.stack.namespace\"}}", volume})
                    .out,
                "local " + name + "\n")
          << c.what;
    }
    EXPECT_EQ(run.out.find("Stopping services"), std::string::npos) << c.what << ": nothing to stop\n" << run.out;
  }
  EXPECT_FALSE(exists(volumes[0] + "@ghostnode"));
  // A restore keeps a record in this folder of the store while it works. Even the failed and the
  // refused cases must have cleared theirs by now.
  EXPECT_FALSE(fs::exists(root.path() / ".ostrell-jobs/restores")) << "no restore's record is left";

  // The stack deployed again runs on the restored data.
  testing_support::Stack again(name, compose);
  again.wait_converged();
  const std::string task =
      testing_support::must_run({"docker", "ps", "-q", "--filter", "label=com.docker.swarm.service.name=" + name + "_app"})
          .out;
  ASSERT_FALSE(task.empty());
  // `docker ps -q` prints one container id per line, and the first is enough. The file is read
  // inside the container, which proves that the new deployment mounted the restored volume and not
  // a fresh one.
  EXPECT_EQ(testing_support::must_run({"docker", "exec", task.substr(0, task.find('\n')), "cat", "/data/state.txt"}).out,
            "kept\n");
}

// An archive swapped for another volume's, with that archive's own .sha256 (as is, its line renamed, or without
// one), is refused by the stack and the volume restore before anything stops, naming why; one whose .sha256 alone is gone is checked against its run's manifest and restored.
TEST(Commands, ASwappedArchiveIsRefusedBeforeAnythingStops)
{
  namespace fs = std::filesystem;
  VaultServer server(good_state);
  testing_support::TempDir root;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  const std::string name = testing_support::unique_name("ostrellswap");
  testing_support::Stack stack(name, "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                                         "\n    command: [\"sleep\", \"100000\"]\n    init: true\n"
                                         "    stop_grace_period: 1s\n    volumes:\n      - data:/data\n"
                                         "      - logs:/logs\nvolumes:\n  data:\n  logs:\n");
  stack.wait_converged();
  const auto folder = [](const std::string& volume) { return fs::path("/var/lib/docker/volumes/" + volume + "/_data"); };
  const std::string data = name + "_data";
  const std::string logs = name + "_logs";
  testing_support::write_file(folder(data) / "state.txt", "data at the backup\n");
  testing_support::write_file(folder(logs) / "app.log", "logs at the backup\n");
  const auto ostrell = [&](const std::vector<std::string>& args) { return run_ostrell(env, "", args); };
  const auto backup = ostrell({"backup", "--stack", name});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  const ostrell::archive::Store store(root.path().string() + "/");
  const auto runs = ostrell::archive::backup_runs(store, name);
  ASSERT_EQ(runs.size(), 1u);
  // `ours` is the data volume's archive, which the cases overwrite, and `theirs` is the logs
  // volume's, which they copy from. Both come from the same real run, so the contents used for the
  // swap are themselves intact.
  const fs::path ours = runs[0].volumes.at(data);
  const fs::path theirs = runs[0].volumes.at(logs);
  const fs::path manifest = runs[0].manifest;
  testing_support::TempDir saved;
  for (const fs::path& file : {ours, fs::path(ours.string() + ".sha256"), manifest}) {
    fs::copy_file(file, saved.path() / file.filename());
  }
  // Needs overwrite_existing because the files are normally still there; without it copy_file
  // reports an error for an existing target. It also brings back a checksum file that a case
  // removed.
  const auto put_back = [&] {
    for (const fs::path& file : {ours, fs::path(ours.string() + ".sha256"), manifest}) {
      fs::copy_file(saved.path() / file.filename(), file, fs::copy_options::overwrite_existing);
    }
  };
  // A SHA-256 is 256 bits and is printed as 64 hexadecimal digits, so the first 64 characters are
  // the checksum without the file name behind it.
  const std::string their_sum = testing_support::must_run({"sha256sum", theirs.string()}).out.substr(0, 64);
  const auto content = [&] { return testing_support::snapshot(folder(data)); };
  // The state at the backup is recorded before the volume is changed in the next line. From then
  // on the live content differs from the archive's, so a restore that went ahead by mistake would
  // show.
  const auto backed_up = content();
  testing_support::write_file(folder(data) / "state.txt", "data since the backup\n");

  const std::string refused = "The archive " + ours.string() + " was refused: ";
  const std::string by_manifest =
      refused + "it does not match the checksum its backup run's manifest gives it: it is not the archive that run "
                "wrote; volume '" + data + "' was not touched.";
  // The cases differ in which check can notice the swap. With the other archive's own checksum
  // file the name in it gives it away; once that line is renamed, file and checksum agree and the
  // manifest of the run is left to tell; without a checksum file the manifest decides too.
  const struct {
    const char* what;
    std::function<void()> tamper;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"another volume's archive with its own checksum file",
       [&] {
         fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
         fs::copy_file(theirs.string() + ".sha256", ours.string() + ".sha256", fs::copy_options::overwrite_existing);
       },
       {"restore", "--stack", name, "--yes"},
       refused + "its checksum file is of another archive (" + theirs.filename().string() +
           "): the archive and its checksum file were swapped for another's; volume '" + data + "' was not touched."},
      {"the same by the volume restore",
       [&] {
         fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
         fs::copy_file(theirs.string() + ".sha256", ours.string() + ".sha256", fs::copy_options::overwrite_existing);
       },
       {"restore", "--volume", data, "--yes"},
       refused + "its checksum file is of another archive"},
      {"its checksum file's line renamed",
       [&] {
         // After these two steps the archive matches its checksum file both in content and in
         // name. The checksum is that of the swapped bytes, so nothing beside the archive
         // contradicts it, and the refusal has to come from the manifest.
         fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
         testing_support::write_file(ours.string() + ".sha256", their_sum + "  " + ours.filename().string() + "\n");
       },
       {"restore", "--stack", name, "--yes"},
       by_manifest},
      {"the same by the volume restore, found by its run's manifest",
       [&] {
         fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
         testing_support::write_file(ours.string() + ".sha256", their_sum + "  " + ours.filename().string() + "\n");
       },
       {"restore", "--volume", data, "--yes"},
       by_manifest},
      {"without a checksum file",
       [&] {
         fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
         fs::remove(ours.string() + ".sha256");
       },
       {"restore", "--stack", name, "--yes"},
       by_manifest},
  };
  for (const auto& c : cases) {
    // Each case starts from the intact files. Without this the changes of one case would still be
    // in place for the next, and its message could come from the wrong check.
    put_back();
    c.tamper();
    const auto before = content();
    const auto run = ostrell(c.args);
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << c.what << "\n" << run.out << run.err;
    // The archive is checked while the services still run. The text must be missing from the
    // output, and the replica count below shows that the service is up.
    EXPECT_EQ(run.out.find("Stopping"), std::string::npos) << c.what << ": nothing stopped\n" << run.out;
    EXPECT_EQ(content(), before) << c.what;
    EXPECT_EQ(testing_support::service_replicas(name + "_app"), "1") << c.what;
  }

  // The archive as it was, its checksum file gone (a remote copy without one): its run's manifest vouches for it.
  put_back();
  fs::remove(ours.string() + ".sha256");
  // The same missing checksum file as in the last case, but with the archive's true content. The
  // manifest now agrees, so the restore goes ahead and returns the volume to the state recorded
  // before it was changed.
  const auto restored = ostrell({"restore", "--stack", name, "--yes"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find(ours.filename().string() + " ("), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find(", checksum of its run's manifest matched); "), std::string::npos) << restored.out;
  EXPECT_EQ(content(), backed_up);
}

// A stack that is not deployed is made only of its own volumes: a crafted manifest that names an idle volume of
// another name, a volume of the stack's name that another stack's label (or none) marks, or a name that is no
// volume's, is refused before anything is made, naming it, and every volume is left as it is.
TEST(Commands, AStackThatIsNotDeployedTouchesOnlyItsOwnVolumes)
{
  namespace fs = std::filesystem;
  VaultServer server(good_state);
  testing_support::TempDir root;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  const std::string name = testing_support::unique_name("ostrellown");
  testing_support::Stack stack(name, "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                                         "\n    command: [\"sleep\", \"100000\"]\n    init: true\n"
                                         "    stop_grace_period: 1s\n    volumes:\n      - data:/data\n"
                                         "volumes:\n  data:\n");
  stack.wait_converged();
  const auto folder = [](const std::string& volume) { return fs::path("/var/lib/docker/volumes/" + volume + "/_data"); };
  testing_support::write_file(folder(name + "_data") / "state.txt", "from the backup\n");
  const auto ostrell = [&](const std::vector<std::string>& args) { return run_ostrell(env, "", args); };
  const auto backup = ostrell({"backup", "--stack", name});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  // Removes the stack together with its volume, so every restore below meets a stack that is not
  // deployed. Its data volume must stay absent until the end, which the last check of each case
  // looks at.
  ASSERT_EQ(ostrell::run_process({"bash", REMOVE_STACK_SCRIPT, name}).status, 0);

  // The idle volumes a crafted manifest names, removed whatever the end.
  const std::string idle = testing_support::unique_name("ostrellidle");
  const std::string foreign = name + "_foreign"; // another stack's by its label
  const std::string unlabelled = name + "_bare";
  // The destructor removes the volumes on each way out of the test, including the early return of
  // a failed ASSERT. The stack's own data volume is on the list in case a restore makes it against
  // expectation; with -f, removing an absent volume is no error.
  struct Volumes {
    std::vector<std::string> names;
    ~Volumes()
    {
      for (const auto& volume : names) {
        ostrell::run_process({"docker", "volume", "rm", "-f", volume});
      }
    }
  } made{{idle, foreign, unlabelled, name + "_data"}};
  testing_support::must_run({"docker", "volume", "create", idle});
  testing_support::must_run({"docker", "volume", "create", "--label", "com.docker.stack.namespace=otherstack", foreign});
  testing_support::must_run({"docker", "volume", "create", unlabelled});
  for (const auto& volume : {idle, foreign, unlabelled}) {
    // Gives each idle volume a content of its own. Empty volumes would look the same before and
    // after an unwanted restore of an empty archive, while here a replaced file is visible.
    testing_support::write_file(folder(volume) / "kept.txt", volume + " as it was\n");
  }
  const auto content = [&] {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const auto& volume : {idle, foreign, unlabelled}) {
      all[volume] = testing_support::snapshot(folder(volume));
    }
    return all;
  };
  // A crafted run of `item`: the stack's archive laid into the item's folder with a checksum file naming it, and a
  // manifest of `time` that names it.
  const ostrell::archive::Store store(root.path().string() + "/");
  const auto runs = ostrell::archive::backup_runs(store, name);
  // Read before the crafted runs are written, so there is exactly the one real run. Its archive is
  // the source for the files of the others.
  ASSERT_EQ(runs.size(), 1u);
  const fs::path archive = runs[0].volumes.at(name + "_data");
  // Copies a real archive and gives it a correct checksum file and manifest, so that the run is
  // sound in itself. The refusals below can then be due to the volume's name or label alone, and
  // not to a damaged archive.
  const auto craft = [&](const std::string& time, const std::string& item) {
    const std::string file = item + "_backup_" + time + ".tar.gz";
    const fs::path path = root.path() / name / item / file;
    fs::create_directories(path.parent_path());
    fs::copy_file(archive, path, fs::copy_options::overwrite_existing);
    const std::string sum = testing_support::must_run({"sha256sum", path.string()}).out.substr(0, 64);
    testing_support::write_file(path.string() + ".sha256", sum + "  " + file + "\n");
    ostrell::archive::write_manifest(store, name, time, {{item, path.string()}});
  };
  craft("20000101_000000", idle);
  craft("20000102_000000", foreign);
  craft("20000103_000000", unlabelled);
  // No folder or archive is laid out for this name, as it would lead out of the stack's folder.
  // The manifest pairs it with the real archive, and the name by itself must make the run
  // unusable.
  ostrell::archive::write_manifest(store, name, "20000104_000000", {{"../" + idle, archive.string()}});

  const std::string refused = "Stack '" + name + "' is not deployed and was not restored: ";
  // The second and third case name volumes that do begin with the stack's name, so the label
  // decides: it belongs to another stack in one and is missing in the other. In the first case the
  // name already rules the volume out.
  const struct {
    const char* at;
    std::string says;
  } cases[] = {
      {"20000101_000000", refused + "the backup run names volume '" + idle + "', which is not one of stack " + name +
                              "'s (they are named " + name + "_...): deploy the stack first, or restore that volume "
                              "by itself (restore --volume); nothing was made or changed."},
      {"20000102_000000", refused + "volume '" + foreign + "' is there already and is not stack " + name +
                              "'s (its label com.docker.stack.namespace is 'otherstack'); it was left as it is; "
                              "nothing was made or changed."},
      {"20000103_000000", refused + "volume '" + unlabelled + "' is there already and is not stack " + name +
                              "'s (it has no label com.docker.stack.namespace); it was left as it is"},
      {"20000104_000000", "the backup run of 2000-01-04 00:00:00 cannot be used: its manifest names '../" + idle +
                              "', which is no volume name"},
  };
  const auto before = content();
  for (const auto& c : cases) {
    // --yes is given on purpose. Consent to replace existing data must not extend to volumes that
    // are not the stack's, so the refusal stands in spite of it.
    const auto run = ostrell({"restore", "--stack", name, "--at", c.at, "--yes"});
    EXPECT_EQ(run.status, 1) << c.at << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << c.at << "\n" << run.out << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.at << ": one line\n" << run.err;
    EXPECT_EQ(content(), before) << c.at;
    EXPECT_NE(ostrell::run_process({"docker", "volume", "inspect", name + "_data"}).status, 0)
        << c.at << ": nothing was made";
  }
}

// What a monitor sees: the status record and the metrics after a backup and after a failed
// one, `status --max-age`, and the notify command after a failure only (unless asked always);
// a notify command that hangs or fails changes nothing of the run's status.
TEST(Commands, StatusMetricsAndTheNotifyCommand)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  testing_support::TempDir watch;
  // The metrics file and the notify command's output lie in a folder apart from the backup root,
  // so they neither count as something the store holds nor depend on it.
  const std::string metrics = (watch.path() / "ostrell.prom").string();
  const std::string notified = (watch.path() / "notified").string();
  // Not const, because the notify settings are changed near the end. The command copies the
  // message from its input into a file, then adds the result variable and either the Vault token
  // or the words "no token". It writes with a single '>', so the file holds the latest
  // notification alone.
  std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}, {"OSTRELL_METRICS_FILE", metrics},
      {"OSTRELL_NOTIFY_COMMAND",
       "{ cat; env | grep '^OSTRELL_RESULT='; env | grep '^VAULT_TOKEN=' || echo no token; } >'" + notified + "'"},
      {"OSTRELL_NOTIFY_ALWAYS", std::nullopt}, {"OSTRELL_NOTIFY_TIMEOUT", std::nullopt}};
  testing_support::Stack stack(testing_support::unique_name("ostrellmon"),
                               "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                                   "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n"
                                   "    volumes:\n      - data:/data\nvolumes:\n  data:\n");
  stack.wait_converged();
  const auto ostrell = [&](const std::vector<std::string>& args) { return run_ostrell(env, "", args); };
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Finds the line whose name and labels match completely and returns the number behind it:
  // "some_metric{stack=\"a\"} 1" gives 1. The space after the name keeps a longer name with the
  // same beginning from matching. An absent sample is nullopt, which is unequal to 0 and 1 alike.
  const auto sample = [&](const std::string& name) -> std::optional<double> {
    std::istringstream lines(read(metrics));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + " ", 0) == 0) {
        return std::stod(line.substr(name.size() + 1));
      }
    }
    return std::nullopt;
  };
  const std::string labels = "{stack=\"" + stack.name() + "\"}";
  const std::string volume_labels = "{stack=\"" + stack.name() + "\",volume=\"" + stack.name() + "_data\"}";

  const auto good = ostrell({"backup", "--stack", stack.name()});
  ASSERT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(sample("ostrell_backup_success" + labels), 1) << read(metrics);
  // value_or(0) turns a missing sample into a failure of the same check. The downtime must be
  // above zero because the service was stopped for the copy.
  EXPECT_GT(sample("ostrell_backup_downtime_seconds" + labels).value_or(0), 0) << read(metrics);
  std::uintmax_t archive_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / stack.name() / (stack.name() + "_data"))) {
    // The checksum file beside the archive ends with ".tar.gz.sha256" and is passed over, so the
    // size taken is the archive's own.
    if (entry.path().string().ends_with(".tar.gz")) {
      archive_bytes = entry.file_size();
    }
  }
  EXPECT_EQ(sample("ostrell_backup_archive_bytes" + volume_labels), static_cast<double>(archive_bytes));
  EXPECT_EQ(std::filesystem::status(metrics).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read)
      << "a node exporter reads it as its own user";
  EXPECT_TRUE(std::filesystem::exists(root.path() / ".ostrell-status.json"));
  // The notify command runs after a failure unless OSTRELL_NOTIFY_ALWAYS asks for more, and that
  // is unset here. As nothing has run it before, the file must not exist at all.
  EXPECT_FALSE(std::filesystem::exists(notified)) << "no word after a success";

  const auto fresh = ostrell({"status", "--stack", stack.name(), "--max-age", "1h"});
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("  " + stack.name() + ": "), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find(" ago)"), std::string::npos) << fresh.out;

  // A name neither the engine nor the store ever had (a typo): the attempt fails and the monitor hears of it, but
  // no record stays to alert for ever; status and list of it are one line and status 1.
  const std::string missing = stack.name() + "gone";
  const auto typo = ostrell({"backup", "--stack", missing});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(read(root.path() / ".ostrell-status.json").find(missing), std::string::npos);
  EXPECT_EQ(read(metrics).find(missing), std::string::npos) << read(metrics);
  EXPECT_NE(read(notified).find("backup stack " + missing + ": failed"), std::string::npos) << read(notified);
  for (const char* command : {"status", "list"}) {
    const auto unknown = ostrell({command, "--stack", missing});
    EXPECT_EQ(unknown.status, 1) << command;
    EXPECT_EQ(unknown.out, "") << command;
    // All of standard error is compared: one line, the same for both commands. It names both
    // places searched, since a stack that is no longer deployed could still have archives.
    EXPECT_EQ(unknown.err, "ostrell: error: no stack " + missing + ": not deployed and no archives under " +
                               root.path().string() + "/\n")
        << command;
  }
  // One the store has (its folder) that is not deployed: its failure is recorded.
  std::filesystem::create_directory(root.path() / missing);
  // The only difference from the earlier attempt is the folder in the store. It makes the name
  // known, so the failure is now recorded and appears as a sample of 0 instead of being left out.
  const auto failed = ostrell({"backup", "--stack", missing});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(sample("ostrell_backup_success{stack=\"" + missing + "\"}"), 0) << read(metrics);
  EXPECT_EQ(sample("ostrell_backup_success" + labels), 1) << "the other stack's record stays";
  const std::string word = read(notified);
  EXPECT_NE(word.find(": failed (exit status 1)"), std::string::npos) << word;
  EXPECT_NE(word.find("backup stack " + missing + ": failed"), std::string::npos) << word;
  EXPECT_NE(word.find("OSTRELL_RESULT=failed"), std::string::npos) << word;
  EXPECT_EQ(word.find(password), std::string::npos);
  EXPECT_NE(word.find("no token"), std::string::npos) << "the Vault token is not in its environment: " << word;
  // With --max-age the command is a check whose exit status says whether there is a good backup of
  // that age. Without it, as in the call below, it is a report and ends with status 0 although one
  // stack has failed.
  EXPECT_EQ(ostrell({"status", "--stack", missing, "--max-age", "1h"}).status, 1) << "no good backup of it";
  const auto all = ostrell({"status"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("  " + missing + ": none on record; last attempt "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("failed (not deployed)\n"), std::string::npos) << all.out;

  // Forgetting: a volume's entry, then the stack with the rest; the metrics follow; a name not on record is one line.
  const auto forget = [&](const std::string& name) { return ostrell({"status", "--forget", name}); };
  const auto volume = forget(stack.name() + "/" + stack.name() + "_data");
  EXPECT_EQ(volume.status, 0) << volume.err;
  EXPECT_EQ(volume.out, "removed from the status record: backup of " + stack.name() + "/" + stack.name() + "_data\n");
  // Forgetting STACK/VOLUME takes that volume's sample away and leaves the stack's own. The
  // metrics are rewritten by the same command, so the change is visible without another backup.
  EXPECT_EQ(sample("ostrell_backup_archive_bytes" + volume_labels), std::nullopt) << read(metrics);
  EXPECT_EQ(sample("ostrell_backup_success" + labels), 1) << read(metrics);
  const auto gone = forget(missing);
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "removed from the status record: backup of stack " + missing + "\n");
  EXPECT_EQ(read(metrics).find(missing), std::string::npos) << read(metrics);
  // The program keeps a copy of the metrics in the store as well. After an entry was removed both
  // must hold the same text, so neither still reports the forgotten stack.
  EXPECT_EQ(read(root.path() / ".ostrell-metrics.prom"), read(metrics));
  const auto again = forget(missing);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "ostrell: error: the status record holds nothing of '" + missing + "' (a stack, or STACK/VOLUME)\n");

  // A notify command that hangs is killed after its time; one that fails is a warning.
  std::filesystem::remove(notified);
  // The command would run for 300 seconds against a limit of 2. The backup of the missing stack
  // fails by itself and thereby triggers the notification, so the status 1 below is the backup's
  // and not that of the killed command.
  env["OSTRELL_NOTIFY_COMMAND"] = "sleep 300";
  env["OSTRELL_NOTIFY_TIMEOUT"] = "2";
  const auto hung = ostrell({"backup", "--stack", missing});
  EXPECT_EQ(hung.status, 1);
  EXPECT_NE(hung.err.find("the notify command did not end within 2 s; it was killed"), std::string::npos) << hung.err;
  env["OSTRELL_NOTIFY_COMMAND"] = "echo no mail today >&2; exit 3";
  // Asks for a notification after a success too, since the backup below is meant to succeed. Its
  // status stays 0 even though the notify command ends with 3; the command's error text appears in
  // the warning.
  env["OSTRELL_NOTIFY_ALWAYS"] = "true";
  const auto noisy = ostrell({"backup", "--stack", stack.name()});
  EXPECT_EQ(noisy.status, 0) << noisy.err;
  EXPECT_NE(noisy.err.find("the notify command ended with status 3: no mail today"), std::string::npos) << noisy.err;
}

// A stack configured where its services are: a "database" that dumps into its volume before
// the copy and is never stopped, a cache left out, an app stopped as usual; a hook that fails
// or a label ostrell does not know refuses the stack with nothing stopped.
TEST(Commands, ServiceLabelsHooksNoStopAndExclusion)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  const std::string image = testing_support::helper_image();
  // Builds one service of the stack file as text. The labels are inserted as they come, so the
  // caller has to indent them by eight spaces and end each line with a newline. Each service has a
  // volume of its own, which keeps the effects of the labels apart.
  const auto service = [&](const std::string& name, const std::string& volume, const std::string& labels) {
    return "  " + name + ":\n    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n" +
           "    deploy:\n      labels:\n" + labels + "    volumes:\n      - " + volume + ":/data\n";
  };
  testing_support::Stack stack(
      testing_support::unique_name("ostrelllab"),
      "version: \"3.8\"\nservices:\n" +
          service("db", "dbdata", "        ostrell.stop: \"false\"\n        ostrell.backup.pre: \"echo dumped >/data/dump.sql\"\n") +
          service("app", "appdata", "        tier: front\n") + service("cache", "cachedata", "        ostrell.exclude: \"true\"\n") +
          "volumes:\n  dbdata:\n  appdata:\n  cachedata:\n");
  stack.wait_converged();
  const auto ostrell = [&](const std::vector<std::string>& args) { return run_ostrell(env, "", args); };
  // The swarm starts a new task with a new id when a service is stopped and started again. An
  // unchanged id therefore proves that the service ran on, and a changed one that it was stopped
  // in between.
  const auto task_of = [&](const std::string& name) {
    return testing_support::must_run({"docker", "service", "ps", "-q", "--filter", "desired-state=running",
                                      stack.name() + "_" + name})
        .out;
  };
  const std::string db_task = task_of("db");
  const std::string app_task = task_of("app");

  // A dry run plans and says the hooks, and changes nothing.
  const auto dry = ostrell({"backup", "--stack", stack.name(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Before the stop, service '" + stack.name() + "_db' runs its ostrell.backup.pre hook: echo "
                                                                        "dumped >/data/dump.sql"),
            std::string::npos)
      << dry.out;
  // Just the app is listed: the database has ostrell.stop set to "false", and the cache, whose
  // volume is excluded, does not have to be stopped either.
  EXPECT_NE(dry.out.find("services to stop: " + stack.name() + "_app (1)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Dry run: stack '" + stack.name() + "' was left as it is"), std::string::npos) << dry.out;
  EXPECT_FALSE(std::filesystem::exists(root.path() / stack.name())) << "nothing written";
  EXPECT_EQ(task_of("app"), app_task) << "nothing stopped";

  const auto backup = ostrell({"backup", "--stack", stack.name()});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_NE(backup.out.find("Service '" + stack.name() + "_db' keeps running"), std::string::npos) << backup.out;
  EXPECT_NE(backup.out.find("Volume '" + stack.name() + "_cachedata' is left out"), std::string::npos) << backup.out;
  EXPECT_NE(backup.out.find("services to stop: " + stack.name() + "_app (1)\n"), std::string::npos) << backup.out;
  EXPECT_EQ(task_of("db"), db_task) << "the database was never stopped";
  EXPECT_NE(task_of("app"), app_task) << "the app was stopped as usual";
  EXPECT_FALSE(std::filesystem::exists(root.path() / stack.name() / (stack.name() + "_cachedata")));
  std::string archive;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / stack.name() / (stack.name() + "_dbdata"))) {
    if (entry.path().string().ends_with(".tar.gz")) {
      archive = entry.path().string();
    }
  }
  ASSERT_FALSE(archive.empty());
  // -O writes the member to standard output instead of unpacking it. The hook made this file
  // during the backup, so finding it in the archive proves that the hook ran before the copy was
  // taken.
  EXPECT_EQ(ostrell::run_process({"tar", "-xzOf", archive, "./dump.sql"}).out, "dumped\n") << "the dump is archived";

  // The volume backup follows the same labels: a dry run writes nothing, a real one runs the
  // hook and leaves the database running.
  const std::string db_volume = stack.name() + "_dbdata";
  // Volume backups are zip files, while the stack backup wrote a .tar.gz into the same folder.
  // Counting by extension leaves that one out, so the count is 0 before the first volume backup.
  const auto zips = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / stack.name() / db_volume)) {
      count += entry.path().extension() == ".zip";
    }
    return count;
  };
  const auto dry_volume = ostrell({"backup", "--volume", db_volume, "--dry-run"});
  EXPECT_EQ(dry_volume.status, 0) << dry_volume.out << dry_volume.err;
  EXPECT_NE(dry_volume.out.find("Dry run: volume '" + db_volume + "' was left as it is"), std::string::npos) << dry_volume.out;
  EXPECT_EQ(zips(), 0u);
  // The dump of the stack backup is removed first. If it is back afterwards, the volume backup
  // must have run the hook itself.
  std::filesystem::remove("/var/lib/docker/volumes/" + db_volume + "/_data/dump.sql");
  const auto volume_backup = ostrell({"backup", "--volume", db_volume});
  EXPECT_EQ(volume_backup.status, 0) << volume_backup.out << volume_backup.err;
  EXPECT_NE(volume_backup.out.find("Service '" + stack.name() + "_db' keeps running"), std::string::npos) << volume_backup.out;
  EXPECT_EQ(zips(), 1u);
  EXPECT_TRUE(std::filesystem::exists("/var/lib/docker/volumes/" + db_volume + "/_data/dump.sql")) << "the hook ran";
  EXPECT_EQ(task_of("db"), db_task) << "the database was never stopped";

  // A hook that fails: nothing stops, the run says so.
  testing_support::must_run({"docker", "service", "update", "-d", "--label-add", "ostrell.backup.pre=echo no lock >&2; exit 7",
                             stack.name() + "_db"});
  // Read again because the backup above has restarted the app and the earlier id is gone. This
  // value is the reference for the refused runs that follow.
  const std::string app_now = task_of("app");
  const auto refused = ostrell({"backup", "--stack", stack.name()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE((refused.out + refused.err).find("The ostrell.backup.pre hook of service '" + stack.name() + "_db' failed"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("no lock"), std::string::npos) << "its output is shown";
  EXPECT_EQ(refused.out.find("Stopping services in the stack"), std::string::npos) << refused.out;
  EXPECT_EQ(task_of("app"), app_now);

  // A hook that does not end is ended in its task, once its time is up or on an interrupt, and
  // counts as a hook that failed; helper's form on another node (here run on this one) too.
  const std::string db_container =
      testing_support::must_run({"docker", "inspect", "--format", "{{.Status.ContainerStatus.ContainerID}}",
                                 db_task.substr(0, db_task.find('\n'))})
          .out.substr(0, 64);
  // Looks for the hook's process among those of the database container. The pattern wants the end
  // of the line after "sleep 1000", since the service's own "sleep 100000" begins with the same
  // characters and would match for as long as the container runs.
  const auto hook_left = [&] {
    const auto top = ostrell::run_process({"docker", "top", db_container}).out;
    return std::regex_search(top, std::regex("sleep 1000\\s*(\n|$)"));
  };
  // `--label-add` changes the labels of the service and not those of its containers, so the task
  // goes on with the same container and the id read above stays valid.
  testing_support::must_run({"docker", "service", "update", "-d", "--label-add", "ostrell.backup.pre=sleep 1000",
                             "--label-add", "ostrell.hook.timeout=2", stack.name() + "_db"});
  const auto hung = ostrell({"backup", "--stack", stack.name()});
  EXPECT_EQ(hung.status, 1);
  EXPECT_NE(hung.err.find("The ostrell.backup.pre hook of service '" + stack.name() +
                          "_db' did not end within 2 s (ostrell.hook.timeout); it was ended in its task."),
            std::string::npos)
      << hung.out << hung.err;
  EXPECT_EQ(hung.out.find("Stopping services in the stack"), std::string::npos) << hung.out;
  EXPECT_FALSE(hook_left()) << "the hook was ended in its task";
  const auto there = ostrell::run_process(ostrell::archive::render(ostrell::host::hook_command(
      testing_support::helper_image(), "/var/run/docker.sock", db_container, "test", 2, "sleep 1000")));
  // The helper reports a hook that ran out of time by status 124 together with a fixed text. Both
  // are checked, since a hook could end with 124 by its own doing.
  EXPECT_EQ(there.status, 124) << there.err;
  EXPECT_NE(there.err.find(ostrell::host::HOOK_TIME_UP), std::string::npos) << there.err;
  EXPECT_FALSE(hook_left()) << "the hook was ended in its task by the helper";
  // Without the two-second limit the hook goes on sleeping. Otherwise it could be ended by its own
  // timeout before the interrupt arrives, and the check would prove nothing about the signal.
  testing_support::must_run({"docker", "service", "update", "-d", "--label-rm", "ostrell.hook.timeout",
                             stack.name() + "_db"});
  {
    testing_support::TempDir lock;
    // Sets by hand what run_ostrell would, because the program has to run in the background here
    // so that it can be sent a signal. A variable added to the defaults there may be needed here
    // as well.
    EnvOverride run_env(EnvOverride::Values{{"VAULT_ADDR", server.address()},
                                            {"VAULT_TOKEN", "good-token"},
                                            {"OSTRELL_BACKUP_DIR", root.path().string()},
                                            {"OSTRELL_HELPER_IMAGE", image},
                                            {"OSTRELL_LOCK_FILE", (lock.path() / "lock").string()},
                                            {"VAULT_CACERT", std::nullopt},
                                            {"VAULT_SKIP_VERIFY", std::nullopt},
                                            {"VAULT_CAPATH", std::nullopt}});
    testing_support::Background interrupted({OSTRELL_BINARY, "backup", "--stack", stack.name()},
                                            (lock.path() / "err").string());
    ASSERT_TRUE(interrupted.wait_for_line("runs its ostrell.backup.pre hook: sleep 1000", 60s)) << interrupted.output();
    // The line waited for above announces the hook, but its process may appear a little later. The
    // loop looks up to 100 times, 100 ms apart, which makes about ten seconds, and the ASSERT
    // after it stops the test if the hook was never seen.
    for (int wait = 0; wait < 100 && !hook_left(); ++wait) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(hook_left());
    interrupted.signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, the usual exit status for a program ended by that
    // signal. The program must still have taken the time to end the hook inside the container.
    EXPECT_EQ(interrupted.wait(60s), 130) << interrupted.output();
    EXPECT_FALSE(hook_left()) << "the hook was ended in its task after the interrupt";
  }
  EXPECT_EQ(task_of("app"), app_now) << "nothing was stopped";

  // A label it does not know is an ERROR naming the service and the label.
  testing_support::must_run({"docker", "service", "update", "-d", "--label-rm", "ostrell.backup.pre", "--label-add",
                             "ostrell.stopp=false", stack.name() + "_app"});
  // The hook was removed together with adding the unknown label, so nothing else can refuse this
  // backup. The label sits on the app while the message has to name both, the service and the
  // label.
  const auto unknown = ostrell({"backup", "--stack", stack.name()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE((unknown.out + unknown.err).find("service '" + stack.name() + "_app' has the label ostrell.stopp"),
            std::string::npos)
      << unknown.out << unknown.err;
  EXPECT_EQ(task_of("app"), app_now);

  // After a restore, the restored service runs its hook once it runs again.
  testing_support::must_run({"docker", "service", "update", "-d", "--label-rm", "ostrell.stopp", "--label-add",
                             "ostrell.restore.post=echo loaded >/data/loaded", stack.name() + "_app"});
  // The hook is a label of the app and writes into the app's volume. The file is not part of the
  // archive, so its presence after the restore shows that the hook ran once the data was back.
  const auto restored = ostrell({"restore", "--stack", stack.name(), "--yes"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(std::filesystem::exists("/var/lib/docker/volumes/" + stack.name() + "_appdata/_data/loaded"))
      << restored.out << restored.err;
}

// `text` as a stack file holds it: every '$' doubled (the stack file's own variables).
std::string compose_escaped(const std::string& text)
{
  std::string escaped;
  for (const char c : text) {
    // "echo $i" becomes "echo $$i", which `docker stack deploy` turns back into "echo $i" instead
    // of putting in a variable of its own. Both branches are made std::string so that the
    // conditional has one type.
    escaped += c == '$' ? std::string("$$") : std::string(1, c);
  }
  return escaped;
}

// A service that keeps writing while its volume is copied ahead of the stop (a log appended
// to, a block rewritten in place at the same size many times a second): the archive holds the
// volume as it was at the stop, each file whole, never a file torn by the running copy.
TEST(Commands, ACopyAheadHoldsTheVolumeAsItWasAtTheStop)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  testing_support::TempDir staging;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_STAGING_DIR", staging.path().string()}, {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  // On TERM the trap just sets a flag, so the round in progress is finished and both files are
  // complete when the service stops. Each round writes the block anew as "start N", 262144 zero
  // bytes and "end N", then appends "entry N" to the log. After a restart the log gets the line
  // "restarted", which marks where the stop was.
  const std::string writer =
      "trap 'stop=1' TERM; stop=; i=0; [ -f /data/app.log ] && echo restarted >>/data/app.log; "
      "while [ -z \"$stop\" ]; do i=$((i+1)); { echo \"start $i\"; head -c 262144 /dev/zero; echo \"end $i\"; } "
      ">/data/block.bin; echo \"entry $i\" >>/data/app.log; done";
  testing_support::Stack stack(testing_support::unique_name("ostrellahead"),
                               "version: \"3.8\"\nservices:\n  writer:\n    image: " + testing_support::helper_image() +
                                   "\n    command: [\"sh\", \"-c\", " + nlohmann::json(compose_escaped(writer)).dump() +
                                   "]\n    volumes:\n      - data:/data\nvolumes:\n  data:\n");
  stack.wait_converged();
  const std::filesystem::path data = "/var/lib/docker/volumes/" + stack.name() + "_data/_data";
  // Bulk beside it, so that the copy ahead takes a while.
  testing_support::must_run({"dd", "if=/dev/urandom", "of=" + (data / "bulk.bin").string(), "bs=1M", "count=150",
                             "status=none"});
  const auto backup = run_ostrell(env, "", {"backup", "--stack", stack.name()});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  // The phrase shows that the copy ahead took place. A backup that copied everything after the
  // stop would also hold whole files, and the checks below would then prove nothing.
  EXPECT_NE(backup.out.find("while the services still run"), std::string::npos) << backup.out;
  std::string archive;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / stack.name() / (stack.name() + "_data"))) {
    if (entry.path().string().ends_with(".tar.gz")) {
      archive = entry.path().string();
    }
  }
  ASSERT_FALSE(archive.empty());
  ASSERT_TRUE(std::filesystem::exists(data / "block.bin")) << "the writer writes";
  const std::string block = ostrell::run_process({"tar", "-xzOf", archive, "./block.bin"}).out;
  const std::string first = block.substr(0, block.find('\n') + 1); // "start N\n"
  ASSERT_TRUE(first.starts_with("start ")) << first;
  // Skips the six characters of "start " and keeps the number and the newline: "start 57\n" gives
  // "end 57\n". If the block were mixed from two rounds, the numbers at its two ends would differ.
  const std::string last = "end " + first.substr(6);
  // For round 57 this is 9 + 262144 + 7 = 262160 bytes. The size finds a block that was cut short;
  // the next check finds one whose end belongs to another round.
  EXPECT_EQ(block.size(), first.size() + 262144 + last.size()) << "the block is whole";
  EXPECT_TRUE(block.ends_with(last)) << "the block is of one write: " << first;
  const std::string log = ostrell::run_process({"tar", "-xzOf", archive, "./app.log"}).out;
  ASSERT_FALSE(log.empty());
  const auto lines = ostrell::split_lines(log);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line i, counted from 0, must read "entry i+1". A gap, a repeated line or a half-written last
    // entry in the archived log breaks the sequence.
    ASSERT_EQ(lines[i], "entry " + std::to_string(i + 1)) << "a log with every entry whole, in order";
  }
  // The state at the stop: the log of the volume goes on from there after the restart.
  stack.wait_converged();
  std::string now;
  // Waits up to about ten seconds for the restarted writer to add its mark, reading the whole file
  // again each time. The volume's own log is read here, not the archived one.
  for (int i = 0; i < 100 && now.find("restarted") == std::string::npos; ++i) {
    std::ifstream in(data / "app.log");
    now.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // "restarted\n" is ten characters long. The live log must begin with the complete archived log
  // followed directly by the mark: an entry between them would mean that the service had written
  // something after the state that was archived.
  EXPECT_EQ(now.substr(0, log.size() + 10), log + "restarted\n") << "the archive's log ends where the service stopped";
  EXPECT_TRUE(std::filesystem::is_empty(staging.path())) << "nothing of the copies is left";
}

// The notify command hears the status the program ends with (2 for a value the operator gave that cannot be used), and
// neither it nor the error shows the password of a connection string given as the remote.
TEST(Commands, TheNotifyTextGivesTheRealExitStatusAndNoCredential)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  testing_support::TempDir watch;
  const std::string notified = (watch.path() / "notified").string();
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()},
      {"OSTRELL_NOTIFY_COMMAND", "{ cat; env | grep '^OSTRELL_EXIT_STATUS='; } >'" + notified + "'"},
      {"OSTRELL_NOTIFY_ALWAYS", std::nullopt}, {"OSTRELL_NOTIFY_TIMEOUT", std::nullopt}};
  // The stack need not exist, as the remote is refused for its form before it is looked for. The
  // text contains a password, and the expected refusal shows host, user and password alike as
  // "***".
  const std::string remote = ":sftp,host=127.0.0.1,user=ops,pass=Xs3cr3t:backups";
  const auto run = run_ostrell(env, "", {"restore", "--stack", testing_support::unique_name("ostrellnot"),
                                         "--from-remote", remote, "--yes"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const std::string refusal = "remote ':sftp,host=***,user=***,pass=***:backups': an rclone connection string is not "
                              "taken here: configure the remote in rclone's configuration (rclone config, or "
                              "RCLONE_CONFIG_NAME_* variables) and give NAME:path";
  EXPECT_NE(run.err.find("ostrell: error: " + refusal), std::string::npos) << run.err;
  std::ifstream in(notified);
  const std::string word(std::istreambuf_iterator<char>(in), {});
  // The message on the command's input and the variable in its environment must both give 2, the
  // status the program itself ends with, and not a general 1 for a failure.
  EXPECT_NE(word.find(": failed (exit status 2)\n"), std::string::npos) << word;
  EXPECT_NE(word.find("error: " + refusal + "\n"), std::string::npos) << word;
  EXPECT_NE(word.find("OSTRELL_EXIT_STATUS=2\n"), std::string::npos) << word;
  EXPECT_EQ((run.out + run.err + word).find("Xs3cr3t"), std::string::npos) << run.out << run.err << word;
}

// A service that is not stopped (ostrell.stop=false) and rewrites a file in place while its
// volume is staged: the volume's backup fails as it does without staging (tar's "file changed as
// we read it"); no archive of it is named.
TEST(Commands, AStagedVolumeOfARunningServiceThatRewritesAFileFails)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  testing_support::TempDir staging;
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_STAGING_DIR", staging.path().string()}, {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  // Fills a file of 64 MiB under another name and renames it, so that `big` appears only when
  // complete. After that it overwrites one 64 KiB block at a time, at positions 0 to 1023: 1024 x
  // 64 KiB is the full size, and notrunc keeps it, so the file changes in place without growing.
  const std::string writer = "head -c 67108864 /dev/urandom >/data/big.new && mv /data/big.new /data/big && "
                             "i=0; while :; do i=$((i+1)); dd if=/dev/urandom of=/data/big bs=64k count=1 "
                             "seek=$((i % 1024)) conv=notrunc 2>/dev/null; done";
  testing_support::Stack stack(testing_support::unique_name("ostrelllive"),
                               "version: \"3.8\"\nservices:\n  writer:\n    image: " + testing_support::helper_image() +
                                   "\n    command: [\"sh\", \"-c\", " + nlohmann::json(compose_escaped(writer)).dump() +
                                   "]\n    init: true\n    stop_grace_period: 1s\n    volumes:\n      - data:/data\n"
                                   "    deploy:\n      labels:\n        ostrell.stop: \"false\"\nvolumes:\n  data:\n");
  stack.wait_converged();
  const std::filesystem::path data = "/var/lib/docker/volumes/" + stack.name() + "_data/_data";
  // The service counts as running while it is still filling the file. The loop waits up to about
  // 30 seconds for the rename, so that the backup meets the rewriting and not the preparation.
  for (int i = 0; i < 300 && !std::filesystem::exists(data / "big"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(data / "big")) << "the writer writes";
  const auto backup = run_ostrell(env, "", {"backup", "--stack", stack.name()});
  EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
  // The copy ahead must have begun, since the failure is meant to come from a volume that goes
  // through the staging folder.
  EXPECT_NE(backup.out.find("while the services still run"), std::string::npos) << backup.out;
  EXPECT_NE((backup.out + backup.err).find("files changed while they were read"), std::string::npos)
      << backup.out << backup.err;
  const auto folder = root.path() / stack.name() / (stack.name() + "_data");
  // The failed backup may or may not have made the volume's folder, and iterating over a missing
  // one would throw. If it exists, other files may lie in it, but none under the final name of an
  // archive.
  if (std::filesystem::exists(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tar.gz")) << entry.path();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(staging.path())) << "nothing of the copies is left";
}

// A backup with no downtime: a service that keeps running (ostrell.stop=false) dumps its data into its volume in its
// ostrell.backup.pre hook while it keeps rewriting a file in a folder its ostrell.backup.exclude leaves out. Directly
// and staged: exit 0, nothing stopped, the archive holds the dump and nothing of the folder; the plan names the folder
// and no line says the volume is copied while stopped. A restore brings the dump back and leaves the folder as it is.
TEST(Commands, ARunningServiceWithADumpHookAndALeftOutFolderIsBackedUpWithoutDowntime)
{
  VaultServer server(good_state);
  testing_support::TempDir root;
  testing_support::TempDir staging;
  // The marker is written once and the segment keeps being overwritten, both inside wal. The
  // marker later shows whether the folder's content was touched, and the segment makes sure that a
  // copy which read the folder would meet a changing file.
  const std::string writer = "mkdir -p /data/wal && echo keep >/data/wal/marker && i=0; while :; do i=$((i+1)); "
                             "dd if=/dev/urandom of=/data/wal/seg bs=64k count=1 seek=$((i % 64)) conv=notrunc "
                             "2>/dev/null; done";
  // The time in nanoseconds makes each dump different, so the restored text can be traced to the
  // backup it came from and not to the one before.
  const std::string dump = "echo dump-$(date +%s%N) >/data/dump.sql";
  testing_support::Stack stack(
      testing_support::unique_name("ostrelldump"),
      "version: \"3.8\"\nservices:\n  db:\n    image: " + testing_support::helper_image() + "\n    command: [\"sh\", "
          "\"-c\", " + nlohmann::json(compose_escaped(writer)).dump() + "]\n    init: true\n    stop_grace_period: 1s\n"
          "    volumes:\n      - data:/data\n    deploy:\n      labels:\n        ostrell.stop: \"false\"\n"
          "        ostrell.backup.pre: " + nlohmann::json(compose_escaped(dump)).dump() + "\n"
          "        ostrell.backup.exclude: \"wal\"\nvolumes:\n  data:\n");
  stack.wait_converged();
  const std::filesystem::path data = "/var/lib/docker/volumes/" + stack.name() + "_data/_data";
  for (int i = 0; i < 300 && !std::filesystem::exists(data / "wal/seg"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(data / "wal/seg")) << "the writer writes";
  // Lists the tasks without a filter, finished ones included. A stop and start in between would
  // add an entry, so an equal text means that the service was left running.
  const auto tasks = [&] { return testing_support::must_run({"docker", "service", "ps", "-q", stack.name() + "_db"}).out; };
  const std::string running = tasks();
  const auto folder = root.path() / stack.name() / (stack.name() + "_data");
  std::string newest;
  // The direct run comes first and the staged one second, on the same store. After the loop
  // `newest` holds the staged run's archive, which is also the one the restore below takes.
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "direct");
    auto env = std::map<std::string, std::optional<std::string>>{
        {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
        {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
    if (staged) {
      env["OSTRELL_STAGING_DIR"] = staging.path().string();
    }
    const auto backup = run_ostrell(env, "", {"backup", "--stack", stack.name()});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_NE(backup.out.find("left out (ostrell.backup.exclude): wal"), std::string::npos) << backup.out;
    EXPECT_NE(backup.out.find("services to stop: none"), std::string::npos) << backup.out;
    EXPECT_EQ((backup.out + backup.err).find("while the services are stopped"), std::string::npos)
        << backup.out << backup.err;
    EXPECT_EQ(tasks(), running) << "nothing was stopped";
    // Cleared for each pass and then raised to the largest path. The archives of this folder
    // differ only in the time in their names, written from year to second, so the largest text is
    // the latest one.
    newest.clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().string().ends_with(".tar.gz") && entry.path().string() > newest) {
        newest = entry.path().string();
      }
    }
    ASSERT_FALSE(newest.empty());
    const std::string listing = testing_support::must_run({"tar", "-tzf", newest}).out;
    EXPECT_NE(listing.find("./dump.sql\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("wal"), std::string::npos) << listing;
    if (staged) {
      EXPECT_NE(backup.out.find("while the services still run"), std::string::npos) << backup.out;
      // "copied whole" would mean that the copy ahead was not good enough and had to be done
      // again. The segment changes all the while, but since it lies in the left-out folder it must
      // not count as a change of the volume.
      EXPECT_EQ(backup.out.find("copied whole"), std::string::npos) << "the proof counts no left-out change\n"
                                                                       << backup.out;
      EXPECT_TRUE(std::filesystem::is_empty(staging.path())) << "nothing of the copies is left";
    }
  }
  const std::string dumped = testing_support::must_run({"sh", "-c", "tar -xzOf \"$1\" ./dump.sql", "x", newest}).out;
  ASSERT_NE(dumped.find("dump-"), std::string::npos);
  // Both files are changed after the backup, and the restore has to treat them differently:
  // dump.sql goes back to the archived text, while the marker in the left-out folder keeps this
  // new one.
  testing_support::write_file(data / "dump.sql", "changed since\n");
  testing_support::write_file(data / "wal/marker", "kept as it is\n");
  struct stat seg{};
  ::lstat((data / "wal/seg").c_str(), &seg);
  const std::map<std::string, std::optional<std::string>> env{
      {"VAULT_ADDR", server.address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
      {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}};
  const auto restore = run_ostrell(env, "", {"restore", "--stack", stack.name(), "--yes"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("left as they are (the backup left them out): wal"), std::string::npos) << restore.out;
  std::ifstream in(data / "dump.sql");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), dumped);
  std::ifstream marker(data / "wal/marker");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "kept as it is\n");
  struct stat now{};
  ::lstat((data / "wal/seg").c_str(), &now);
  // The writer goes on changing the segment, so its content cannot be compared. An equal inode
  // number shows that it is still the same file and that the restore did not remove and recreate
  // it.
  EXPECT_EQ(now.st_ino, seg.st_ino) << "the same file, left in place";
}
