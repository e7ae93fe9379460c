// Settings from the environment table.
#include "settings.hpp"
#include "startup.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>
#include <iterator>
#include <optional>
#include <string>

using namespace ostrell;

TEST(Settings, BackupDirMustBeAbsoluteAndEndsInSlash)
{
  // Both spellings give the same text, so normalizing a folder twice changes nothing and code that
  // appends a name to it needs no separator.
  EXPECT_EQ(normalize_backup_dir("/srv/backups"), "/srv/backups/");
  EXPECT_EQ(normalize_backup_dir("/srv/backups/"), "/srv/backups/");
  EXPECT_THROW(normalize_backup_dir("backups"), Error);
  // Empty is refused here and not turned into "/", which adding a slash to it would give.
  EXPECT_THROW(normalize_backup_dir(""), Error);
}

TEST(Settings, FromTheEnvironmentTable)
{
  // An empty table stands for an environment with nothing set. The table is the argument, so these
  // defaults do not depend on the variables of the test runner.
  const Settings defaults = settings_from({});
  EXPECT_EQ(defaults.VAULT_ADDR, DEFAULT_VAULT_ADDR);
  EXPECT_EQ(defaults.VAULT_TOKEN, std::nullopt) << "unset: the prompt asks";
  EXPECT_EQ(defaults.HELPER_IMAGE, DEFAULT_HELPER_IMAGE);
  EXPECT_EQ(defaults.backup_dir, DEFAULT_BACKUP_DIR);
  EXPECT_EQ(defaults.engine.docker_host, "");
  // Without HOME in the table the certificate folder falls back to root's. With HOME it becomes a
  // folder below that, and DOCKER_CERT_PATH beats both, as the checks further down show.
  EXPECT_EQ(defaults.engine.cert_path, "/root/.docker");
  EXPECT_FALSE(defaults.vault.skip_verify);
  EXPECT_FALSE(defaults.terminal.no_color);

  // One table with many variables at once. Empty values mean different things in it: the token
  // keeps "", while the image goes back to its default.
  const Settings set = settings_from({{"VAULT_TOKEN", ""},
                                      {"VAULT_SKIP_VERIFY", "True"},
                                      {"VAULT_CACERT", "/ca.pem"},
                                      {"VAULT_NAMESPACE", "team-a"},
                                      {"OSTRELL_BACKUP_DIR", "/srv/b"},
                                      {"OSTRELL_HELPER_IMAGE", ""},
                                      {"DOCKER_HOST", "tcp://10.0.0.5"},
                                      {"DOCKER_API_VERSION", "1.41"},
                                      {"HOME", "/home/op"},
                                      {"NO_COLOR", "1"},
                                      {"TERM", "dumb"}});
  EXPECT_EQ(set.VAULT_TOKEN, "") << "set but empty is used as is";
  EXPECT_TRUE(set.vault.skip_verify);
  EXPECT_EQ(set.vault.ca_file, "/ca.pem");
  EXPECT_EQ(set.vault.ns, "team-a");
  // The value was /srv/b; the setting goes through the same normalizing as above.
  EXPECT_EQ(set.backup_dir, "/srv/b/");
  EXPECT_EQ(set.HELPER_IMAGE, DEFAULT_HELPER_IMAGE) << "empty counts as unset";
  EXPECT_EQ(set.engine.docker_host, "tcp://10.0.0.5");
  EXPECT_EQ(set.engine.api_version, "1.41");
  EXPECT_EQ(set.engine.cert_path, "/home/op/.docker");
  EXPECT_EQ(settings_from({{"DOCKER_CERT_PATH", "/certs"}, {"HOME", "/home/op"}}).engine.cert_path, "/certs");
  EXPECT_TRUE(set.terminal.no_color);
  EXPECT_EQ(set.terminal.term, "dumb");
  // Present but empty does not switch colour off; NO_COLOR needs some text as its value.
  EXPECT_FALSE(settings_from({{"NO_COLOR", ""}}).terminal.no_color);

  // A value with a leading dash looks like a command-line option and not like an image, so it is
  // refused.
  EXPECT_THROW(settings_from({{"OSTRELL_HELPER_IMAGE", "--privileged"}}), Error);

  // The folder and file settings share one rule (absolute, no ':', which would split a helper's
  // mount, no control character), each with its own form; and the group that may read.
  struct {
    // The name picks the branch in the read helper below, so a row for a further variable needs a
    // branch there too.
    const char* name;
    const char* value;
    std::optional<std::string> read; // what the setting becomes; nothing: refused
  } cases[] = {
    {"OSTRELL_BACKUP_DIR", "/srv/b", "/srv/b/"},
    {"OSTRELL_BACKUP_DIR", "/srv/b/", "/srv/b/"},
    {"OSTRELL_BACKUP_DIR", "relative", std::nullopt},
    {"OSTRELL_BACKUP_DIR", "/srv/b:rw", std::nullopt},
    {"OSTRELL_BACKUP_DIR", "/srv/b\nx", std::nullopt},
    {"OSTRELL_STAGING_DIR", "/var/tmp", "/var/tmp"},
    {"OSTRELL_STAGING_DIR", "/srv/stage/", "/srv/stage"},
    {"OSTRELL_STAGING_DIR", "/", "/"},
    {"OSTRELL_STAGING_DIR", "off", ""},
    {"OSTRELL_STAGING_DIR", "", std::nullopt},
    {"OSTRELL_STAGING_DIR", "stage", std::nullopt},
    {"OSTRELL_STAGING_DIR", "/srv/a:b", std::nullopt},
    {"OSTRELL_STAGING_DIR", "/srv/\tstage", std::nullopt},
    {"OSTRELL_LOCK_FILE", "/srv/lock/o.lock", "/srv/lock/o.lock"},
    {"OSTRELL_LOCK_FILE", "", DEFAULT_LOCK_FILE},
    {"OSTRELL_LOCK_FILE", "o.lock", std::nullopt},
    {"OSTRELL_LOCK_FILE", "/srv/a:b/o.lock", std::nullopt},
    {"OSTRELL_LOCK_FILE", "/srv/o\x1b.lock", std::nullopt},
    {"TMPDIR", "/scratch/", "/scratch"},
    {"TMPDIR", "/", "/"},
    {"TMPDIR", "", DEFAULT_TMPDIR},
    {"TMPDIR", "tmp", std::nullopt},
    {"TMPDIR", "/scratch:x", std::nullopt},
    {"TMPDIR", "/scratch\x7f", std::nullopt},
    {"OSTRELL_BACKUP_GROUP", "", ""},
    {"OSTRELL_BACKUP_GROUP", "root", "0"},
    {"OSTRELL_BACKUP_GROUP", "4321", "4321"},
    {"OSTRELL_BACKUP_GROUP", "no-such-group-here", std::nullopt},
    {"OSTRELL_BACKUP_GROUP", "4294967295", std::nullopt},
    {"OSTRELL_RUN_CLAIM", "", DEFAULT_RUN_CLAIM},
    {"OSTRELL_RUN_CLAIM", "shop.ostrell-run_2", "shop.ostrell-run_2"},
    {"OSTRELL_RUN_CLAIM", "-run", std::nullopt},
    {"OSTRELL_RUN_CLAIM", "a run", std::nullopt},
    {"OSTRELL_RESTORE_AHEAD", "", "on"},
    {"OSTRELL_RESTORE_AHEAD", "off", "off"},
    {"OSTRELL_RESTORE_AHEAD", "no", std::nullopt},
    {"OSTRELL_REMOTE_TIMEOUT", "", "900"},
    {"OSTRELL_REMOTE_TIMEOUT", "90s", "90"},
    {"OSTRELL_REMOTE_TIMEOUT", "15m", "900"},
    {"OSTRELL_REMOTE_TIMEOUT", "2h", "7200"},
    {"OSTRELL_REMOTE_TIMEOUT", "45", "45"},
    {"OSTRELL_REMOTE_TIMEOUT", "0s", std::nullopt},
    {"OSTRELL_REMOTE_TIMEOUT", "25h", std::nullopt},
    {"OSTRELL_REMOTE_TIMEOUT", "15 m", std::nullopt},
    {"OSTRELL_REMOTE_TIMEOUT", "m", std::nullopt},
    {"OSTRELL_REMOTE_TIMEOUT", "99999999999s", std::nullopt},
    {"OSTRELL_REMOTE_VERIFY", "", "hash_or_read"},
    {"OSTRELL_REMOTE_VERIFY", "size", "size"},
    {"OSTRELL_REMOTE_VERIFY", "read", "read"},
    {"OSTRELL_REMOTE_VERIFY", "hash", std::nullopt},
  };
  // Turns the one setting a row is about into text, so that paths, numbers, switches and enum
  // values fit in one table.
  const auto read = [](const Settings& settings, const std::string& name) -> std::string {
    if (name == "OSTRELL_BACKUP_DIR") {
      return settings.backup_dir;
    }
    if (name == "OSTRELL_STAGING_DIR") {
      return settings.staging_dir;
    }
    if (name == "OSTRELL_LOCK_FILE") {
      return settings.lock_file;
    }
    if (name == "TMPDIR") {
      return settings.tmp_dir;
    }
    if (name == "OSTRELL_RUN_CLAIM") {
      return settings.run_claim;
    }
    if (name == "OSTRELL_RESTORE_AHEAD") {
      return settings.restore_ahead ? "on" : "off";
    }
    if (name == "OSTRELL_REMOTE_TIMEOUT") {
      // The count is in seconds, whatever unit was written: "15m" gives 15 * 60 = 900, "2h" gives
      // 7200, and a bare "45" stays 45.
      return std::to_string(settings.remote_timeout.count());
    }
    if (name == "OSTRELL_REMOTE_VERIFY") {
      // Any value other than read and size is reported as hash_or_read, which is also what an
      // empty variable is expected to give.
      return settings.remote_verify == remote::Verify::read   ? "read"
             : settings.remote_verify == remote::Verify::size ? "size"
                                                              : "hash_or_read";
    }
    // The group has no test of its name: every name not matched above ends here. A forgotten
    // branch would thus compare a new setting with the group, which is "" when unset.
    return settings.backup_group ? std::to_string(*settings.backup_group) : "";
  };
  // Unset gives the default folder, "off" gives an empty path, and set but empty is refused. An
  // empty lock file or TMPDIR, in contrast, falls back to its default.
  EXPECT_EQ(defaults.staging_dir, DEFAULT_STAGING_DIR);
  EXPECT_EQ(defaults.lock_file, DEFAULT_LOCK_FILE);
  EXPECT_EQ(defaults.tmp_dir, DEFAULT_TMPDIR);
  EXPECT_EQ(defaults.backup_group, std::nullopt);
  for (const auto& c : cases) {
    // The table holds this one variable and the rest are defaults, so a refusal can come only from
    // the value in the row.
    const Environment environment{{c.name, c.value}};
    if (c.read) {
      EXPECT_EQ(read(settings_from(environment), c.name), *c.read) << c.name << "=" << c.value;
      continue;
    }
    try {
      settings_from(environment);
      // Reached only when no error was thrown. Without it, a bad value that is accepted would pass
      // unnoticed, because the checks stand in the catch block.
      ADD_FAILURE() << c.name << "=" << c.value << " is not refused";
    } catch (const Error& e) {
      const std::string message = e.what();
      // An operator with many variables set needs to see which one is wrong, so the message has to
      // begin with its name.
      EXPECT_TRUE(message.starts_with(c.name)) << message;
      // The value is shown in its printable form. The newline in "/srv/b\nx" appears as a
      // backslash and an n, which also keeps the message on one line, as the next check demands.
      EXPECT_NE(message.find("'" + printable(c.value) + "'"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
    }
  }
  // An accepted table gives "", which differs from every message expected below.
  const auto refusal = [](const Environment& environment) {
    try {
      settings_from(environment);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The loop above checks only parts of each message; these compare some of them word for word.
  // The staging folder's text differs from the others by naming "off", which only that setting
  // takes.
  EXPECT_EQ(refusal({{"TMPDIR", "tmp"}}), "TMPDIR must be an absolute path without ':', got 'tmp'");
  EXPECT_EQ(refusal({{"OSTRELL_STAGING_DIR", "a:b"}}),
            "OSTRELL_STAGING_DIR must be an absolute path without ':', or off, got 'a:b'");
  EXPECT_EQ(refusal({{"OSTRELL_LOCK_FILE", "/run/\no.lock"}}),
            "OSTRELL_LOCK_FILE must be an absolute path without ':', got '/run/\\no.lock'");
  EXPECT_EQ(refusal({{"OSTRELL_BACKUP_GROUP", "no-such-group-here"}}),
            "OSTRELL_BACKUP_GROUP names no group on this host: 'no-such-group-here'");
}

// OSTRELL_EXCLUDE_STACKS: names separated by commas, blanks and empty entries left out, each once; a name no stack can
// have is refused naming it.
TEST(Settings, StacksLeftOutByTheSettings)
{
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V names;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"shop", {"shop"}},
      {"shop,blog", {"shop", "blog"}},
      {" shop , blog ,,wiki.2,", {"shop", "blog", "wiki.2"}},
      {"shop,shop", {"shop"}},
  };
  // Names keep the order in which they were written. " shop , blog ,,wiki.2," is cut at its
  // commas, blanks are trimmed and the two empty pieces dropped, which leaves shop, blog and
  // wiki.2.
  for (const auto& c : cases) {
    EXPECT_EQ(excluded_stacks_of(c.text), c.names) << c.text;
  }
  // A blank inside a name is not trimmed away but makes it invalid. In "shop,../etc" the first
  // name is good, yet the whole value is refused and not shortened to the good part.
  for (const std::string bad : {"shop blog", "-shop", "shop,../etc", "a;b"}) {
    try {
      excluded_stacks_of(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const Error& e) {
      // rfind with position 0 can match only at the start, so this tests the beginning of the
      // message without fixing the rest.
      EXPECT_EQ(std::string(e.what()).rfind("OSTRELL_EXCLUDE_STACKS: '", 0), 0u) << e.what();
    }
  }
  Environment environment{{"OSTRELL_EXCLUDE_STACKS", "shop, blog"}};
  EXPECT_EQ(settings_from(environment).excluded_stacks, (V{"shop", "blog"}));
  EXPECT_EQ(settings_from(Environment{}).excluded_stacks, V{});
}

TEST(Settings, EveryVariableIsReadFromTheTable)
{
  // OSTRELL_UNRELATED and RCLONE_lower are set so that there is something to leave out: the first
  // has the program's prefix but is in no table, the second has rclone's prefix but lower-case
  // letters.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{
      {"OSTRELL_BACKUP_DIR", "/from/env"}, {"OSTRELL_UNRELATED", "x"}, {"VAULT_TOKEN", std::nullopt},
      {"RCLONE_RETRIES", "1"}, {"RCLONE_lower", "x"}});
  const Environment environment = read_environment();
  // The loop goes over everything that was read, including variables the test runner brought
  // along, so the check holds whatever the host has set.
  for (const auto& [name, value] : environment) {
    // The table's, and rclone's own, which go to rclone.
    EXPECT_TRUE(std::any_of(std::begin(VARIABLES), std::end(VARIABLES),
                            [&](const Variable& v) { return name == v.name; }) ||
                (name.starts_with("RCLONE_") && name != "RCLONE_lower"))
        << name;
  }
  EXPECT_EQ(environment.at("RCLONE_RETRIES"), "1");
  EXPECT_EQ(environment.at("OSTRELL_BACKUP_DIR"), "/from/env");
  // A removed variable must be absent and not present with an empty value, because an unset token
  // leads to the prompt while an empty one is used as it is.
  EXPECT_EQ(environment.count("VAULT_TOKEN"), 0u);
  // This path merges a settings file as well; the environment's value wins, so a file on the host
  // cannot change the result.
  EXPECT_EQ(settings_from_environment().backup_dir, "/from/env/");
}

TEST(Settings, AgeRecipientsFromTheVariableOrItsFile)
{
  const std::string key = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
  // No recipients is the normal state when neither variable is set, and not an error.
  EXPECT_EQ(settings_from({}).age_recipients, std::vector<std::string>{});
  // A recipient named twice is kept twice, unlike the names of excluded stacks, which are reduced
  // to one each.
  EXPECT_EQ(settings_from({{"OSTRELL_AGE_RECIPIENTS", key + ", " + key}}).age_recipients,
            (std::vector<std::string>{key, key}));
  testing_support::TempDir dir;
  const auto file = dir.path() / "recipients.txt";
  // The comment line is skipped and the newline at the end adds no empty recipient, so one key
  // remains.
  testing_support::write_file(file, "# the off-site key\n" + key + "\n");
  EXPECT_EQ(settings_from({{"OSTRELL_AGE_RECIPIENTS_FILE", file.string()}}).age_recipients,
            std::vector<std::string>{key});
  const auto refusal = [](const Environment& environment) {
    try {
      settings_from(environment);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal({{"OSTRELL_AGE_RECIPIENTS", key + "\nage1nope"}}).rfind("OSTRELL_AGE_RECIPIENTS: line 2: ", 0), 0u);
  // A value that is set but names nobody is refused. Taking it as "no recipients" would turn
  // encryption off for someone who meant to have it.
  EXPECT_EQ(refusal({{"OSTRELL_AGE_RECIPIENTS", "# none\n"}}), "OSTRELL_AGE_RECIPIENTS: it names no recipient");
  // Both sources are valid by themselves here, so the refusal is about the combination; neither
  // quietly wins.
  EXPECT_EQ(refusal({{"OSTRELL_AGE_RECIPIENTS", key}, {"OSTRELL_AGE_RECIPIENTS_FILE", file.string()}}),
            "set OSTRELL_AGE_RECIPIENTS or OSTRELL_AGE_RECIPIENTS_FILE, not both");
  EXPECT_NE(refusal({{"OSTRELL_AGE_RECIPIENTS_FILE", (dir.path() / "missing").string()}}).find("could not be read"),
            std::string::npos);
  EXPECT_EQ(refusal({{"OSTRELL_AGE_IDENTITY_FILE", "key.txt"}}),
            "OSTRELL_AGE_IDENTITY_FILE must be an absolute path without ':', got 'key.txt'");
}

TEST(Settings, AnIdentityFileIsRootsAlone)
{
  testing_support::TempDir dir;
  const auto file = dir.path() / "identity.txt";
  testing_support::write_file(file, "AGE-SECRET-KEY-1ABC\n");
  // Sets the mode and then reads, so each call judges the file as it is at that moment, with the
  // owner it has by then. The result is "" when the right text came back and "other text" when
  // reading worked but gave something else.
  const auto refusal = [&](std::filesystem::perms perms) {
    std::filesystem::permissions(file, perms);
    try {
      // The text comes back wrapped and has to be asked for with reveal(). The newline at the end
      // is expected too: unlike the token, the identity is not trimmed.
      return std::string(read_identity_file(file.string()).reveal() == "AGE-SECRET-KEY-1ABC\n" ? "" : "other text");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  using std::filesystem::perms;
  EXPECT_EQ(refusal(perms::owner_read | perms::owner_write), "");
  // Less than 0600 is fine as well: what counts is that group and others have no rights, not the
  // exact mode in the message.
  EXPECT_EQ(refusal(perms::owner_read), "");
  EXPECT_EQ(refusal(perms::owner_read | perms::owner_write | perms::group_read),
            "OSTRELL_AGE_IDENTITY_FILE " + file.string() +
                " must be a file of root's that only root reads (mode 0600); it is root's with mode 0640");
  std::filesystem::permissions(file, perms::owner_read | perms::owner_write);
  // ASSERT, because the next check is about a foreign owner and would mean nothing if the file
  // were still root's.
  ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
  // The mode 0400 would pass for a file of root's, so the owner is the reason here.
  EXPECT_NE(refusal(perms::owner_read).find("it is uid 1000 with mode 0400"), std::string::npos);
  std::filesystem::create_symlink(file, dir.path() / "link");
  // The target belongs to uid 1000 by now and would be refused without the link as well. The exact
  // message compared further down is what shows that the link is the reason.
  EXPECT_THROW(read_identity_file((dir.path() / "link").string()), Error) << "never through a link";
  // Neither a link nor a FIFO is waited on or followed: each a line of its own.
  const auto said = [](const std::filesystem::path& path) {
    // A successful read gives "read", which equals none of the messages expected below, so a file
    // taken by mistake shows up as a failure.
    try {
      (void)read_identity_file(path.string());
      return std::string("read");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(said(dir.path() / "link"), "OSTRELL_AGE_IDENTITY_FILE " + (dir.path() / "link").string() +
                                           " is a symbolic link, which is never followed there: name the file itself");
  const auto fifo = dir.path() / "fifo";
  // As with the settings file, no writer is there: an open that waits for one would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(said(fifo), "OSTRELL_AGE_IDENTITY_FILE " + fifo.string() +
                            " is not a regular file (a FIFO): name the file of the identity");
  // The temporary folder itself serves as the folder case. The word in brackets differs from the
  // FIFO's, so the operator learns what the path really is.
  EXPECT_EQ(said(dir.path()), "OSTRELL_AGE_IDENTITY_FILE " + dir.path().string() +
                                  " is not a regular file (a folder): name the file of the identity");
}
