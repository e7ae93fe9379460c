// The settings file and the Vault token file: their text, their owner and mode, and the environment over them.
#include "settings.hpp"
#include "settings_file.hpp"
#include "startup.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace ostrell;
namespace fs = std::filesystem;

namespace {

// The error `action` throws, or "" when it throws none.
template <typename Action>
std::string refusal(Action action)
{
  // Only Error is caught, so an exception of some other type leaves this helper and fails the test
  // by itself. An empty result therefore means that the action ran to its end, and callers compare
  // it with "" to prove acceptance.
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// A file `name` in `dir` holding `text`, with `mode` and owner `uid`.
std::string file(const fs::path& dir, const std::string& name, const std::string& text, mode_t mode, uid_t uid = 0)
{
  // The text is written first, then mode and owner are put on the finished file. An explicit chmod
  // gives the exact bits of the row, where a mode asked for at creation would be cut by the umask.
  // Since the owner defaults to 0, a caller that names no uid gets a file of root's, and handing
  // files to root or to uid 65534 takes root's rights.
  const fs::path path = dir / name;
  testing_support::write_file(path, text);
  // EXPECT and not ASSERT, because an ASSERT returns from the function without a value and this
  // one returns a string.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  return path.string();
}

} // namespace

TEST(SettingsFile, TextToSettingsOrTheLineThatIsRefused)
{
  // The text is handed over directly, so what the path adds to these checks is the start of each
  // refusal.
  const std::string path = "/etc/ostrell/ostrell.conf";
  // Rows that are taken leave out the last field and get "" from its default. Refused rows give {}
  // for the values, which is a placeholder and is not compared.
  struct {
    const char* text;
    Environment values;     // what the file sets, when it is taken
    const char* error = ""; // else the refusal after "the settings file PATH, line N: "
  } cases[] = {
    {"", {}},
    {"# only a comment\n\n   \n\t# and another\n", {}},
    {"VAULT_ADDR=https://vault.internal:8200\n", {{"VAULT_ADDR", "https://vault.internal:8200"}}},
    {"  OSTRELL_BACKUP_DIR  =  /srv/backups  \r\n", {{"OSTRELL_BACKUP_DIR", "/srv/backups"}}},
    {"OSTRELL_NOTIFY_COMMAND=mail -s 'ostrell failed' ops@example.org",
     {{"OSTRELL_NOTIFY_COMMAND", "mail -s 'ostrell failed' ops@example.org"}}},
    {"OSTRELL_NOTIFY_COMMAND=\"logger -t ostrell\"\n", {{"OSTRELL_NOTIFY_COMMAND", "logger -t ostrell"}}},
    {"OSTRELL_HELPER_IMAGE='  reg/helper:latest '\n", {{"OSTRELL_HELPER_IMAGE", "  reg/helper:latest "}}},
    {"OSTRELL_HELPER_IMAGE='mixed\"\n", {{"OSTRELL_HELPER_IMAGE", "'mixed\""}}},
    {"OSTRELL_HELPER_IMAGE=\"\"\n", {{"OSTRELL_HELPER_IMAGE", ""}}},
    {"OSTRELL_REMOTES=a=b:c\n", {{"OSTRELL_REMOTES", "a=b:c"}}},
    {"OSTRELL_BACKUP_DIR=$HOME/backups\n", {{"OSTRELL_BACKUP_DIR", "$HOME/backups"}}},
    {"OSTRELL_STAGING_DIR=\n", {{"OSTRELL_STAGING_DIR", ""}}},
    {"VAULT_TOKEN_FILE=/etc/ostrell/vault-token\nVAULT_ADDR=http://v:8200\n",
     {{"VAULT_TOKEN_FILE", "/etc/ostrell/vault-token"}, {"VAULT_ADDR", "http://v:8200"}}},
    {"# a\nhvs.s3cr3t-t0ken\n", {}, "line 2: not a NAME=value line (the line is not shown: it may hold a secret)"},
    {"=value\n", {}, "line 1: no name before the '='"},
    {"OSTRELL_BACKUPDIR=/srv\n", {}, "line 1: 'OSTRELL_BACKUPDIR' is not a setting ostrell reads (see the ENVIRONMENT of man ostrell)"},
    {"export VAULT_ADDR=http://v:8200\n", {}, "line 1: 'export VAULT_ADDR' is not a setting ostrell reads (see the ENVIRONMENT of man ostrell)"},
    {"VAULT_ADDR=http://a:8200\n\nVAULT_ADDR=http://b:8200\n", {},
     "line 3: VAULT_ADDR is set a second time (first on line 1)"},
    {"VAULT_TOKEN=hvs.s3cr3t-t0ken\n", {},
     "line 1: VAULT_TOKEN is never taken from the settings file: put the token in a file only root reads (mode 0600) "
     "and name that file with VAULT_TOKEN_FILE"},
    {"OSTRELL_CONFIG=/etc/other.conf\n", {}, "line 1: OSTRELL_CONFIG is read from the environment only"},
    {"OSTRELL_HELPER_IMAGE=a\x1b[2Jb\n", {}, "line 1: it holds a control character"},
  };
  for (const auto& c : cases) {
    // The comparison sits inside the action: when the parser throws, it is never reached and the
    // message alone counts. When the parser returns, the values are compared and the error stays
    // "".
    const std::string error = refusal([&] { EXPECT_EQ(parse_settings_file(c.text, path), c.values) << c.text; });
    // The first character tells the two kinds of row apart, since it is the terminating zero for
    // an empty text.
    if (*c.error) {
      EXPECT_EQ(error, "the settings file " + path + ", " + c.error) << c.text;
    } else {
      EXPECT_EQ(error, "") << c.text;
    }
    // Runs for taken rows too, where the error is empty. It matters for the two rows that hold a
    // token, one on a line without '=' and one behind VAULT_TOKEN: a message that quoted the line
    // would put the secret into logs.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << "a value is never shown: " << error;
  }
}

TEST(SettingsFile, RootsAloneToWriteNeverThroughALink)
{
  testing_support::TempDir dir;
  // All five files hold the same valid text, so a refusal below can come only from the owner, the
  // mode or the kind of file.
  const std::string text = "OSTRELL_BACKUP_DIR=/srv/backups\n";
  // Readable by everybody is accepted here, because this text sets nothing that may hold a
  // credential. What counts is who may write.
  const std::string good = file(dir.path(), "good.conf", text, 0644);
  const std::string own = file(dir.path(), "own.conf", text, 0600);
  // The group's write bit alone is wrong here (0664), and in the next file the others' write bit
  // alone (0646), so each bit is tested without the other.
  const std::string group = file(dir.path(), "group.conf", text, 0664);
  const std::string others = file(dir.path(), "others.conf", text, 0646);
  // The mode is the one of the good file, which leaves the foreign owner as the sole reason to
  // refuse.
  const std::string theirs = file(dir.path(), "theirs.conf", text, 0644, 65534);
  // The target is the file that is accepted under its own name, so only the link itself can be the
  // reason for the refusal.
  fs::create_symlink(good, dir.path() / "link.conf");
  fs::create_directory(dir.path() / "folder.conf");
  // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer and hang
  // the test, so the reader has to find out the kind of file without waiting.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.conf").c_str(), 0600), 0);
  const std::string link = (dir.path() / "link.conf").string();
  const std::string folder = (dir.path() / "folder.conf").string();
  const std::string fifo = (dir.path() / "fifo.conf").string();
  const std::string missing = (dir.path() / "missing.conf").string();

  EXPECT_EQ(read_settings_file(good), (Environment{{"OSTRELL_BACKUP_DIR", "/srv/backups"}}));
  EXPECT_EQ(read_settings_file(own).size(), 1u);
  struct {
    std::string path, error;
  } cases[] = {
    {group, "the settings file " + group + " can be written by its group or others (mode 0664): chmod go-w " + group},
    {others, "the settings file " + others + " can be written by its group or others (mode 0646): chmod go-w " + others},
    {theirs, "the settings file " + theirs + " belongs to uid 65534, not root: chown root " + theirs},
    {link, "the settings file " + link + " is a symbolic link, which is never followed there: name the file itself"},
    {folder, "the settings file " + folder + " is not a regular file"},
    {fifo, "the settings file " + fifo + " is not a regular file"},
    {missing, "the settings file " + missing + " could not be opened: No such file or directory"},
  };
  // Each message names the path in full, and those about mode or owner end with the command that
  // mends it, so the texts are compared whole and not by a fragment.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { read_settings_file(c.path); }), c.error);
  }
}

TEST(SettingsFile, TheEnvironmentWinsVariableByVariable)
{
  testing_support::TempDir dir;
  // Each value meets a different case below: the folder and the Vault address come through from
  // the file, the image loses to the environment, and "sometimes" is a value that settings cannot
  // use unless something overrides it.
  const std::string conf = file(dir.path(), "ostrell.conf",
                                "OSTRELL_BACKUP_DIR=/srv/from-file\nOSTRELL_HELPER_IMAGE=reg/file:1\n"
                                "VAULT_ADDR=http://file:8200\nOSTRELL_RESTORE_AHEAD=sometimes\n",
                                0600);
  // A is only in the file, B is in both and takes the environment's value, and C is kept although
  // empty, because the file has nothing to put in its place.
  EXPECT_EQ(merge_settings({{"A", "file"}, {"B", "file"}}, {{"B", "env"}, {"C", ""}}),
            (Environment{{"A", "file"}, {"B", "env"}, {"C", ""}}));
  EXPECT_EQ(config_path({}), DEFAULT_CONFIG_FILE);
  // An empty OSTRELL_CONFIG counts as unset and leads to the default path, not to a file with an
  // empty name.
  EXPECT_EQ(config_path({{"OSTRELL_CONFIG", ""}}), DEFAULT_CONFIG_FILE);
  EXPECT_EQ(config_path({{"OSTRELL_CONFIG", conf}}), conf);
  // The host that runs the test may have a real settings file, and then the result would depend on
  // its content. symlink_status does not follow links, so even a dangling link at that path skips
  // the check.
  if (!fs::exists(fs::symlink_status(DEFAULT_CONFIG_FILE))) {
    EXPECT_EQ(settings_file_of({}), Environment{}) << "no file where the default one is missing";
  }

  // The variables expected from the file are removed with nullopt, so a value the test runner
  // happens to have cannot stand in for the file's.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{{"OSTRELL_CONFIG", conf},
                                    {"OSTRELL_BACKUP_DIR", std::nullopt},
                                    {"OSTRELL_HELPER_IMAGE", "reg/env:2"},
                                    {"VAULT_ADDR", std::nullopt},
                                    {"OSTRELL_RESTORE_AHEAD", "off"}});
  const Settings settings = settings_from_environment();
  // The file says /srv/from-file; the slash at the end is added when the settings are made, not by
  // the parser.
  EXPECT_EQ(settings.backup_dir, "/srv/from-file/");
  EXPECT_EQ(settings.VAULT_ADDR, "http://file:8200");
  EXPECT_EQ(settings.HELPER_IMAGE, "reg/env:2") << "the environment wins";
  // The merge comes before the values are checked. Checking the file's values first would refuse
  // "sometimes" although the environment's "off" replaces it.
  EXPECT_FALSE(settings.restore_ahead) << "the environment's value, not the file's unusable one";
  {
    // A value of the file that is refused names the file.
    testing_support::EnvOverride unset(testing_support::EnvOverride::Values{{"OSTRELL_RESTORE_AHEAD", std::nullopt}});
    // With the variable gone from the environment, the file's "sometimes" is what remains. The
    // usual message gets the file's path at its end, so the operator knows where to look.
    EXPECT_EQ(refusal([] { settings_from_environment(); }),
              "OSTRELL_RESTORE_AHEAD must be on or off, got 'sometimes' (set in the settings file " + conf + ")");
  }
  {
    // A missing default file means no settings, but a file that was asked for by name and is
    // missing is an error. Otherwise a mistyped path would quietly run with defaults.
    testing_support::EnvOverride unset(testing_support::EnvOverride::Values{{"OSTRELL_CONFIG", (dir.path() / "none.conf").string()}});
    EXPECT_EQ(refusal([] { settings_from_environment(); }),
              "the settings file " + (dir.path() / "none.conf").string() +
                  " could not be opened: No such file or directory")
        << "a file OSTRELL_CONFIG names must be there";
  }
  {
    testing_support::EnvOverride relative(testing_support::EnvOverride::Values{{"OSTRELL_CONFIG", "ostrell.conf"}});
    // The path is refused for its form, with the wording of the other path settings, and not as a
    // file that could not be opened.
    EXPECT_EQ(refusal([] { settings_from_environment(); }),
              "OSTRELL_CONFIG must be an absolute path without ':', got 'ostrell.conf'");
  }
}

TEST(SettingsFile, TheTokenFileIsRootsAloneAndHoldsTheTokenAlone)
{
  testing_support::TempDir dir;
  // An empty token and no token differ: the empty file and the one with a lone newline are read
  // without error and give "", while nullopt marks a row that must be refused.
  struct {
    const char* text;
    mode_t mode;
    uid_t uid;
    std::optional<std::string> token; // nothing: refused with `error` after "VAULT_TOKEN_FILE PATH "
    const char* error = "";
  } cases[] = {
    {"hvs.Q9secretx\n", 0600, 0, "hvs.Q9secretx"},
    {"hvs.Q9secretx  \r\n\n", 0400, 0, "hvs.Q9secretx"},
    {"", 0600, 0, ""},
    {"\n", 0600, 0, ""},
    {"hvs.Q9secretx\n", 0640, 0, std::nullopt, "can be read or written by its group or others (mode 0640): chmod 600 "},
    {"hvs.Q9secretx\n", 0604, 0, std::nullopt, "can be read or written by its group or others (mode 0604): chmod 600 "},
    {"hvs.Q9secretx\n", 0600, 65534, std::nullopt, "belongs to uid 65534, not root: chown root "},
    {"hvs.Q9secretx\nsecond\n", 0600, 0, std::nullopt, "holds more than one line; it must hold the token alone"},
    {"hvs.Q9\x01" "secretx\n", 0600, 0, std::nullopt, "holds a control character; it must hold the token alone"},
  };
  // Counted up before use, so the first row becomes token1. The link further down points at that
  // name and relies on the first row being one that is accepted.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = file(dir.path(), "token" + std::to_string(++n), c.text, c.mode, c.uid);
    std::string token;
    // The token is assigned through the captured reference. If the reader throws, it stays empty
    // and only the message is looked at.
    const std::string error = refusal([&] { token = read_token_file(path); });
    if (c.token) {
      EXPECT_EQ(error, "") << path;
      EXPECT_EQ(token, *c.token) << path;
      continue;
    }
    // Only the beginning is compared, because the chmod and chown messages go on with the path,
    // which is made in this loop and cannot stand in the table. For mode 0640 the expected text
    // stops after "chmod 600 ".
    const std::string expected = "VAULT_TOKEN_FILE " + path + " " + c.error;
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    // The rows with a second line or a control character matter most here, as they are refused for
    // what the file contains.
    EXPECT_EQ(error.find("secretx"), std::string::npos) << "the token is never shown: " << error;
  }
  fs::create_symlink(dir.path() / "token1", dir.path() / "link");
  // If the link were followed, the refusal would be "", the search would find nothing and this
  // check would fail.
  EXPECT_NE(refusal([&] { read_token_file((dir.path() / "link").string()); }).find("is a symbolic link"),
            std::string::npos);

  // Named in the file or the environment, it is only checked to be a path here: start-up reads it.
  EXPECT_EQ(settings_from({{"VAULT_TOKEN_FILE", "/etc/ostrell/token"}}).vault_token_file, "/etc/ostrell/token");
  // A relative path is refused while the settings are made, so no attempt to read the file is
  // needed to find the mistake.
  EXPECT_EQ(refusal([] { settings_from({{"VAULT_TOKEN_FILE", "token"}}); }),
            "VAULT_TOKEN_FILE must be an absolute path without ':', got 'token'");
}

TEST(SettingsFile, AnEmptyValueInTheEnvironmentNeverTurnsOffWhatTheFileSets)
{
  // The rows cover an empty value against a set one, a real value against a set one, and an empty
  // value with nothing behind it. Only the first kind gives way to the file.
  const struct {
    Environment file, environment, merged;
  } cases[] = {
      {{{"OSTRELL_AGE_RECIPIENTS_FILE", "/etc/ostrell/recipients"}},
       {{"OSTRELL_AGE_RECIPIENTS_FILE", ""}},
       {{"OSTRELL_AGE_RECIPIENTS_FILE", "/etc/ostrell/recipients"}}},
      {{{"OSTRELL_REMOTES", "nas:x"}}, {{"OSTRELL_REMOTES", ""}}, {{"OSTRELL_REMOTES", "nas:x"}}},
      {{{"OSTRELL_REMOTES", "nas:x"}}, {{"OSTRELL_REMOTES", "box:y"}}, {{"OSTRELL_REMOTES", "box:y"}}},
      {{}, {{"VAULT_TOKEN", ""}}, {{"VAULT_TOKEN", ""}}}, // empty where the file sets nothing: as it was
      {{{"RCLONE_CONFIG", "/etc/ostrell/rclone.conf"}}, {{"RCLONE_CONFIG", ""}},
       {{"RCLONE_CONFIG", "/etc/ostrell/rclone.conf"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_settings(c.file, c.environment), c.merged);
  }

  // The case as an operator meets it: the file encrypts, the environment's empty variable leaves it so.
  testing_support::TempDir dir;
  const std::string key = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
  // Mode 0644 is enough for recipients: they are public keys, which can encrypt but not decrypt.
  const std::string recipients = file(dir.path(), "recipients", key + "\n", 0644);
  const std::string conf = file(dir.path(), "ostrell.conf", "OSTRELL_AGE_RECIPIENTS_FILE=" + recipients + "\n", 0600);
  // Both variables are set but empty. The file sets only the first, so the second stays "" after
  // the merge and has to count as unset; counted as set, it would clash with the recipients file,
  // since giving both is refused.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{
      {"OSTRELL_CONFIG", conf}, {"OSTRELL_AGE_RECIPIENTS_FILE", ""}, {"OSTRELL_AGE_RECIPIENTS", ""}});
  EXPECT_EQ(settings_from_environment().age_recipients, std::vector<std::string>{key});
}

TEST(SettingsFile, FoldersThatOthersMayChangeAreRefused)
{
  testing_support::TempDir dir;
  // Mode and owner are set after the folder is made, as the umask would otherwise take away the
  // write bits these cases need. A nested name needs its parent made first with a mode of its own.
  const auto folder = [&](const std::string& name, mode_t mode, uid_t uid = 0) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    return path;
  };
  folder("safe", 0755);
  // With the sticky bit, users cannot rename or delete files that belong to others, so a folder
  // that all may write to, such as /tmp, is still accepted.
  folder("sticky", 01777);
  folder("open", 0777);
  folder("group", 0775);
  folder("theirs", 0755, 1000);
  folder("open-above", 0777);
  // The inner folder is closed to others, but whoever may write to the one above can rename it and
  // put another in its place. The check therefore has to look at parents as well, and the refusal
  // names the parent.
  folder("open-above/below", 0700);
  // A link to a folder is followed, unlike a link to the file itself. What is judged and named in
  // the message is the real folder "open", not the link.
  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  const struct {
    std::string folder;
    std::string refusal; // "" where it is taken
  } cases[] = {
      {"safe", ""},
      {"sticky", ""},
      {"open", "the folder " + (dir.path() / "open").string() + " can be written by others (mode 0777): chmod go-w " +
                   (dir.path() / "open").string()},
      {"group", "the folder " + (dir.path() / "group").string() +
                    " can be written by its group (mode 0775): chmod go-w " + (dir.path() / "group").string()},
      {"theirs", "the folder " + (dir.path() / "theirs").string() + " belongs to uid 1000, not root: chown root " +
                     (dir.path() / "theirs").string()},
      {"open-above/below", "the folder " + (dir.path() / "open-above").string() +
                               " can be written by others (mode 0777): chmod go-w " +
                               (dir.path() / "open-above").string()},
      {"link", "the folder " + (dir.path() / "open").string() + " can be written by others (mode 0777): chmod go-w " +
                   (dir.path() / "open").string()},
  };
  for (const auto& c : cases) {
    const fs::path where = dir.path() / c.folder;
    // The three files have an owner and a mode that pass, so only the folder can be at fault. In
    // the row "link" they land in "open" and overwrite those of the earlier row, with the same
    // content.
    const std::string conf = file(where, "ostrell.conf", "OSTRELL_BACKUP_DIR=/srv/backups\n", 0644);
    const std::string token = file(where, "token", "hvs.Q9secretx\n", 0600);
    const std::string identity = file(where, "identity", "AGE-SECRET-KEY-1ABC\n", 0600);
    // A taken row expects no error at all. A refused one joins the reader's own way of naming the
    // file to one shared ending, which holds the three readers to the same folder rule.
    const auto expected = [&](const std::string& what) {
      return c.refusal.empty() ? "" : what + " is in a folder others may change: " + c.refusal;
    };
    EXPECT_EQ(refusal([&] { read_settings_file(conf); }), expected("the settings file " + conf)) << c.folder;
    EXPECT_EQ(refusal([&] { read_token_file(token); }), expected("VAULT_TOKEN_FILE " + token)) << c.folder;
    EXPECT_EQ(refusal([&] { read_identity_file(identity); }), expected("OSTRELL_AGE_IDENTITY_FILE " + identity))
        << c.folder;
  }
}

TEST(SettingsFile, RclonesVariablesAreTakenAndHandedToRclone)
{
  const std::string path = "/etc/ostrell/ostrell.conf";
  EXPECT_EQ(parse_settings_file("RCLONE_CONFIG=/etc/ostrell/rclone.conf\nRCLONE_RETRIES=1\n", path),
            (Environment{{"RCLONE_CONFIG", "/etc/ostrell/rclone.conf"}, {"RCLONE_RETRIES", "1"}}));
  // The RCLONE_ prefix alone does not make a name valid: lower-case letters after it are refused,
  // and so is the bare prefix below. An accepted name is passed on without being in ostrell's own
  // list.
  EXPECT_EQ(refusal([&] { parse_settings_file("RCLONE_config=/x\n", path); }),
            "the settings file " + path +
                ", line 1: 'RCLONE_config' is not a setting ostrell reads (see the ENVIRONMENT of man ostrell)");
  EXPECT_EQ(refusal([&] { parse_settings_file("RCLONE_=/x\n", path); }),
            "the settings file " + path +
                ", line 1: 'RCLONE_' is not a setting ostrell reads (see the ENVIRONMENT of man ostrell)");

  // One that may hold a credential only in a file root alone reads.
  testing_support::TempDir dir;
  // Same text in both files; only the mode differs, so the pair shows that the read bits decide.
  const std::string open = file(dir.path(), "open.conf", "RCLONE_CONFIG_PASS=Xs3cr3t\n", 0644);
  const std::string closed = file(dir.path(), "closed.conf", "RCLONE_CONFIG_PASS=Xs3cr3t\n", 0600);
  // The message names the variable and leaves out its value, which may be the credential itself.
  EXPECT_EQ(refusal([&] { read_settings_file(open); }),
            "the settings file " + open +
                " sets RCLONE_CONFIG_PASS, which may hold a credential, and can be read by its group or others (mode "
                "0644): chmod 600 " + open);
  EXPECT_EQ(read_settings_file(closed), (Environment{{"RCLONE_CONFIG_PASS", "Xs3cr3t"}}));
  // RCLONE_CONFIG holds just a path, so the stricter reading rule does not apply and 0644 passes.
  // The rule depends on which names the file sets.
  const std::string plain = file(dir.path(), "plain.conf", "RCLONE_CONFIG=/etc/ostrell/rclone.conf\n", 0644);
  EXPECT_EQ(read_settings_file(plain).size(), 1u);

  // Every remote, of the settings or of the operator's own, gets them; the environment's own value wins.
  const Settings settings =
      settings_from({{"RCLONE_CONFIG", "/etc/ostrell/rclone.conf"}, {"OSTRELL_REMOTES", "nas:x,box:y"}});
  // The form is NAME=value in one string, as in a process environment.
  const std::vector<std::string> handed{"RCLONE_CONFIG=/etc/ostrell/rclone.conf"};
  EXPECT_EQ(settings.rclone_environment, handed);
  // ASSERT stops the test here if a remote is missing, since indexing past the end of the vector
  // below would be undefined behaviour.
  ASSERT_EQ(settings.remotes.size(), 2u);
  EXPECT_EQ(settings.remotes[0].environment, handed);
  EXPECT_EQ(settings.remotes[1].environment, handed);
  // The file and the environment both set RCLONE_CONFIG, to different paths. One entry is expected
  // in the result, so the file's value must be replaced and not handed over beside the other.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{
      {"OSTRELL_CONFIG", plain}, {"RCLONE_CONFIG", "/root/.config/rclone/rclone.conf"}});
  EXPECT_EQ(settings_from_environment().rclone_environment,
            std::vector<std::string>{"RCLONE_CONFIG=/root/.config/rclone/rclone.conf"});
}
