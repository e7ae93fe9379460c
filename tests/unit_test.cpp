// Pure parts: names, patterns, selection rules, answers, versions, log line form.
#include "engine/connection.hpp"
#include "engine/operations.hpp"
#include "archive/staging.hpp"
#include "menu.hpp"
#include "support/support.hpp"
#include "settings.hpp"
#include "terminal/dialog.hpp"
#include "terminal/selection.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

using namespace ostrell;

// Two separate rules decide what is hidden: a name of exactly 64 lowercase hexadecimal characters,
// or a name that begins with runner-. Most rows differ from a hidden name in one respect only
// (length, case, a letter beyond f, the prefix not at the start), so a loosened or tightened
// pattern fails on the row that names the change.
TEST(Selection, HashPatternHidesAnonymousAndRunnerVolumes)
{
  // Sixty-four times the letter a, itself a hidden name. The rows below derive their near misses
  // from it: substr(1) leaves 63 letters, and "A" in front of those 63 gives 64 again, so that row
  // differs from a hidden name in case and not in length.
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool hidden;
  } cases[] = {
    {hex64, true},
    {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
    {"A" + hex64.substr(1), false}, // one capital letter
    {hex64.substr(1), false},       // 63 characters
    {hex64 + "a", false},           // 65 characters
    {std::string(64, 'g'), false},  // not hex
    {"runner-cache", true},
    {"runner-", true},
    {"ci-runner-cache", false},
    {"shop_db", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_pattern_matches(c.name), c.hidden) << c.name;
  }
}

TEST(Selection, VolumeDialogSortsByCharacterCodeAndFilters)
{
  // Character-code order puts digits before capitals, capitals before the underscore and the
  // underscore before small letters. So 10x comes before 9x ('1' before '9'), app_Data before
  // app_db ('D' is 68, 'd' is 100) and app_db before appdata ('_' is 95, 'd' is 100). A
  // locale-aware or numeric sort would break this order. The runner- name and the 64 letters f are
  // gone from the result.
  const auto items = volume_dialog_items({"b", "9x", "10x", "runner-a", std::string(64, 'f'), "Zeta", "alpha", "App_x",
                                          "app_Data", "app_db", "appdata"});
  EXPECT_EQ(items, (std::vector<std::string>{"10x", "9x", "App_x", "Zeta", "alpha", "app_Data", "app_db", "appdata", "b"}));
  // With no volumes at all the dialog list still holds its one fixed entry, so code that shows the
  // list must not take a non-empty list as proof that there is a volume to choose.
  EXPECT_EQ(terminal::make_selection_list(volume_dialog_items({})), (terminal::SelectionList{{"__ALL__", "[Select ALL]"}}));
}

TEST(Selection, OneHiddenVolumeRuleForTheDialogAndSelectAll)
{
  // The letter g is the first one past the hexadecimal digits, so this name has the length of an
  // anonymous volume but not its alphabet. It has to appear in both results below, while the 64
  // letters e and runner-x appear in neither.
  const std::string not_hex(64, 'g');
  const std::string hex(64, 'e');
  const std::vector<std::string> listing{"zeta", not_hex, hex, "runner-x", "alpha"};
  // The two functions are given the same listing and must leave out the same names, otherwise
  // choosing everything would take volumes the dialog does not show, or miss some it does. They
  // differ in order alone: the dialog's items are sorted, visible_volumes keeps the order of the
  // listing, here zeta first.
  EXPECT_EQ(volume_dialog_items(listing), (std::vector<std::string>{"alpha", not_hex, "zeta"}))
      << "a 64-character name that is not hexadecimal is offered";
  EXPECT_EQ(visible_volumes(listing), (std::vector<std::string>{"zeta", not_hex, "alpha"}))
      << "and \"[Select ALL]\" takes it too, in the listing's order";
}

TEST(Selection, SelectAllEntryStaysFirst)
{
  // The input is deliberately out of order. make_selection_list keeps the order it is given, with
  // zeta before alpha, and puts the __ALL__ entry in front; sorting is the work of
  // volume_dialog_items. Each name serves both as the value returned and as the text shown.
  const auto list = terminal::make_selection_list({"zeta", "alpha"});
  EXPECT_EQ(list, (terminal::SelectionList{{"__ALL__", "[Select ALL]"}, {"zeta", "zeta"}, {"alpha", "alpha"}}));
}

TEST(Selection, ResolveSelection)
{
  // Counts how often the full listing is asked for, so the test can tell a lazy call from an eager
  // one that gives the same result. The listing repeats "a" on purpose, to show that a resolved
  // "all" holds each name once, at the place where it first occurs.
  int listings = 0;
  auto list_all = [&] {
    ++listings;
    return std::vector<std::string>{"a", "b", "c", "a"};
  };
  using V = std::vector<std::string>;
  using terminal::resolve_selection;
  EXPECT_EQ(resolve_selection({}, list_all), V{});
  // Names picked one by one come back in the order they were picked, c before a, and not in the
  // order of the listing. The counter is checked right after this line, before the first selection
  // that may raise it.
  EXPECT_EQ(resolve_selection({"c", "a"}, list_all), (V{"c", "a"}));
  EXPECT_EQ(listings, 0) << "nothing is listed unless all items are asked for";
  EXPECT_EQ(resolve_selection({"__ALL__"}, list_all), (V{"a", "b", "c"}));
  // The __ALL__ value wins wherever it stands in the selection: the separately picked b is neither
  // put first nor added a second time, and the result is the same as for __ALL__ alone.
  EXPECT_EQ(resolve_selection({"b", "__ALL__"}, list_all), (V{"a", "b", "c"}));
}

TEST(Dialog, PlainAnswers)
{
  using Idx = std::vector<size_t>;
  // People count entries from 1, the program from 0, so the answer "2" becomes index 1 and "4",
  // the last of four entries, becomes index 3. Spaces around the number are ignored.
  EXPECT_EQ(terminal::parse_single_answer("2", 4), 1u);
  EXPECT_EQ(terminal::parse_single_answer(" 4 ", 4), 3u);
  // Each text breaks the rule in its own way: nothing typed, one below and one above the range 1
  // to 4, two numbers, a letter, a sign, a fraction, and a number beyond 32 bits. That last one
  // must be refused as out of range; cut down to a smaller integer type it could turn into some
  // other number.
  for (const char* bad : {"", "0", "5", "1 2", "x", "-1", "1.0", "99999999999"}) {
    EXPECT_FALSE(terminal::parse_single_answer(bad, 4)) << bad;
  }
  // An empty answer means different things in the two dialogs: here it is a valid choice of
  // nothing and gives an empty list, while parse_single_answer refuses it. The caller can
  // therefore tell "nothing chosen" from "not understood".
  EXPECT_EQ(terminal::parse_multi_answer("", 3), Idx{});
  // The result is in ascending order, not in typing order: "3 1" gives the indexes 0 and 2. The
  // next line adds that commas and spaces may be mixed, that the empty field between two commas is
  // skipped and that the repeated 2 counts once.
  EXPECT_EQ(terminal::parse_multi_answer("3 1", 3), (Idx{0, 2}));
  EXPECT_EQ(terminal::parse_multi_answer("1,2, 3,,2", 3), (Idx{0, 1, 2}));
  // One bad part refuses the whole answer: "1 x" does not fall back to entry 1. For a choice of
  // what to back up or restore, half an understood answer would be worse than asking again.
  for (const char* bad : {"4", "0", "a", "1;2", "1 x"}) {
    EXPECT_FALSE(terminal::parse_multi_answer(bad, 3)) << bad;
  }
}

TEST(Settings, BackupDirMustBeAbsoluteAndEndsInSlash)
{
  // The trailing slash is part of the value: other code appends a stack folder straight to it, as
  // the expected paths in the store tests show. It is added when missing and not doubled when
  // present, so normalizing a second time changes nothing.
  EXPECT_EQ(normalize_backup_dir("/srv/backups"), "/srv/backups/");
  EXPECT_EQ(normalize_backup_dir("/srv/backups/"), "/srv/backups/");
  EXPECT_THROW(normalize_backup_dir("backups"), Error);
  EXPECT_THROW(normalize_backup_dir(""), Error);
}

TEST(Settings, FromTheEnvironmentTable)
{
  // settings_from takes its values from the table it is given, so an empty table shows the
  // defaults whatever is set in the environment of the process that runs the tests. This object is
  // used again further down for the folder, lock file and group defaults.
  const Settings defaults = settings_from({});
  EXPECT_EQ(defaults.VAULT_ADDR, DEFAULT_VAULT_ADDR);
  EXPECT_EQ(defaults.VAULT_TOKEN, std::nullopt) << "unset: the prompt asks";
  EXPECT_EQ(defaults.HELPER_IMAGE, DEFAULT_HELPER_IMAGE);
  EXPECT_EQ(defaults.backup_dir, DEFAULT_BACKUP_DIR);
  EXPECT_EQ(defaults.engine.docker_host, "");
  // With neither DOCKER_CERT_PATH nor HOME in the table the certificates are looked for below
  // /root. The later lines add the rest of the order: HOME replaces /root, giving
  // /home/op/.docker, and DOCKER_CERT_PATH replaces both and is taken as it is.
  EXPECT_EQ(defaults.engine.cert_path, "/root/.docker");
  EXPECT_FALSE(defaults.vault.skip_verify);
  EXPECT_FALSE(defaults.terminal.no_color);

  // Two empty values in this table are read in opposite ways, and both are checked below: an empty
  // VAULT_TOKEN stays an empty token, which differs from no token at all, while an empty
  // OSTRELL_HELPER_IMAGE gives the default image. VAULT_SKIP_VERIFY is written with a capital to
  // show that this spelling counts as true.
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
  EXPECT_EQ(set.backup_dir, "/srv/b/");
  EXPECT_EQ(set.HELPER_IMAGE, DEFAULT_HELPER_IMAGE) << "empty counts as unset";
  EXPECT_EQ(set.engine.docker_host, "tcp://10.0.0.5");
  EXPECT_EQ(set.engine.api_version, "1.41");
  EXPECT_EQ(set.engine.cert_path, "/home/op/.docker");
  EXPECT_EQ(settings_from({{"DOCKER_CERT_PATH", "/certs"}, {"HOME", "/home/op"}}).engine.cert_path, "/certs");
  EXPECT_TRUE(set.terminal.no_color);
  EXPECT_EQ(set.terminal.term, "dumb");
  // NO_COLOR counts only when it has content. Present but empty it leaves colours on, so testing
  // for the mere presence of the variable would be wrong.
  EXPECT_FALSE(settings_from({{"NO_COLOR", ""}}).terminal.no_color);

  // The image name becomes an argument of "docker run", in the place where docker still looks for
  // options. A value that starts with a dash would be taken as an option there, so it is refused
  // when the settings are read.
  EXPECT_THROW(settings_from({{"OSTRELL_HELPER_IMAGE", "--privileged"}}), Error);

  // The folder and file settings share one rule (absolute, no ':', which would split a helper's
  // mount, no control character), each with its own form; and the group that may read.
  struct {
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
  };
  // Turns the one setting a row is about into text, so that a single table can cover strings, a
  // switch and a number. The last return serves OSTRELL_BACKUP_GROUP without testing for it: a row
  // with a new variable name needs its own branch here, or it is silently compared with the group.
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
    // No group and the expected text "" meet here: the row with an empty OSTRELL_BACKUP_GROUP
    // passes because an unset group is shown as an empty string. A name is resolved to its number
    // first, which is why the row for root expects 0.
    return settings.backup_group ? std::to_string(*settings.backup_group) : "";
  };
  EXPECT_EQ(defaults.staging_dir, DEFAULT_STAGING_DIR);
  EXPECT_EQ(defaults.lock_file, DEFAULT_LOCK_FILE);
  EXPECT_EQ(defaults.tmp_dir, DEFAULT_TMPDIR);
  EXPECT_EQ(defaults.backup_group, std::nullopt);
  for (const auto& c : cases) {
    // Each row is read from a table that holds only its own variable, so a refusal can come from
    // nothing but that value and the rows do not depend on their order.
    const Environment environment{{c.name, c.value}};
    if (c.read) {
      EXPECT_EQ(read(settings_from(environment), c.name), *c.read) << c.name << "=" << c.value;
      continue;
    }
    try {
      settings_from(environment);
      // Reached only when settings_from did not throw, that is when a value that must be refused
      // was accepted. ADD_FAILURE marks the test as failed and lets the loop go on, so one run
      // reports every such row.
      ADD_FAILURE() << c.name << "=" << c.value << " is not refused";
    } catch (const Error& e) {
      const std::string message = e.what();
      // A refusal has to be usable on its own: it begins with the name of the variable, quotes the
      // value in printable form and stays on one line. For "/srv/b\nx" the message therefore holds
      // a backslash and an n instead of a line break.
      EXPECT_TRUE(message.starts_with(c.name)) << message;
      EXPECT_NE(message.find("'" + printable(c.value) + "'"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
    }
  }
  // Gives the message of a refusal, or an empty string when the settings were accepted. The
  // comparisons below fail in the second case as well, since none of the expected messages is
  // empty.
  const auto refusal = [](const Environment& environment) {
    try {
      settings_from(environment);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal({{"TMPDIR", "tmp"}}), "TMPDIR must be an absolute path without ':', got 'tmp'");
  // The staging folder is the one folder setting with a word of its own, off, and its message
  // offers that word. The messages for TMPDIR and the lock file share the rest of the sentence but
  // must not offer it.
  EXPECT_EQ(refusal({{"OSTRELL_STAGING_DIR", "a:b"}}),
            "OSTRELL_STAGING_DIR must be an absolute path without ':', or off, got 'a:b'");
  EXPECT_EQ(refusal({{"OSTRELL_LOCK_FILE", "/run/\no.lock"}}),
            "OSTRELL_LOCK_FILE must be an absolute path without ':', got '/run/\\no.lock'");
  EXPECT_EQ(refusal({{"OSTRELL_BACKUP_GROUP", "no-such-group-here"}}),
            "OSTRELL_BACKUP_GROUP names no group on this host: 'no-such-group-here'");
}

TEST(Settings, EveryVariableIsReadFromTheTable)
{
  // One variable the program knows, one it does not, and one explicitly absent. OSTRELL_UNRELATED
  // carries the program's prefix, so the check below shows that names are matched against the
  // VARIABLES table and not by their prefix.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{
      {"OSTRELL_BACKUP_DIR", "/from/env"}, {"OSTRELL_UNRELATED", "x"}, {"VAULT_TOKEN", std::nullopt}});
  const Environment environment = read_environment();
  for (const auto& [name, value] : environment) {
    // Nothing may enter the table that VARIABLES does not list. A setting that is read somewhere
    // but missing from that list would not arrive here, so a new variable has to be entered there
    // first.
    EXPECT_TRUE(std::any_of(std::begin(VARIABLES), std::end(VARIABLES),
                            [&](const Variable& v) { return name == v.name; }))
        << name;
  }
  EXPECT_EQ(environment.at("OSTRELL_BACKUP_DIR"), "/from/env");
  // An unset variable is missing from the table rather than present with an empty value.
  // settings_from relies on the difference for VAULT_TOKEN, where empty is a token and missing
  // leads to the prompt.
  EXPECT_EQ(environment.count("VAULT_TOKEN"), 0u);
  EXPECT_EQ(settings_from_environment().backup_dir, "/from/env/");
}

TEST(Engine, DockerHostForms)
{
  auto unix_default = engine::parse_docker_host("", "", "");
  EXPECT_EQ(unix_default.http.unix_socket, "/var/run/docker.sock");
  EXPECT_EQ(unix_default.base_url, "http://localhost");
  EXPECT_EQ(engine::parse_docker_host("unix:///run/other.sock", "", "").http.unix_socket, "/run/other.sock");
  // A tcp address without a port gets 2375, and unix_socket has to stay empty, or the request
  // would go to the local engine instead of the one named.
  auto plain = engine::parse_docker_host("tcp://10.0.0.5", "", "");
  EXPECT_EQ(plain.base_url, "http://10.0.0.5:2375");
  EXPECT_TRUE(plain.http.unix_socket.empty());
  // The switch does three things together: the address becomes https, the three files are taken
  // from the certificate folder by their fixed names ca.pem, cert.pem and key.pem, and the peer's
  // certificate is verified. The port that was given is kept.
  auto tls = engine::parse_docker_host("tcp://10.0.0.5:2376", "1", "/certs");
  EXPECT_EQ(tls.base_url, "https://10.0.0.5:2376");
  EXPECT_EQ(tls.http.ca_file, "/certs/ca.pem");
  EXPECT_EQ(tls.http.client_cert, "/certs/cert.pem");
  EXPECT_EQ(tls.http.client_key, "/certs/key.pem");
  EXPECT_TRUE(tls.http.verify);
  // Two kinds of refusal: a scheme that is not handled here, and a unix address without a path.
  // The second must not be mistaken for an empty host, which would quietly select the default
  // socket.
  EXPECT_THROW(engine::parse_docker_host("ssh://host", "", ""), Error);
  EXPECT_THROW(engine::parse_docker_host("unix://", "", ""), Error);
}

TEST(Engine, TheCommandLineFollowsTheSameEngine)
{
  using V = std::vector<std::string>;
  // The docker program is always told the engine explicitly, even for the default socket, so that
  // it cannot choose another one from its own context or environment than the API calls use.
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("", "", "")), (V{"--host", "unix:///var/run/docker.sock"}));
  // The address is handed over as it was given, without the port 2375 that parse_docker_host adds
  // for its own requests. A certificate folder alone adds no TLS options; the switch in the second
  // argument is needed, as the next check shows.
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("tcp://10.0.0.5", "", "/certs")),
            (V{"--host", "tcp://10.0.0.5"}));
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("tcp://10.0.0.5:2376", "1", "/certs")),
            (V{"--host", "tcp://10.0.0.5:2376", "--tlsverify", "--tlscacert", "/certs/ca.pem", "--tlscert",
               "/certs/cert.pem", "--tlskey", "/certs/key.pem"}));
  // The engine's options come between "docker" and the subcommand. They are global options of the
  // docker program, and behind "stack ls" they would be read as options of that subcommand.
  EXPECT_EQ(engine::docker_command(engine::parse_docker_host("unix:///run/d.sock", "", ""), {"stack", "ls"}),
            (V{"docker", "--host", "unix:///run/d.sock", "stack", "ls"}));
}

TEST(Engine, ApiVersionNegotiation)
{
  // The arguments are the newest version the engine speaks, the oldest it still accepts, and a
  // version fixed by the user. An engine older than this program decides: with 1.41 the result is
  // 1.41. An engine newer than it gets NEWEST_API_VERSION, and a fixed version is used even when
  // it lies above that.
  EXPECT_EQ(engine::negotiate_api_version("1.41", "1.12", ""), "1.41");     // engine 20.10
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", ""), engine::NEWEST_API_VERSION);
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", "1.50"), "1.50"); // DOCKER_API_VERSION fixes it
  // The engine's oldest version, 1.50, lies above the newest this program speaks, so no common
  // version is left and the result is an error rather than a guess. The numbers hold only while
  // NEWEST_API_VERSION stays below 1.50.
  EXPECT_THROW(engine::negotiate_api_version("1.60", "1.50", ""), Error);
  // The parts of a version are compared as numbers: minor 9 is less than minor 10. A comparison as
  // text would put "1.9" after "1.10", because '9' is greater than '1'.
  EXPECT_LT(engine::compare_versions("1.9", "1.10"), 0);
  EXPECT_EQ(engine::compare_versions("1.41", "1.41"), 0);
}

TEST(Engine, StackListingAndTaskCounts)
{
  // The listing has one JSON object per line and not one JSON list. Empty lines and lines of
  // spaces are skipped, and the records keep their order, b before a. A listing of blank lines
  // alone is an empty result, while a line that is not JSON is an error, so a failed listing does
  // not pass for "no stacks".
  const auto records = engine::parse_stack_listing(
      "\n{\"Name\":\"b\",\"Services\":\"2\"}\n  \n{\"Name\":\"a\",\"Services\":\"1\"}\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["Name"], "b");
  EXPECT_EQ(records[1]["Name"], "a");
  EXPECT_TRUE(engine::parse_stack_listing("  \n").empty());
  EXPECT_THROW(engine::parse_stack_listing("not json\n"), Error);

  const auto tasks = engine::Json::parse(R"([
    {"Status":{"State":"running"}}, {"Status":{"State":"starting"}}, {"Status":{"State":"shutdown"}},
    {"Status":{}}, {}, {"Status":{"State":"running"}}])");
  // The function takes the set of states that count. Of the six tasks two are running and one is
  // starting, which gives 2 and then 3. The task with an empty Status and the one without any must
  // be passed over without an error.
  EXPECT_EQ(engine::count_tasks(tasks, {"running"}), 2);
  EXPECT_EQ(engine::count_tasks(tasks, {"running", "starting"}), 3);
}

TEST(Errors, NamesAreShownOnOneLine)
{
  struct {
    const char* name;
    const char* shown;
  } cases[] = {
    {"shop_db", "shop_db"},
    {"a\nb - ERROR - forged", "a\\nb - ERROR - forged"},
    {"tab\there\r", "tab\\there\\r"},
    {"esc\x1b[31mred", "esc\\x1b[31mred"},
    {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  // A name with a line break, shown raw in a log, could start a line that looks like a record of
  // its own, and an escape character could change the terminal's colours. Control characters
  // become visible escapes, and the invalid byte FF becomes the three bytes of U+FFFD, the
  // replacement character.
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.name), c.shown) << c.name;
  }
}

TEST(Errors, InvalidUtf8BecomesReplacementCharacters)
{
  EXPECT_EQ(sanitize_utf8("plain ✓ text"), "plain ✓ text");
  // The literals are split because a hexadecimal escape in C++ takes in as many hex digits as
  // follow it: "\xffb" would be read as one oversized escape and not as the byte FF and the letter
  // b.
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // Each byte that is not part of a valid sequence gets its own replacement character, so two bad
  // bytes give two. The bytes C0 AF spell "/" in a longer form than UTF-8 allows; they must not
  // come out as a slash. The cut-off start of a three-byte character below is treated in the same
  // way.
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
  EXPECT_EQ(sanitize_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // cut short
}

TEST(Log, LevelNames)
{
  // The names are compared as exact text, in capitals and with WARNING written out. Whoever reads
  // or filters the log by these words depends on them, whatever the logging library calls its
  // levels.
  EXPECT_EQ(log::level_name(spdlog::level::debug), "DEBUG");
  EXPECT_EQ(log::level_name(spdlog::level::info), "INFO");
  EXPECT_EQ(log::level_name(spdlog::level::warn), "WARNING");
  EXPECT_EQ(log::level_name(spdlog::level::err), "ERROR");
}

// ---- Archive store: names, folders, the newest-archive rule ----

#include "archive/helper.hpp"
#include "archive/runner.hpp"
#include "archive/scripts.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "terminal/live_line.hpp"
#include "terminal/progress.hpp"

#include <filesystem>

TEST(ArchiveStore, NamesAndFolders)
{
  using namespace archive;
  // The file name is the volume, "_backup_", the time of the run and the ending of the kind. For
  // shop_db the part before the ending has 7 + 8 + 15 = 30 characters, which the next line checks
  // by taking off the 7 characters of ".tar.gz".
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", TAR_GZ), "shop_db_backup_20261215_235959.tar.gz");
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", TAR_GZ).size() - 7, 30u);
  // The same 7 characters are taken off a name whose ending ".zip" has only 4, so the count is 30
  // + 4 - 7 = 27. The number pins the length of the whole name and is not the length of a stem.
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", ZIP).size() - 7, 27u);
  struct {
    const char* volume;
    const char* folder;
  } folders[] = {{"shop_db", "shop"}, {"my_shop_db", "my"}, {"cache", "cache"}, {"_x", ""}};
  // The stack's folder is the part before the first underscore: my_shop_db belongs to "my", not to
  // "my_shop". A name without an underscore is its own folder. For "_x" the part is empty, so a
  // caller has to refuse such a name before it builds a path; valid_name below does.
  for (const auto& f : folders) {
    EXPECT_EQ(volume_stack_folder(f.volume), f.folder) << f.volume;
  }
  EXPECT_EQ(volume_folder("/srv/b/", "my", "my_shop_db"), "/srv/b/my/my_shop_db");
  // Only the form is checked, eight digits, an underscore and six digits, since the value is the
  // present time. Fixed width with the largest unit first makes the order of the text the order in
  // time, on which the search for the newest archive rests.
  EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(\d{8}_\d{6})")));
}

TEST(ArchiveStore, ValidNames)
{
  for (const char* good : {"shop_db", "a", "A.b-c_9", "0abc"}) {
    EXPECT_TRUE(archive::valid_name(good)) << good;
  }
  // These names would end up in paths and in command lines. "-rm" would be read as an option, ".."
  // and "a/b" would leave the folder meant, and "a\n" would break a line. The last entry is built
  // with an explicit length of 3, because without it the string would end at the NUL and become
  // the valid name "a".
  const std::vector<std::string> bad_names{"", "-rm", ".hidden", "a b", "a/b", "a;b", "_x", "ä", ".", "..", "../x",
                                           "/", "/srv", "a/", "a\n", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(archive::valid_name(bad)) << printable(bad);
  }
}

TEST(ArchiveStore, ACopyOnOneOfSeveralNodesIsNamedForItsNode)
{
  // A volume's copy on one node is stored as volume@node. The sign cannot occur in a valid volume
  // name, so the two halves can be told apart again, and a copy's folder and archives do not mix
  // with those of the plain volume.
  EXPECT_EQ(archive::copy_name("shop_logs", "node2"), "shop_logs@node2");
  const struct {
    const char* name;
    const char* volume;
    std::optional<std::string> node;
    bool valid;
  } cases[] = {
      {"shop_logs", "shop_logs", std::nullopt, true},
      {"shop_logs@node2", "shop_logs", "node2", true},
      {"logs@a1b2c3d4e5f6", "logs", "a1b2c3d4e5f6", true},
      {"shop_logs@", "shop_logs", "", false},
      {"@node2", "", "node2", false},
      {"shop_logs@node2@x", "shop_logs", "node2@x", false},
      {"shop_logs@../x", "shop_logs", "../x", false},
      {"a b@node2", "a b", "node2", false},
  };
  for (const auto& c : cases) {
    // The name is split at the first @, so "shop_logs@node2@x" has the node "node2@x", which then
    // fails as a name. "shop_logs@" yields a node that is present but empty, unlike a name without
    // the sign, which has no node. Splitting gives an answer for bad names too; valid_item_name
    // has to be asked separately and requires both halves to be valid.
    const auto item = archive::split_item(c.name);
    EXPECT_EQ(item.volume, c.volume) << c.name;
    EXPECT_EQ(item.node, c.node) << c.name;
    EXPECT_EQ(archive::volume_of(c.name), c.volume) << c.name;
    EXPECT_EQ(archive::valid_item_name(c.name), c.valid) << c.name;
  }
  // A copy's archives are found under its own name, never as another copy's or the volume's.
  EXPECT_EQ(archive::restore_volume_name("shop_logs@node2_backup_20261216_101500.tar.gz"), "shop_logs@node2");
}

TEST(ArchiveStore, TimestampKeyAndRestorePattern)
{
  using archive::extract_timestamp;
  using archive::restore_volume_name;
  // The key is made of the last two parts between underscores, joined, with the last ending taken
  // off: 20261215 and 235959.tar.gz give 20261215235959.tar. It does not check that these are
  // digits, as "backupcopy.tar" below shows, so it orders names but does not prove that a file is
  // an archive.
  EXPECT_EQ(extract_timestamp("shop_db_backup_20261215_235959.tar.gz"), "20261215235959.tar");
  EXPECT_EQ(extract_timestamp("shop_db_backup_copy.tar.gz"), "backupcopy.tar");
  EXPECT_EQ(restore_volume_name("shop_db_backup_20261215_235959.tar.gz"), "shop_db");
  // The volume's own name may contain "_backup_". Only the last occurrence followed by a complete
  // time ends the name, so this file belongs to a_backup_b and not to a.
  EXPECT_EQ(restore_volume_name("a_backup_b_backup_20261215_235959.tar.gz"), "a_backup_b");
  // No volume name is read from a file without a complete time, with a four-digit time, from a
  // zip, or from a file that is still being written. Whoever searches for what a tar restore can
  // use may therefore treat "no name" as "not a candidate".
  EXPECT_FALSE(restore_volume_name("shop_db_backup_copy.tar.gz"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_2359.tar.gz"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_235959.zip"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_235959.tar.gz.partial"));
}

TEST(ArchiveStore, NewestArchiveRule)
{
  testing_support::TempDir root;
  const std::string dir = (root.path() / "shop" / "shop_db").string();
  std::filesystem::create_directories(dir);
  // The files hold a single character, and their times on disk follow the order of these calls.
  // The expected file is not the one written last, so choosing by modification time would fail
  // here; the time in the name decides.
  auto touch = [&](const std::string& name) { testing_support::write_file(dir + "/" + name, "x"); };
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), std::nullopt) << "empty folder";
  EXPECT_EQ(archive::get_latest_backup(dir + "/missing", "shop_db"), std::nullopt) << "missing folder";
  touch("shop_db_backup_20261216_000000.zip");
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), std::nullopt) << "only zip archives";

  touch("shop_db_backup_20261215_235959.tar.gz");
  touch("shop_db_backup_20261216_000001.tar.gz"); // early next day wins
  touch("shop_db_backup_20261217_000000.zip");    // later zip is passed over
  touch("shop_db_backup_copy.tar.gz");            // stray name: no candidate
  touch("shop_db_backup_20261218_0000.tar.gz");   // short time: no candidate
  touch("shop_db_backup_20261219_000000.tar.gz.partial");
  touch("shop_db_backup_x_backup_20261220_000000.tar.gz"); // another volume's archive
  touch("other_backup_20261221_000000.tar.gz");
  std::filesystem::create_directories(dir + "/nested");
  touch("nested/shop_db_backup_20261222_000000.tar.gz");
  // Six files with a later time in their name lie beside this one and are passed over, each for
  // its own reason: a zip, a short time, an unfinished file, another volume whose name begins
  // alike, an unrelated volume, and a file in a subfolder. Adding a kind of file to the store
  // calls for a row here.
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/shop_db_backup_20261216_000001.tar.gz");

  // Wildcard characters in a volume name match only themselves.
  const std::string odd = (root.path() / "odd").string();
  std::filesystem::create_directories(odd);
  // As shell patterns a*, a? and [a]b would each match the name ab, so an implementation that
  // hands the volume name to a pattern search would find this file three times over. Once a file
  // with a literal asterisk in its name exists, "a*" finds that one and not this.
  testing_support::write_file(odd + "/ab_backup_20261215_000000.tar.gz", "x");
  EXPECT_EQ(archive::get_latest_backup(odd, "a*"), std::nullopt);
  EXPECT_EQ(archive::get_latest_backup(odd, "a?"), std::nullopt);
  EXPECT_EQ(archive::get_latest_backup(odd, "[a]b"), std::nullopt);
  testing_support::write_file(odd + "/a*_backup_20261215_000000.tar.gz", "x");
  EXPECT_EQ(archive::get_latest_backup(odd, "a*"), odd + "/a*_backup_20261215_000000.tar.gz");
}

// ---- Helper command lines and masks ----

TEST(Helper, MapsHostPathsOfTheStoreToTheContainer)
{
  const archive::Helper helper("img:latest", archive::Store("/srv/b/"), {"--host", "unix:///x.sock"});
  EXPECT_EQ(helper.container_path("/srv/b/shop/shop_db/a.tar.gz"), "/backup/shop/shop_db/a.tar.gz");
  // The folder /srv/bb shares the text "/srv/b" with the store but is not in it, so the comparison
  // must include the slash. The store's root itself is refused too, since a helper works on a file
  // below it.
  EXPECT_THROW(helper.container_path("/srv/bb/shop/a.tar.gz"), Error);
  EXPECT_THROW(helper.container_path("/srv/b/"), Error);
  const archive::NewArchive zip{"app_db", "/srv/b/app/app_db", "/srv/b/app/app_db/app_db_backup_20261215_000000.zip"};
  // The helper is given the final path and writes to the same name with .partial at the end. A
  // helper that breaks off leaves a file that no search takes for an archive; the final name
  // appears only when the store commits it.
  EXPECT_EQ(helper.zip_backup("app_db", zip),
            archive::zip_backup_command("/srv/b/", "img:latest", "app_db",
                                        "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial"));
  const archive::NewArchive tar{"app_db", "/srv/b/app/app_db", "/srv/b/app/app_db/x.tar.gz"};
  // Position 14 is the output path: twelve arguments from docker to the script come first, then
  // "tar" and "czf". Any option added to the command moves it, and this index with it.
  EXPECT_EQ(helper.tar_backup("app_db", tar)[14], "/backup/app/app_db/x.tar.gz.partial");
  const auto restore = helper.tar_restore("app_db", "/srv/b/app/app_db/x.tar.gz", false, archive::new_restore_state());
  // The name of the state folder is drawn anew for each restore, so the expected command cannot be
  // written down beforehand. It is taken from the command under test, second from the end, and
  // only the rest is really compared.
  EXPECT_EQ(restore, archive::tar_restore_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz",
                                                  restore[restore.size() - 2], false))
      << "the engine's options are added when it runs, not to the command shown";
  const auto again = helper.tar_restore("app_db", "/srv/b/app/app_db/x.tar.gz", true, archive::new_restore_state());
  EXPECT_EQ(again.back(), "merge");
  // A state folder's name begins with the fixed prefix and a dash, which is how leftovers in a
  // volume can be recognised. The part after it has to differ between two restores, or one restore
  // could take the other's state for its own.
  EXPECT_TRUE(again[again.size() - 2].starts_with(std::string(archive::RESTORE_STATE) + "-"));
  EXPECT_NE(again[again.size() - 2], restore[restore.size() - 2]) << "every restore draws its state folder's name";
  EXPECT_EQ(helper.archive_check("/srv/b/app/app_db/x.tar.gz").back(), "/backup/app/app_db/x.tar.gz");
  // A copy's helpers mount the engine's volume of that name; only the store's names carry the node.
  const archive::NewArchive copy{"app_logs@node2", "/srv/b/app/app_logs@node2",
                                 "/srv/b/app/app_logs@node2/app_logs@node2_backup_20261215_000000.tar.gz"};
  for (const auto& command : {helper.tar_backup(copy.volume, copy), helper.zip_backup(copy.volume, copy),
                              helper.tar_restore(copy.volume, copy.path, false, archive::new_restore_state()), helper.restore_undo(copy.volume),
                              helper.seal(copy), helper.archive_check(copy.path, copy.volume),
                              helper.stage({copy.volume, "app_db"}, "/stage")}) {
    // Looks for the first argument that begins with the volume's name, which is the mount. Docker
    // would take "app_logs@node2:/data" for another volume than the engine's app_logs, so the node
    // has to be gone from the mount while it stays in the path below /backup. The staging helper
    // mounts at /data/app_logs, hence the comparison by beginning only.
    const auto mount = std::find_if(command.begin(), command.end(),
                                    [](const std::string& arg) { return arg.starts_with("app_logs"); });
    ASSERT_NE(mount, command.end()) << archive::joined_form(command);
    EXPECT_TRUE(mount->starts_with("app_logs:/data")) << *mount;
  }
  EXPECT_EQ(helper.execution().log_folder, "");
  EXPECT_EQ(archive::Helper("img:latest", archive::Store("/srv/b/"), {}, "", "/scratch").execution().log_folder,
            "/scratch")
      << "TMPDIR's folder keeps a failed helper's long output";
}

TEST(Runner, CommandLines)
{
  using V = std::vector<std::string>;
  // The zip helper has -i because its password arrives on standard input, and the tar helper below
  // has none. Both mount the volume read-only and the store writable; the restore further down
  // turns this round.
  const auto zip = archive::zip_backup_command("/srv/b/", "img:latest", "app_db",
                                               "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial");
  EXPECT_EQ(zip, (V{"docker", "run", "--rm", "--init", "-i", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup",
                    "img:latest", "sh", "-c", archive::ZIP_SCRIPT, "zip", "-r", "-y",
                    "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial", "/data"}))
      << "no password in the argument list: it comes on standard input";
  const auto tar = archive::tar_backup_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz");
  EXPECT_EQ(tar, (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v",
                    "/srv/b/:/backup", "img:latest", "sh", "-c", archive::TAR_SCRIPT, "tar", "czf",
                    "/backup/app/app_db/x.tar.gz", "--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner", "--sparse", "-C", "/data", "."}));
  // The last argument switches compression to pigz. The short form czf cannot be used then, so the
  // command has -cf with the path directly behind it and names the program with -I; the options
  // that follow, from --exclude on, are the same in both forms.
  EXPECT_EQ(archive::tar_backup_command("/srv/b/", "img:latest", "app_db", "/backup/x.tar.gz", true),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup", "img:latest", "sh",
               "-c", archive::TAR_SCRIPT, "tar", "-cf", "/backup/x.tar.gz", "-I", "pigz", "--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls",
               "--numeric-owner", "--sparse", "-C", "/data", "."}))
      << "pigz writes the same gzip stream, on every core";
  EXPECT_EQ(archive::stage_command("img:latest", {"app_db", "app_files"}, "/var/tmp/ostrell-staging-1-2-x"),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data/app_db:ro", "-v", "app_files:/data/app_files:ro",
               "-v", "/var/tmp/ostrell-staging-1-2-x:/staging", "img:latest", "sh", "-c", archive::STAGE_SCRIPT, "stage",
               "app_db", "app_files"}))
      << "one helper copies every volume of the stack";
  for (const char* option : {"--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner",
                             "--sparse"}) {
    // The staged copy is later only compressed and not read from the volume again, so its tar
    // options have to be those of a direct backup. An option missing in this script would lose
    // attributes or sparse files from staged backups alone, with no error to show it.
    EXPECT_NE(std::string(archive::STAGE_SCRIPT).find(option), std::string::npos)
        << option << ": the copy is the archive's own tar stream";
  }
  EXPECT_EQ(archive::compress_command("/srv/b/", "img:latest", "app_db", "/var/tmp/s", "app_db.tar",
                                      "/backup/x.tar.gz.partial", "x.tar.gz", "pigz"),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v", "/var/tmp/s:/staging:ro", "-v",
               "/srv/b/:/backup", "img:latest", "sh", "-c", archive::COMPRESS_SCRIPT, "compress", "pigz",
               "/staging/app_db.tar", "/backup/x.tar.gz.partial", "x.tar.gz", "tar"}))
      << "paths are arguments of the script, never part of it";
  EXPECT_TRUE(archive::COMPRESS_SCRIPT.ends_with(archive::SEAL_SCRIPT)) << "the copy's archive is sealed as any other";
  // With "sh -c" the first argument after the script becomes $0 and the next one $1. So "probe" is
  // only the name the shell goes by, and pigz is what gets looked up. The same holds for the words
  // seal, check, stage and compress in the other commands.
  EXPECT_EQ(archive::probe_command("img:latest", "pigz"),
            (V{"docker", "run", "--rm", "img:latest", "sh", "-c",
               "if command -v \"$1\" >/dev/null; then echo yes; else echo no; fi", "probe", "pigz"}));
  const auto restore = archive::tar_restore_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz",
                                                    ".ostrell-restore-1f", false);
  EXPECT_EQ(restore, (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data", "-v", "/srv/b/:/backup:ro",
                        "img:latest", "sh", "-c", archive::RESTORE_SCRIPT, "restore", "restore",
                        "/backup/app/app_db/x.tar.gz", ".ostrell-restore-1f", "replace"}))
      << "the store is read-only to a restore";
  // No store is mounted here. The undo step works with what the volume itself holds, so it is
  // possible even when the archive is gone or cannot be reached.
  EXPECT_EQ(archive::restore_undo_command("img:latest", "app_db"),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data", "img:latest", "sh", "-c", archive::RESTORE_SCRIPT,
               "restore", "undo"}))
      << "undoing needs the volume alone";
  // The state folders recorded outside the volume follow: only those are ever undone.
  const V recorded{".ostrell-restore-2a", ".ostrell-restore-3b"};
  // Gives the last n arguments, so the checks below show only the part that varies and not the
  // whole command. The command must have at least n arguments, since the iterator is moved back
  // without a check.
  const auto tail = [](const V& command, size_t n) { return V(command.end() - static_cast<std::ptrdiff_t>(n), command.end()); };
  EXPECT_EQ(tail(archive::restore_undo_command("img", "v", recorded), 3), (V{"undo", recorded[0], recorded[1]}));
  EXPECT_EQ(tail(archive::restore_step_command("img", "v", "swap", ".ostrell-restore-1f", false, recorded), 5),
            (V{"swap", ".ostrell-restore-1f", "replace", recorded[0], recorded[1]}));
  EXPECT_EQ(tail(archive::tar_restore_command("/b/", "img", "v", "/backup/a.tar.gz", ".ostrell-restore-1f", true, recorded), 5),
            (V{"/backup/a.tar.gz", ".ostrell-restore-1f", "merge", recorded[0], recorded[1]}));
  // Position 4 follows docker, run, --rm and --init. The decision to read standard input is made
  // from the ending of the archive's path, because a tar restore has no password to wait for.
  EXPECT_EQ(archive::tar_restore_command("/srv/b/", "img", "v", "/backup/a/v/v_backup_20261215_000000.zip",
                                         ".ostrell-restore-1f", true)[4],
            "-i")
      << "a zip's restore reads the password option";
  EXPECT_EQ(archive::archive_check_command("/srv/b/", "img", "/backup/a/v/v_backup_20261215_000000.zip")[4], "-i");
  auto check = archive::archive_check_command("/srv/b/", "img:latest", "/backup/app/app_db/x.tar.gz");
  // The size is asserted before the indexes are used, so a shorter command ends the test here
  // instead of reading past its end. The twelve are docker, run, --rm, --init, -v, the mount, the
  // image, sh, -c, the script, the word check and the path; position 9, the script, is left out of
  // the comparison.
  ASSERT_EQ(check.size(), 12u);
  EXPECT_EQ(check[5], "/srv/b/:/backup:ro") << "a check never writes into the store";
  EXPECT_EQ((V{check[7], check[8], check[10], check[11]}), (V{"sh", "-c", "check", "/backup/app/app_db/x.tar.gz"}))
      << "the path is an argument of the script, never part of it";
  // Naming a volume changes two things together: it is mounted read-only at /data, and the word
  // "volume" is added at the end to tell the script that there is something to compare with. One
  // without the other would make the script look for an absent folder or skip the count.
  EXPECT_EQ(archive::archive_check_command("/srv/b/", "img", "/backup/x.tar.gz", "app_db"),
            (V{"docker", "run", "--rm", "--init", "-v", "/srv/b/:/backup:ro", "-v", "app_db:/data:ro", "img", "sh", "-c",
               archive::CHECK_SCRIPT, "check", "/backup/x.tar.gz", "volume"}))
      << "the volume is read, never written, to count what the archive does not hold";
  auto seal = archive::seal_command("/srv/b/", "img:latest", "a_v", "/backup/a/v/v.tar.gz.partial", "v.tar.gz", true);
  EXPECT_EQ(seal, (V{"docker", "run", "--rm", "--init", "-v", "a_v:/data:ro", "-v", "/srv/b/:/backup", "img:latest",
                     "sh", "-c", archive::SEAL_SCRIPT, "seal", "/backup/a/v/v.tar.gz.partial", "v.tar.gz", "tar"}));
  // The last parameter says whether the archive is a tar. True puts the word tar at the end of the
  // command, false makes it a zip's seal, which has to open the archive and therefore needs the
  // password on standard input.
  EXPECT_EQ(archive::seal_command("/srv/b/", "img", "a_v", "/backup/a/v/v.zip.partial", "v.zip", false)[4], "-i")
      << "a zip's seal reads the password option";
}

TEST(Staging, ChoiceLeavesRoomOnTheDisk)
{
  // The second constant is built from a 64-bit capable type before the shift. Products such as
  // 1000 * GiB exceed 32 bits, and so does 5 GiB, so the type matters for each operand of the rows
  // below.
  constexpr std::uintmax_t MiB = 1 << 20, GiB = std::uintmax_t{1} << 30;
  struct {
    const char* name;
    std::optional<std::uintmax_t> needed;
    std::optional<archive::DiskSpace> space;
    std::uintmax_t reserved;
    bool stage;
    // The reason is empty exactly when the copy is staged. It states numbers a person can check,
    // so the rounding to one decimal is part of what is compared.
    std::string reason;
  } cases[] = {
    {"fits", 100 * MiB, archive::DiskSpace{10 * GiB, 20 * GiB}, 0, true, ""},
    {"size unknown", std::nullopt, archive::DiskSpace{10 * GiB, 20 * GiB}, 0, false,
     "its size cannot be read on this host (a volume with driver options keeps its data elsewhere)"},
    {"space unknown", 100 * MiB, std::nullopt, 0, false, "the free space of the staging folder /st cannot be read"},
    {"larger than the free space", 20 * MiB, archive::DiskSpace{16 * MiB, 16 * MiB}, 0, false,
     "its copy needs 22.0 MiB in /st, where 16.0 MiB are free and 1.0 GiB must stay free"},
    {"would leave less than 1 GiB", 1 * GiB, archive::DiskSpace{2 * GiB, 10 * GiB}, 0, false,
     "its copy needs 1.1 GiB in /st, where 2.0 GiB are free and 1.0 GiB must stay free"},
    {"would leave less than 5% of a large disk", 10 * GiB, archive::DiskSpace{60 * GiB, 1000 * GiB}, 0, false,
     "its copy needs 11.0 GiB in /st, where 60.0 GiB are free and 50.0 GiB must stay free"},
    {"the other copies took the room", 1 * GiB, archive::DiskSpace{4 * GiB, 10 * GiB}, 2 * GiB, false,
     "its copy needs 1.1 GiB in /st, where 2.0 GiB are free beside the other copies and 1.0 GiB must stay free"},
    {"reserved beyond the free space", 1 * MiB, archive::DiskSpace{1 * GiB, 10 * GiB}, 2 * GiB, false,
     "its copy needs 1.1 MiB in /st, where 0 B are free beside the other copies and 1.0 GiB must stay free"},
  };
  for (const auto& c : cases) {
    // A copy is reckoned as its size and a tenth, and what must stay free is 1 GiB or 5% of the
    // disk, whichever is more. On the 1000 GiB disk 11 + 50 = 61 GiB are wanted and 60 are free,
    // so it is refused. Room promised to other copies is taken off first; with 1 GiB free and 2
    // GiB reserved the rest is shown as 0 and must not wrap round in unsigned arithmetic.
    const auto choice = archive::choose_staging(c.needed, c.space, c.reserved, "/st");
    EXPECT_EQ(choice.stage, c.stage) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
  }
  EXPECT_EQ(archive::tar_bytes(0, 0), 10240u) << "the end blocks, padded to a record";
  // Two entries add 1024 bytes each, 512 for the header and up to 512 of padding, and the end of
  // the stream adds 10240: 1000 + 2048 + 10240 = 13288. The estimate is at or above the need for
  // such entries, which is the right side to err on when room is being reserved.
  EXPECT_EQ(archive::tar_bytes(1000, 2), 1000u + 2048u + 10240u) << "a header and padding per entry";
}

TEST(Staging, FoldersAreRootsAloneAndGoWithTheirRun)
{
  testing_support::TempDir root;
  std::string path;
  {
    // The folder lives as long as this object. The inner block exists so that its end can be
    // observed: the path is copied out first, and after the closing brace the folder has to be
    // gone.
    const auto folder = archive::StagingFolder::create(root.path().string(), current_run(""));
    path = folder.path();
    // The name carries the process id of the run, followed by parts that tell several folders
    // apart. rfind with position 0 tests only whether the text begins this way. The process id
    // lets a later start decide whether the folder's run still goes.
    EXPECT_EQ(path.rfind(root.path().string() + "/ostrell-staging-" + std::to_string(::getpid()) + "-", 0), 0u) << path;
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    testing_support::write_file(std::filesystem::path(path) / "v.tar", "data");
    folder.remove("v.tar");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / "v.tar"));
    // This second file is left in place on purpose. Removing the folder must work while it still
    // holds something, as after a backup that was broken off between two volumes.
    testing_support::write_file(std::filesystem::path(path) / "w.tar", "data");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed with what it holds";
  // The parent folder is not created when it is missing. A mistyped staging folder thus leads to
  // an error and not to copies on whatever disk the path happens to fall on.
  EXPECT_THROW(archive::StagingFolder::create((root.path() / "missing").string(), current_run("")), Error);

  // A killed run's folder goes at the next start; a live run's and anything else stay.
  const auto live = archive::StagingFolder::create(root.path().string(), current_run(""));
  // The process id in this name is larger than Linux hands out, so no process can have it and the
  // folder counts as left behind. It contains a subfolder, so removing it must go through its
  // contents.
  const auto dead = root.path() / "ostrell-staging-999999999-1-abcdef";
  std::filesystem::create_directories(dead / "sub");
  std::filesystem::create_directories(root.path() / "ostrell-staging-notes");
  testing_support::write_file(root.path() / "ostrell-staging-2-3-file", "a file");
  // Exactly one path comes back, though four entries in the folder begin alike. The folder of the
  // running test has a live process, "notes" has no process id in its name, and the last one has a
  // fitting name but is a file. The list returned names what was removed, so that it can be
  // reported.
  EXPECT_EQ(archive::remove_stale_staging(root.path().string()), std::vector<std::string>{dead.string()});
  EXPECT_TRUE(std::filesystem::exists(live.path()));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "ostrell-staging-notes"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "ostrell-staging-2-3-file"));
  EXPECT_EQ(archive::remove_stale_staging((root.path() / "missing").string()), std::vector<std::string>{});
}

TEST(Runner, ExecutedFormAddsTheEngineAndTheRunLabel)
{
  using V = std::vector<std::string>;
  // The first list holds the engine's options and the second the options for a started container.
  // executed_form puts each in its own place: the engine's after "docker", the label directly
  // after "run" and before the image, where docker still reads options.
  const archive::Execution execution{{"--host", "unix:///x.sock"}, {"--label", "ostrell.run=host=h pid=1 start=2"}, {}, {}, false, {}};
  EXPECT_EQ(archive::executed_form({"docker", "run", "--rm", "img", "tar"}, execution),
            (V{"docker", "--host", "unix:///x.sock", "run", "--label", "ostrell.run=host=h pid=1 start=2", "--rm",
               "img", "tar"}));
  // The label goes only to "docker run": "docker volume ls" gets the engine's options alone, since
  // it starts no container that would have to be found again by its run.
  EXPECT_EQ(archive::executed_form({"docker", "volume", "ls"}, execution),
            (V{"docker", "--host", "unix:///x.sock", "volume", "ls"}));
  // An empty execution leaves the command as it was. The command ends right after "run" here, so
  // the place for the label lies at the end of the list, which must not be read beyond.
  EXPECT_EQ(archive::executed_form({"docker", "run"}, {}), (V{"docker", "run"}));
}

TEST(Runner, MaskedForms)
{
  // The argument after -P is the password. It contains a space to show that the whole argument is
  // replaced and not a word of it. The mask has a fixed length of eight characters, so it does not
  // give away how long the password is.
  const archive::CommandLine command{"docker", "run", "zip", "-P", "s3cret pw", "-r", "/a.zip", "/data"};
  const auto masked = archive::mask_command(command);
  EXPECT_EQ(masked[4], archive::MASK);
  EXPECT_EQ(command[4], "s3cret pw") << "the original is unchanged";
  EXPECT_EQ(archive::joined_form(masked), "docker run zip -P ******** -r /a.zip /data");
  EXPECT_EQ(archive::list_form(masked), "['docker', 'run', 'zip', '-P', '********', '-r', '/a.zip', '/data']");
  const archive::CommandLine plain{"docker", "run", "tar", "czf", "x"};
  EXPECT_EQ(archive::mask_command(plain), plain);
  // A command that ends with -P has nothing behind it to hide, and looking one place further would
  // read past the end. It comes back unchanged.
  EXPECT_EQ(archive::mask_command({"-P"}), archive::CommandLine{"-P"});

  // Scripts: one line is shown as it is, quoted; a longer one by its name.
  const auto restore = archive::mask_command(
      archive::tar_restore_command("/b/", "img", "v", "/backup/s/v/a.tar.gz", ".ostrell-restore-1f", false));
  EXPECT_EQ(archive::joined_form(restore),
            "docker run --rm --init -v v:/data -v /b/:/backup:ro img sh -c '<restore script>' restore restore "
            "/backup/s/v/a.tar.gz .ostrell-restore-1f replace");
  // The zip script is a single line and so appears in full, put in quotes. It shows how the
  // password travels: cat reads it from standard input into ZIPOPT, which zip reads as options,
  // and "$@" stands for the arguments from "zip" on... the word after the script is $0, the
  // shell's name.
  EXPECT_EQ(archive::joined_form(archive::mask_command(archive::zip_backup_command("/b/", "img", "v", "/backup/a.zip"))),
            "docker run --rm --init -i -v v:/data:ro -v /b/:/backup img sh -c "
            "'umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip \"$@\"' zip -r -y /backup/a.zip /data");
  // The result can be pasted into a shell. An apostrophe cannot stand inside single quotes, so the
  // quotes are closed, an escaped one is added and they are opened again; an empty argument is
  // shown as a pair of quotes, or it would vanish from the line.
  EXPECT_EQ(archive::joined_form({"echo", "it's", ""}), "echo 'it'\\''s' ''");
}

// Each script is its file in src/host/scripts/ below the header; what it shares with the
// program comes first, from the program's own definitions.
TEST(Runner, ScriptsAreTheirFilesWithWhatTheProgramHandsThem)
{
  // Each name is a script's file name. helper_script throws when something does not fit, so a new
  // script has to be added to this list to be covered by the check.
  for (const char* name : {"check", "seal", "precopy", "stage", "staging-probe", "unstage", "compress", "zip", "tar",
                           "restore"}) {
    EXPECT_NO_THROW(testing_support::helper_script(name)) << name;
  }
  const std::string restore = archive::RESTORE_SCRIPT;
  EXPECT_TRUE(restore.starts_with("P=" + std::string(archive::RESTORE_STATE) +
                                  "\nM='--xattrs --xattrs-include=* --acls --numeric-owner'\nset -eu\n"))
      << restore;
  // The second search starts one character after the first hit, and finding nothing proves that
  // the prefix occurs once, in the assignment to P. If the script spelt it out as well, a change
  // of the program's constant would leave the two with different ideas of which folders are state
  // folders.
  EXPECT_EQ(restore.find(archive::RESTORE_STATE, restore.find(archive::RESTORE_STATE) + 1), std::string::npos)
      << "the state folders' prefix is handed to the script, never spelt in it";
  const std::string copy_files = "C='.tree .l0 .l1 .s0 .s1 .force .proof'\n";
  // The definitions come before the script's own first command, here "set -u", under which the
  // shell stops at a variable that was not set. PRECOPY_SCRIPT and STAGE_SCRIPT begin with the
  // same list of names in C, after the tar options in the second case.
  EXPECT_TRUE(archive::PRECOPY_SCRIPT.starts_with(copy_files + "set -u\n")) << archive::PRECOPY_SCRIPT;
  EXPECT_TRUE(archive::STAGE_SCRIPT.starts_with(
      "M='--exclude=backups/ --xattrs --xattrs-include=* --acls --numeric-owner --sparse'\n" + copy_files))
      << archive::STAGE_SCRIPT;
  for (const char* line : {archive::ZIP_SCRIPT, archive::TAR_SCRIPT}) {
    // These two are shown whole in logged commands, which works only for one line. A # would begin
    // a comment that takes in the rest of that line, so neither character may occur in them.
    EXPECT_EQ(std::string(line).find_first_of("#\n"), std::string::npos) << "one line, shown whole: " << line;
  }
}

TEST(Runner, ZipPasswordOption)
{
  // What zip and unzip read back from their environment is exactly the password (checked
  // against Info-ZIP's own parser by the volume backup tests); the rest cannot be passed.
  const struct {
    std::string password;
    // Nothing here means that the password cannot be handed over in this way, and the caller has
    // to say so instead of passing something similar. The rule in the rows: without white space
    // the option is the bare -P and the password, quotes and backslashes included; with white
    // space the whole is put in quotes; white space together with a quote or a backslash is
    // refused.
    std::optional<std::string> option;
  } cases[] = {
      {"plain", "-Pplain"},
      {"-starts-with-dash", "-P-starts-with-dash"},
      {"q\"uote\\back", "-Pq\"uote\\back"},
      {"\"leading-quote", "-P\"leading-quote"},
      {"-zip pass 42", "\"-P-zip pass 42\""},
      {"tab\tand\nnewline", "\"-Ptab\tand\nnewline\""},
      {"sp ace\"", std::nullopt},
      {"sp ace\\", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::zip_password_option(c.password), c.option) << c.password;
  }
}

// ---- Inventory: recorded scales and stack volumes from service records ----

TEST(Inventory, RecordedScale)
{
  using K = engine::RecordedScale::Kind;
  struct {
    const char* service;
    engine::RecordedScale expected;
  } cases[] = {
    {R"({"Spec":{"Mode":{"Replicated":{"Replicas":3}}}})", {K::replicas, 3}},
    {R"({"Spec":{"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 0}},
    {R"({"Spec":{"Mode":{"Replicated":{}}}})", {K::replicas, 0}},
    {R"({"Spec":{"Mode":{"Global":{}}}})", {K::global, 0}},
    {R"({"Spec":{"Mode":{"ReplicatedJob":{}}}})", {K::none, 0}},
    // Left at 0 by an earlier run: the scale that run recorded, never the 0.
    {R"({"Spec":{"Labels":{"ostrell.stopped-scale":"3"},"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 3}},
    {R"({"Spec":{"Labels":{"ostrell.stopped-scale":"x"},"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 0}},
    {R"({"Spec":{}})", {K::none, 0}},
  };
  for (const auto& c : cases) {
    // A missing Replicas counts as 0. The label left by an earlier run wins over the 0 it
    // explains, so the service comes back with 3; a label that is no number is ignored. Global
    // services and jobs have kinds of their own, since neither has a number of replicas to set
    // back.
    EXPECT_EQ(engine::recorded_scale(engine::Json::parse(c.service)), c.expected) << c.service;
  }
}

TEST(Inventory, StackVolumeNames)
{
  // The mounts are gathered from two places, the container's list and a list directly in the task
  // template, where App_x stands. Binds and the volume without a Source are passed over, app_db is
  // mounted twice but listed once, and services without the inner parts must not cause an error.
  const auto services = engine::Json::parse(R"([
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[
        {"Type":"volume","Source":"appdata"}, {"Type":"bind","Source":"/etc"}, {"Type":"volume"},
        {"Type":"volume","Source":"app_db"}]}}}},
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[{"Type":"volume","Source":"app_db"},
        {"Type":"volume","Source":"app_Data"}]}, "Mounts":[{"Type":"volume","Source":"App_x"}]}}},
    {"Spec":{"TaskTemplate":{}}}, {"Spec":{}}])");
  EXPECT_EQ(engine::stack_volume_names(services), (std::vector<std::string>{"App_x", "app_Data", "app_db", "appdata"}));
}

TEST(Inventory, VolumeToServicesMap)
{
  const auto mounts = engine::parse_mounts(engine::Json::parse(R"([
    {"Type":"volume","Source":"shop_db","Target":"/a"}, {"Type":"bind","Source":"/etc","Target":"/b"},
    {"Type":"volume","Target":"/c"}, {"Type":"volume","Source":"shop_db","Target":"/d"}, 7])"));
  // Five entries go in and four come out: the number 7 is no object and is dropped. The volume
  // without a Source is kept, with the source empty, so that the list still shows each real mount;
  // only volume_services leaves it out.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1], (engine::Mount{"bind", "/etc", "/b"}));
  EXPECT_EQ(mounts[2].source, std::nullopt);
  const auto map = engine::volume_services({{"shop_web", mounts}, {"shop_worker", engine::parse_mounts(engine::Json::parse(
                                                                                    R"([{"Type":"volume","Source":"shop_db"}])"))}});
  EXPECT_EQ(map, (engine::VolumeServices{{"shop_db", {"shop_web", "shop_web", "shop_worker"}}}))
      << "a service is listed once per mount of the volume; binds and mounts without Source are passed over";
}

TEST(Inventory, ContainersARestoreWouldNotStop)
{
  const auto containers = engine::Json::parse(R"([
    {"Id":"aaaaaaaaaaaaaaaa","Names":["/shop_db.1.xyz"],"Labels":{"com.docker.swarm.service.name":"shop_db"}},
    {"Id":"bbbbbbbbbbbbbbbb","Names":["/debug-shell"],"Labels":{}},
    {"Id":"cccccccccccccccc","Names":["/other_app.1.q"],"Labels":{"com.docker.swarm.service.name":"other_app"}},
    {"Id":"dddddddddddddddd","Labels":{"ostrell.run":"host=h pid=1 start=2"}},
    {"Id":"eeeeeeeeeeeeeeee"}])");
  // The services that will be stopped are handed in by name. What remains is sorted: names lose
  // docker's leading slash, and the container without a name goes by the first 12 characters of
  // its id. The container with the ostrell.run label is one of the program's own helpers and is
  // left out.
  EXPECT_EQ(engine::foreign_containers(containers, {"shop_db", "shop_web"}),
            (std::vector<std::string>{"debug-shell", "eeeeeeeeeeee", "other_app.1.q"}))
      << "tasks of the services stopped and helpers are not in the way; plain containers and other services are";
  // An answer that is an object where a list is expected counts as no containers and does not
  // throw.
  EXPECT_TRUE(engine::foreign_containers(engine::Json::object(), {}).empty());
}

// ---- Progress rows ----

TEST(Progress, RowText)
{
  using terminal::Colour;
  using terminal::ProgressRow;
  // The fields are the text, its colour, the total and how much of it is done. render_row gets the
  // elapsed time, the width the text is padded to, the length of the bar and whether to colour.
  // With nothing done there is no pace, so the time left is shown as dashes and nothing is divided
  // by zero.
  const ProgressRow waiting{"shop_web", Colour::yellow, 100, 0};
  EXPECT_EQ(terminal::render_row(waiting, std::chrono::seconds(1), 10, 10, false), "shop_web   ----------   0% -:--:--");
  const ProgressRow stopping{"shop_web", Colour::yellow, 100, 20};
  // After 10 seconds 20 of 100 are done, 2 a second, so the remaining 80 take 40 seconds, shown as
  // 0:00:40. The bar of 10 places has 2 filled.
  EXPECT_EQ(terminal::render_row(stopping, std::chrono::seconds(10), 8, 10, false), "shop_web ━━--------  20% 0:00:40");
  const ProgressRow stopped{"shop_web stopped", Colour::green, 100, 100};
  EXPECT_EQ(terminal::render_row(stopped, std::chrono::seconds(3), 16, 4, false), "shop_web stopped ━━━━ 100% 0:00:00");
  const auto coloured = terminal::render_row(stopped, std::chrono::seconds(3), 16, 4, true);
  EXPECT_EQ(coloured.rfind("\x1b[32mshop_web stopped", 0), 0u) << "green description";

  // state_line compares two states of a row and gives a line only when something changed that is
  // worth one. From 0 to 20 is the start of the stop, from 20 to 21 nothing, and a changed text is
  // shown as it is. Where the rows cannot be redrawn, this keeps the output to a few lines.
  EXPECT_EQ(terminal::state_line(waiting, stopping), "shop_web: stopping");
  EXPECT_EQ(terminal::state_line(stopping, ProgressRow{"shop_web", Colour::yellow, 100, 21}), std::nullopt);
  EXPECT_EQ(terminal::state_line(stopping, stopped), "shop_web stopped");
  EXPECT_EQ(terminal::state_line(waiting, ProgressRow{"g (global—cannot stop)", Colour::red, 100, 0}),
            "g (global—cannot stop)");
}

TEST(Progress, HelperStatusText)
{
  struct {
    std::chrono::seconds elapsed;
    std::optional<std::uintmax_t> written;
    const char* text;
  } cases[] = {
    {std::chrono::seconds(0), std::nullopt, "Volume Restore shop_db: 0:00:00"},
    {std::chrono::seconds(3725), 0, "Volume Restore shop_db: 1:02:05, 0 B written (0 B/s)"},
    {std::chrono::seconds(0), 4096, "Volume Restore shop_db: 0:00:00, 4.0 KiB written"},
    {std::chrono::seconds(2), 5 * 1024 * 1024, "Volume Restore shop_db: 0:00:02, 5.0 MiB written (2.5 MiB/s)"},
  };
  for (const auto& c : cases) {
    // 3725 seconds are 1:02:05. The three forms of the second part differ: nothing known leaves it
    // out, 0 bytes are shown as such, and at 0 seconds the amount comes without a pace, since
    // there is no time to divide by. 5 MiB in 2 seconds give 2.5 MiB/s.
    EXPECT_EQ(terminal::status_text("Volume Restore", "shop_db", c.elapsed, c.written), c.text);
  }
  // With how much of the volume was read: its share and the time left at the pace so far.
  EXPECT_EQ(terminal::status_text("Volume Backup", "shop_db", std::chrono::seconds(10), 1048576, 256u << 20, 1024u << 20),
            "Volume Backup shop_db: 0:00:10, 25% of 1.0 GiB read, about 0:00:30 left, 1.0 MiB written (102.4 KiB/s)");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(0), std::nullopt, 0, 1000),
            "Volume Backup v: 0:00:00, 0% of 1000 B read");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(5), std::nullopt, 5000, 1000),
            "Volume Backup v: 0:00:05, 100% of 1000 B read, about 0:00:00 left")
      << "more read than the folder holds (sparse files, metadata) stays at 100%";
  // No guess from the first seconds' pace, nor from a sliver of the whole.
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(4), std::nullopt, 500, 1000),
            "Volume Backup v: 0:00:04, 50% of 1000 B read");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(30), std::nullopt, 19, 1000),
            "Volume Backup v: 0:00:30, 1% of 1000 B read");
  // The time left appears from 2% on: 20 of 1000 bytes in 30 seconds leave 980, which take 30 *
  // 980 / 20 = 1470 seconds, or 0:24:30. With 19 bytes, shown as 1%, the line above has no
  // estimate, and neither has the one at 4 seconds although half is read.
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(30), std::nullopt, 20, 1000),
            "Volume Backup v: 0:00:30, 2% of 1000 B read, about 0:24:30 left");
}

// ---- Run identity and what a second signal names ----

#include "flows/restore_ahead.hpp"
#include "flows/restore_check.hpp"
#include "flows/service_guard.hpp"
#include "util/identity.hpp"

TEST(Identity, LabelsNameARunThatCanBeFoundAgain)
{
  // A run is described by its node, boot, pid namespace, process id and start time, besides the
  // host name. The boot is expected as a UUID, 32 hexadecimal digits and 4 hyphens, hence 36
  // characters. The process id alone would not do, since the system hands it out again.
  const RunId self = current_run("n0de1d");
  EXPECT_GT(self.start, 0u);
  EXPECT_EQ(self.boot.size(), 36u);
  EXPECT_FALSE(self.ns.empty());
  // Writing and reading must be exact opposites, because the label on a container or a file is
  // what a later run has to go by when it asks whether this run still goes.
  EXPECT_EQ(parse_run_label(to_label(self)), self);
  // The reader is strict: a missing, repeated, additional or misplaced field, a process id of 0 or
  // below and a value with a second equals sign each refuse the whole label. A half-understood
  // label could name the wrong process, and what belongs to it might be taken for left over.
  for (const char* bad : {"", "host=h pid=1", "host= pid=1 start=2", "host=h pid=x start=2", "host=h pid=0 start=2",
                          "host=h pid=1 start=2 more", "pid=1 host=h start=2", "host=h pid=1 start=2 start=3",
                          "node=n boot=b ns=1 pid=2 start=3", "node=n boot=b ns=1 pid=2 start=3 host=h x=y",
                          "node=n boot=b ns=1 pid=-2 start=3 host=h", "node=n boot=b=c ns=1 pid=2 start=3 host=h"}) {
    EXPECT_EQ(parse_run_label(bad), std::nullopt) << bad;
  }
  RunId older;
  // The short label has no node, boot or namespace, and these stay empty in the result. An
  // identity with an empty node is also written in the short form again, so such a label survives
  // being read and written.
  older.host = "node-1";
  older.pid = 42;
  older.start = 7;
  EXPECT_EQ(parse_run_label("host=node-1 pid=42 start=7"), older) << "labels of the version before";
  EXPECT_EQ(to_label(older), "host=node-1 pid=42 start=7");
}

TEST(Identity, WhatARunCanTellOfAnother)
{
  const RunId self = current_run("n0de1d");
  // Makes a copy of this run's identity and lets the caller change it, so each row below differs
  // from a live process in just what its text says.
  const auto with = [&self](auto change) {
    RunId run = self;
    change(run);
    return run;
  };
  const struct {
    const char* what;
    RunId other;
    // Three answers are needed and not two. "Ended" is given only where this process can know it:
    // the same node with another boot, or the same namespace with the process gone or its start
    // time different. Another node or namespace cannot be looked into, so the answer is "unknown",
    // which must not be treated as "ended".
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
  // With no services the text is empty, so a caller can add it without asking first. Each pair is
  // the service and the scale it has to get back, in the form NAME=N that "docker service scale"
  // takes.
  EXPECT_EQ(flows::left_stopped({}), "");
  EXPECT_EQ(flows::left_stopped({{"shop_db", 3}, {"shop_web", 1}}), "shop_db=3, shop_web=1");
}

// ---- The command line ----

#include "command_line.hpp"

TEST(CommandLine, Parses)
{
  using Kind = ostrell::Invocation::Kind;
  using V = std::vector<std::string>;
  const auto parse = [](const V& args) { return ostrell::parse_command_line(args); };
  EXPECT_EQ(parse({}).kind, Kind::menu);
  EXPECT_EQ(parse({"--help"}).kind, Kind::help);
  // The same arguments without -h would lead to a restore. Help is recognised at any place, so
  // adding -h to a finished command line does not run it.
  EXPECT_EQ(parse({"restore", "--stack", "x", "-h"}).kind, Kind::help) << "help wins anywhere";
  EXPECT_EQ(parse({"--version"}).kind, Kind::version);

  // An option that takes names goes on taking them until the next option, and repeating it adds to
  // the list instead of replacing it. The form with an equals sign brings one name, so the result
  // is shop, blog and wiki in this order.
  auto backup = parse({"backup", "--stack", "shop", "blog", "--stack=wiki"});
  EXPECT_EQ(backup.kind, Kind::backup);
  EXPECT_EQ(backup.stacks, (V{"shop", "blog", "wiki"}));
  EXPECT_TRUE(parse({"backup", "--all-stacks"}).all_stacks);
  auto volumes = parse({"backup", "--volume", "shop_db", "loose", "--folder", "misc"});
  EXPECT_EQ(volumes.volumes, (V{"shop_db", "loose"}));
  EXPECT_EQ(volumes.folder, "misc");

  auto restore = parse({"restore", "--stack", "shop", "--at", "2026-12-15 00:46", "--yes"});
  EXPECT_EQ(restore.kind, Kind::restore);
  // A time without seconds stands for the end of its minute, 00:46:59. The restore takes the
  // newest run up to that time, so a run that was made at 00:46:12 is included when somebody types
  // the minute they see in the list.
  EXPECT_EQ(restore.at, "20261215_004659");
  EXPECT_TRUE(restore.yes);
  auto one = parse({"restore", "--volume", "shop_db", "--from", "shop", "--archive", "shop_db_backup_20261215_000000.zip"});
  EXPECT_EQ(one.volumes, V{"shop_db"});
  EXPECT_EQ(one.from, "shop");
  EXPECT_EQ(one.archive, "shop_db_backup_20261215_000000.zip");
  EXPECT_FALSE(one.yes);
  // No node given is kept apart from an empty name, since only the first leaves the choice of the
  // node to later code.
  EXPECT_EQ(one.node, std::nullopt);
  EXPECT_EQ(parse({"restore", "--volume", "shop_db", "--node", "node3", "--yes"}).node, "node3");
  EXPECT_EQ(parse({"restore", "--node=5hxhb4i2", "--volume", "shop_db"}).node, "5hxhb4i2");

  EXPECT_EQ(parse({"list"}).kind, Kind::list);
  EXPECT_EQ(parse({"list", "--stack", "shop"}).stacks, V{"shop"});
  auto prune = parse({"prune", "--keep", "2", "--dry-run"});
  EXPECT_EQ(prune.keep, 2u);
  EXPECT_TRUE(prune.dry_run);
}

TEST(CommandLine, RefusesWithTheReason)
{
  const struct {
    std::vector<std::string> args;
    // Only the beginning of the message is compared, which lets a row state the part that matters.
    // Several rows use this to stop at "needs one of" or "takes a real time".
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"--version", "x"}, "--version takes nothing more"},
      {{"backup"}, "backup needs one of --stack NAME..., --all-stacks or --volume NAME..."},
      {{"backup", "--stack", "a", "--all-stacks"}, "backup needs one of"},
      {{"backup", "--stack"}, "--stack needs a name"},
      {{"backup", "--stack", "a", "--folder", "f"}, "--folder does not go with 'backup --stack'"},
      {{"backup", "--stack", "a", "--yes"}, "unknown option '--yes' for 'backup'"},
      {{"restore", "--stack", "a", "--volume", "v"}, "restore needs one of --stack NAME... or --volume NAME"},
      {{"restore", "--volume", "v", "w"}, "restore --volume takes one volume"},
      {{"restore", "--volume", "v", "--at", "20261215_000000"}, "--at does not go with 'restore --volume'"},
      {{"restore", "--stack", "a", "--at", "yesterday"}, "--at takes a real time: YYYYMMDD_HHMMSS, YYYYMMDD, "},
      {{"restore", "--stack", "a", "--at", "2026-13-45"}, "--at takes a real time: YYYYMMDD_HHMMSS, YYYYMMDD, "},
      {{"restore", "--stack", "a", "--at=20200101_256199"}, "--at takes a real time"},
      {{"restore", "--stack", "a", "--archive", "x.tar.gz"}, "--archive does not go with 'restore --stack'"},
      {{"restore", "--yes", "extra"}, "unexpected argument 'extra' for 'restore'"},
      {{"prune"}, "prune needs --keep N with N of at least 1"},
      {{"prune", "--keep", "0"}, "prune needs --keep N"},
      {{"prune", "--keep", "two"}, "--keep 'two' is not a number"},
      {{"list", "--volume", "v"}, "unknown option '--volume' for 'list'"},
      {{"restore", "--stack", "a", "--node", "node2"}, "--node does not go with 'restore --stack'"},
      {{"restore", "--volume", "v", "--node"}, "--node needs a name"},
      {{"restore", "--volume", "v", "--node", "a", "b"}, "--node takes one value, got 2"},
      {{"backup", "--volume", "v", "--node", "node2"}, "unknown option '--node' for 'backup'"},
      {{"list", "--node", "node2"}, "unknown option '--node' for 'list'"},
      {{"prune", "--keep", "1", "--node=node2"}, "unknown option '--node' for 'prune'"},
  };
  for (const auto& c : cases) {
    try {
      ostrell::parse_command_line(c.args);
      // Runs only when the line was accepted. Without it a row whose arguments suddenly became
      // valid would pass unnoticed, because the comparison stands in the handler.
      ADD_FAILURE() << c.error << ": accepted";
    } catch (const ostrell::UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(CommandLine, TimeKeys)
{
  const struct {
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {"20261215_004612", "20261215_004612"}, {"2026-12-15 00:46:12", "20261215_004612"},
      {"2026-12-15T00:46", "20261215_004659"}, {"2026-12-15", "20261215_235959"},
      {"20261215", "20261215_235959"},         {"2026-12-15 0:46", std::nullopt},
      {"", std::nullopt},                      {"20261215_0046", std::nullopt},
  };
  // Parts that were left out are filled up to the end of what was given: a day becomes 23:59:59
  // and a minute gets 59 seconds. The compact form has to be complete, so 20261215_0046 is
  // refused, and a one-digit hour is refused too; both would give keys that no longer sort as
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(ostrell::time_key(c.text), c.key) << c.text;
  }
}

TEST(CommandLine, TimeKeysNameRealTimes)
{
  const struct {
    std::string text;
    bool real;
  } cases[] = {
      {"20240229_120000", true},      {"2000-02-29", true},           {"20260228", true},
      {"20261231_235959", true},      {"20260101_000000", true},      {"2026-04-30 23:59:59", true},
      {"2026-01-31T00:00", true},     {"2026-13-45", false},          {"20261345", false},
      {"20200101_256199", false},     {"2020-02-30", false},          {"2026-02-29", false},
      {"1900-02-29", false},          {"2026-04-31", false},          {"20260001", false},
      {"20260100", false},            {"20261215_240000", false},     {"2026-12-15 23:60", false},
      {"2026-12-15 12:00:60", false}, {"2026-00-10T10:00", false},
  };
  // The form being right is not enough, the day must exist. 2000 is a leap year because 400
  // divides it, 1900 is none although 4 divides it, and 2026 has no 29 February. Hour 24 and
  // second 60 are refused as well. An impossible time would still compare as text and quietly
  // choose some run.
  for (const auto& c : cases) {
    EXPECT_EQ(ostrell::time_key(c.text).has_value(), c.real) << c.text;
  }
  try {
    ostrell::parse_command_line({"restore", "--stack", "a", "--at", "2020-02-30"});
    ADD_FAILURE() << "an impossible day was accepted";
  } catch (const ostrell::UsageError& e) {
    // The message lists the accepted forms, so the whole text is compared here once; the table of
    // refusals checks its beginning only.
    EXPECT_EQ(std::string(e.what()),
              "--at takes a real time: YYYYMMDD_HHMMSS, YYYYMMDD, \"YYYY-MM-DD\" or \"YYYY-MM-DD HH:MM[:SS]\"");
  }
}

#include "commands.hpp"

TEST(CommandLine, TheNodeOfNode)
{
  // The fields used here are the node's id, its host name and, at the end, whether it is this
  // node. The ids are chosen for their beginnings: "ab" fits two of them, "xyz" only one, and two
  // nodes share the host name twin.
  const std::vector<engine::SwarmMember> members = {{"abc123", "node1", true, true, true},
                                                    {"abd456", "node2", true, true, false},
                                                    {"xyz789", "twin", true, true, false},
                                                    {"xyw000", "twin", true, true, false}};
  const struct {
    const char* name;
    std::string id_or_error;
  } cases[] = {
      {"node2", "abd456"},
      {"abc123", "abc123"},
      {"xyz", "xyz789"},
      {"node9", "--node 'node9' names no node of this swarm (its nodes: node1, node2, twin, twin)"},
      {"twin", "--node 'twin' names several nodes of this swarm (xyz789, xyw000); name one by its id"},
      {"ab", "--node 'ab' names several nodes of this swarm (abc123, abd456); name one by its id"},
  };
  for (const auto& c : cases) {
    try {
      // One column holds the id or the message, and both ways out of node_option are compared with
      // it. An accepted name where a refusal is expected therefore fails here, since an id does
      // not equal the message, and no separate failure is needed after the call.
      EXPECT_EQ(node_option(members, c.name), c.id_or_error) << c.name;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.id_or_error) << c.name;
    }
  }
}

// ---- The catalog: archives, backup runs, retention ----

#include "archive/catalog.hpp"

namespace {

// A store with the given files (relative to its root) holding their names as content.
struct CatalogFixture {
  // The order of the two members matters: members are built in the order they are declared, and
  // the store's path is taken from this folder. Swapped, the store would be built from an object
  // that does not exist yet.
  testing_support::TempDir dir;
  archive::Store store{dir.path().string() + "/"};
  void add(const std::string& relative)
  {
    std::filesystem::create_directories((dir.path() / relative).parent_path());
    testing_support::write_file(dir.path() / relative, relative);
  }
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }
};

} // namespace

TEST(Catalog, RunsAndRetention)
{
  CatalogFixture f;
  // Three runs of shop (db and media), the middle one interrupted after db; zips of the volume
  // backup beside them; an old archive from before the manifests; a partial file.
  for (const char* time : {"20261201_000000", "20261202_000000", "20261203_000000"}) {
    for (const char* volume : {"shop_db", "shop_media"}) {
      // Leaves out the media archive of the middle run, as if the run had been broken off between
      // the two volumes. Further down the same run gets no manifest, and that is what makes it
      // incomplete for the catalog.
      if (std::string(time) == "20261202_000000" && std::string(volume) == "shop_media") {
        continue;
      }
      f.add(fmt::format("shop/{0}/{0}_backup_{1}.tar.gz", volume, time));
      f.add(fmt::format("shop/{0}/{0}_backup_{1}.tar.gz.sha256", volume, time));
    }
    if (std::string(time) != "20261202_000000") {
      archive::write_manifest(f.store, "shop", time,
                              {{"shop_db", f.at(fmt::format("shop/shop_db/shop_db_backup_{}.tar.gz", time))},
                               {"shop_media", f.at(fmt::format("shop/shop_media/shop_media_backup_{}.tar.gz", time))}});
    }
  }
  f.add("shop/shop_db/shop_db_backup_20261130_000000.tar.gz");
  f.add("shop/shop_db/shop_db_backup_20261204_000000.tar.gz.partial");
  for (const char* time : {"20261201_120000", "20261202_120000", "20261203_120000"}) {
    f.add(fmt::format("shop/shop_db/shop_db_backup_{}.zip", time));
  }
  f.add("shop/shop_db/notes.txt");

  const auto runs = archive::backup_runs(f.store, "shop");
  // The middle run wrote an archive but no manifest, so it is not a run one can restore. The
  // archive of 30 November has no manifest either. The runs come newest first, and both run_at and
  // the indexes here depend on that.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].time, "20261203_000000");
  EXPECT_EQ(runs[1].volumes.at("shop_media"), f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz"));
  EXPECT_EQ(archive::run_at(runs, std::nullopt)->time, "20261203_000000");
  // The time asked for lies after the interrupted run of 2 December, yet the answer is the run of
  // 1 December, the newest complete one up to then. Asking for a time before the first complete
  // run gives none and not the nearest later one.
  EXPECT_EQ(archive::run_at(runs, "20261202_235959")->time, "20261201_000000");
  EXPECT_FALSE(archive::run_at(runs, "20261130_000000"));

  const auto db = archive::archives_in(f.store, "shop", "shop_db");
  // The list is ordered by time over both kinds, so the zip of 3 December 12:00 stands before the
  // tar.gz of the same day at 00:00. "checked" says that a checksum file lies beside the archive,
  // which the oldest one does not have.
  ASSERT_EQ(db.size(), 7u) << "four tar.gz and three zips; no partial, no other file";
  EXPECT_EQ(db[0].name, "shop_db_backup_20261203_120000.zip");
  EXPECT_TRUE(db[0].zip);
  EXPECT_TRUE(db[1].checked);
  EXPECT_FALSE(db.back().checked);

  using V = std::vector<std::string>;
  // Runs and zips are counted apart: the two complete runs stay, and so do the zips of 2 and 3
  // December. The archive of the broken-off run goes although it is younger than the kept run of 1
  // December, together with its checksum. The plan only lists paths, in sorted order.
  EXPECT_EQ(archive::prune_plan(f.store, 2),
            (V{f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_120000.zip"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256")}))
      << "the two newest runs stay, with the newest two zips";
  // With one run kept, that of 1 December goes as a whole: both volumes' archives, their checksums
  // and the manifest. Leaving the manifest would offer a run whose archives are missing.
  EXPECT_EQ(archive::prune_plan(f.store, 1),
            (V{f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz.sha256"),
               f.at("shop/shop_db/shop_db_backup_20261201_120000.zip"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256"),
               f.at("shop/shop_db/shop_db_backup_20261202_120000.zip"),
               f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz"),
               f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz.sha256"),
               f.at("shop/shop_run_20261201_000000.json")}));
}

// A volume that left the stack keeps its last archive, however old its run: prune never takes
// the newest archive of a folder.
TEST(Catalog, PruneNeverTakesTheNewestArchiveOfAFolder)
{
  CatalogFixture f;
  // Builds the path relative to the store, so the same text serves to create the file, to enter it
  // in the manifest and to name it in the expected plan.
  const auto archive_of = [](const std::string& volume, const std::string& time) {
    return fmt::format("shop/{0}/{0}_backup_{1}.tar.gz", volume, time);
  };
  for (const std::string time : {"20261201_000000", "20261203_000000"}) {
    std::map<std::string, std::string> volumes;
    for (const std::string volume : {"shop_db", "shop_old"}) {
      if (volume == "shop_old" && time != "20261201_000000") {
        continue; // removed from the stack after the first run
      }
      f.add(archive_of(volume, time));
      volumes[volume] = f.at(archive_of(volume, time));
    }
    archive::write_manifest(f.store, "shop", time, volumes);
  }
  using V = std::vector<std::string>;
  // One run is kept, so the first run goes: its manifest and the archive of shop_db, which has a
  // newer one. The archive of shop_old belongs to the same run but is the last of its folder, so
  // it stays, now without a manifest that names it.
  EXPECT_EQ(archive::prune_plan(f.store, 1),
            (V{f.at(archive_of("shop_db", "20261201_000000")), f.at("shop/shop_run_20261201_000000.json")}))
      << "shop_old's only archive stays";
}

TEST(Catalog, LinksBelowTheRootAreNotPartOfTheStore)
{
  namespace fs = std::filesystem;
  CatalogFixture f;
  testing_support::TempDir elsewhere;
  // Creates a file outside the store and returns its path, so that it can be linked to. Each has a
  // proper archive name: if links were followed, these files would be listed, restored or removed
  // like the store's own.
  const auto outside = [&](const std::string& relative) {
    fs::create_directories((elsewhere.path() / relative).parent_path());
    testing_support::write_file(elsewhere.path() / relative, relative);
    return elsewhere.path() / relative;
  };
  for (const char* time : {"20261201_000000", "20261202_000000", "20261203_000000"}) {
    f.add(fmt::format("shop/shop_db/shop_db_backup_{}.tar.gz", time));
    outside(fmt::format("linked/linked_db/linked_db_backup_{}.tar.gz", time));
    outside(fmt::format("media/shop_media_backup_{}.tar.gz", time));
  }
  f.add("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256");
  // A linked stack folder, a linked volume folder, a linked archive and a linked checksum; a
  // manifest that is a link, and one whose archive lies behind the linked volume folder.
  fs::create_directory_symlink(elsewhere.path() / "linked", f.at("linked"));
  fs::create_directory_symlink(elsewhere.path() / "media", f.at("shop/shop_media"));
  fs::create_symlink(outside("old.tar.gz"), f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"));
  fs::create_symlink(outside("sum"), f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz.sha256"));
  // This manifest is a real file in the right place, but its archive is reached only through the
  // linked volume folder. The one made below is the reverse, a link to a manifest whose archive is
  // real. Neither may count as a run.
  archive::write_manifest(f.store, "shop", "20261203_000000",
                          {{"shop_media", f.at("shop/shop_media/shop_media_backup_20261203_000000.tar.gz")}});
  testing_support::write_file(elsewhere.path() / "run.json",
                              R"({"stack":"shop","time":"20261202_000000","volumes":[{"volume":"shop_db",)"
                              R"("archive":"shop_db/shop_db_backup_20261202_000000.tar.gz","sha256":""}]})");
  fs::create_symlink(elsewhere.path() / "run.json", f.at("shop/shop_run_20261202_000000.json"));

  using V = std::vector<std::string>;
  EXPECT_EQ(f.store.applications(), V{"shop"});
  EXPECT_EQ(f.store.volume_folders("shop"), V{"shop_db"});
  EXPECT_EQ(f.store.volume_folders("linked"), V{});
  EXPECT_TRUE(archive::archives_in(f.store, "linked", "linked_db").empty());
  EXPECT_TRUE(archive::archives_in(f.store, "shop", "shop_media").empty());
  EXPECT_FALSE(f.store.latest("shop", "shop_media"));
  EXPECT_TRUE(archive::backup_runs(f.store, "shop").empty());
  const auto db = archive::archives_in(f.store, "shop", "shop_db");
  // The order is by time: 3 December without a checksum, 2 December with a real one, 1 December
  // with a linked one. The linked archive of 30 November does not appear at all, though its name
  // fits.
  ASSERT_EQ(db.size(), 3u) << "the real archives, not the link";
  EXPECT_TRUE(db[1].checked);
  EXPECT_FALSE(db[2].checked) << "a linked checksum is none";
  // No run counts here, so the newest archive alone stays and the two older ones go, with the one
  // real checksum. The linked archive and the linked checksum are not in the plan, since pruning
  // deals only with files of the store itself.
  EXPECT_EQ(archive::prune_plan(f.store, 1), (V{f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz"),
                                                f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
                                                f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256")}));

  // The root itself may be a link.
  fs::create_directory_symlink(f.dir.path(), elsewhere.path() / "root");
  // The rule holds for what lies below the root, not for the root. Somebody may well have a link
  // as backup folder that leads to another disk, and the store has to work through it as usual.
  const archive::Store through((elsewhere.path() / "root").string() + "/");
  EXPECT_EQ(through.applications(), V{"shop"});
  EXPECT_EQ(archive::archives_in(through, "shop", "shop_db").size(), 3u);

  const struct {
    std::string path;
    bool contained;
  } cases[] = {
      {f.store.root(), true},           {f.at("shop") + "/", true},    {f.at("shop/shop_db/x.tar.gz"), true},
      {f.at("missing/x"), true},        {f.at("linked"), false},       {f.at("linked") + "/", false},
      {f.at("linked/linked_db"), false}, {f.at("shop/shop_media/x"), false}, {f.at("shop/../shop"), false},
      {"/elsewhere/shop", false},
  };
  for (const auto& c : cases) {
    // contains judges the path and what exists along it. A path that is still missing may be
    // inside, as for a new archive. A link on the way or ".." refuses it, even where
    // "shop/../shop" would lead back to a folder of the store.
    EXPECT_EQ(f.store.contains(c.path), c.contained) << c.path;
  }

  const std::string beyond = f.at("linked/linked_db/linked_db_backup_20261201_000000.tar.gz");
  // remove gives an error code, so EXPECT_FALSE in the lines below means that it succeeded. A
  // linked folder on the way is an error and leaves the file alone. A link as the last part is
  // removed itself, and a file that is already gone counts as success, so a prune can be repeated.
  EXPECT_EQ(f.store.remove(beyond), std::errc::too_many_symbolic_link_levels) << "no removing through a link";
  EXPECT_TRUE(fs::exists(beyond));
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz")));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "old.tar.gz")) << "a link goes, not what it points to";
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz")));
  EXPECT_FALSE(fs::exists(f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz")));
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/gone"))) << "a file already gone";
  // Nor is a new archive's folder made, nor its mode changed, through one.
  const auto linked_mode = fs::status(elsewhere.path() / "linked").permissions();
  // create sets folder modes, and done through a link it would change a folder outside the store.
  // It has to refuse before it touches anything, which the comparison of the modes shows, and it
  // does so for a linked stack folder as well as for a linked volume folder.
  EXPECT_THROW(f.store.create("linked", "linked_db", archive::TAR_GZ), Error);
  EXPECT_THROW(f.store.create("shop", "shop_media", archive::TAR_GZ), Error);
  EXPECT_EQ(fs::status(elsewhere.path() / "linked").permissions(), linked_mode);
}

TEST(Catalog, PartialFilesOfEndedRunsAreRemoved)
{
  testing_support::TempDir dir;
  const std::string root = dir.path().string() + "/";
  // Two stores on the same folder stand for two runs at the same time. They differ only in the
  // label, which claim writes beside the partial file and by which a later run can tell whose file
  // it is.
  const archive::Store mine(root, "host=h pid=1 start=1");
  const archive::Store theirs(root, "host=h pid=2 start=2");
  const auto ended = mine.create("shop", "shop_db", archive::TAR_GZ);
  const auto going = theirs.create("shop", "shop_web", archive::TAR_GZ);
  EXPECT_FALSE(std::filesystem::exists(ended.partial_owner())) << "named only once a helper is about to write";
  mine.claim(ended);
  theirs.claim(going);
  for (const auto& file : {ended.partial(), ended.partial_checksum(), going.partial()}) {
    testing_support::write_file(file, "half written");
  }
  // The store does not decide itself whether a run has ended: it hands the label read from the
  // owner file to this function. The result names only the partial archive, although its checksum
  // and its owner file are removed with it, as the next lines check.
  EXPECT_EQ(mine.remove_ended_partials([](const std::string& owner) { return owner == "host=h pid=1 start=1"; }),
            std::vector<std::string>{ended.partial()});
  EXPECT_FALSE(std::filesystem::exists(ended.partial()));
  EXPECT_FALSE(std::filesystem::exists(ended.partial_checksum()));
  EXPECT_FALSE(std::filesystem::exists(ended.partial_owner()));
  EXPECT_TRUE(std::filesystem::exists(going.partial())) << "a run that still goes keeps its partial file";
  EXPECT_TRUE(std::filesystem::exists(going.partial_owner()));
  theirs.discard(going);
  EXPECT_FALSE(std::filesystem::exists(going.partial_owner())) << "it goes with the partial file";
}

#include <grp.h>
#include <sys/stat.h>

namespace {

// The gid of the first of these groups the host knows, or nothing.
std::optional<unsigned> some_group()
{
  for (const char* name : {"nogroup", "users"}) {
    // getgrnam gives a null pointer for an unknown name, which makes the condition false and leads
    // to the next name. The number is copied out at once, since the record belongs to the C
    // library and may be overwritten by a later call.
    if (const struct group* found = ::getgrnam(name)) {
      return found->gr_gid;
    }
  }
  return std::nullopt;
}

} // namespace

TEST(ArchiveStore, FoldersAndFinishedFilesAreRootsOrAlsoTheGroups)
{
  namespace fs = std::filesystem;
  const auto group = some_group();
  if (!group) {
    GTEST_SKIP() << "no group nogroup or users on this host";
  }
  const struct {
    std::optional<unsigned> group;
    // Modes in octal. Without a group only the owner gets in, 0700 and 0600. With one the group
    // may list folders and read files, 0750 and 0640, but may not write, and others get nothing in
    // either case.
    unsigned folder_mode, file_mode;
  } cases[] = {{std::nullopt, 0700, 0600}, {group, 0750, 0640}};
  for (const auto& c : cases) {
    const std::string context = c.group ? "group " + std::to_string(*c.group) : "root alone";
    testing_support::TempDir dir;
    const std::string root = dir.path().string() + "/";
    // A stack folder an older run or a person left open to all.
    fs::create_directory(root + "app");
    // The folder begins with a mode that is too open, so the test covers the tightening of an
    // existing folder and not only the mode given to a new one.
    fs::permissions(root + "app", fs::perms(0755));
    const auto root_mode = fs::status(dir.path()).permissions();
    const archive::Store store(root, "host=h pid=1 start=1", {c.group});
    const auto archive = store.create("app", "app_db", archive::TAR_GZ);
    store.claim(archive);
    // What the helpers leave: written under umask 077.
    for (const auto& file : {archive.partial(), archive.partial_checksum()}) {
      testing_support::write_file(file, "x");
      fs::permissions(file, fs::perms(0600));
    }
    // lstat looks at the entry itself and does not follow a link. The mask 07777 cuts off the file
    // type and keeps the permissions with the three special bits, so an unexpected set-group-ID
    // bit would show as a difference as well.
    const auto mode_of = [](const std::string& path) {
      struct stat info {};
      EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
      return std::make_pair(info.st_mode & 07777u, static_cast<unsigned>(info.st_gid));
    };
    // This has to be checked before the commit, because the owner file exists only while the
    // archive is unfinished. In the row with a group it is 0600 too: opening a file to the group
    // is part of finishing it.
    EXPECT_EQ(mode_of(archive.partial_owner()).first, 0600u) << context << ": a partial file's are root's alone";
    ASSERT_TRUE(store.commit(archive, true).ok) << context;
    archive::write_manifest(store, "app", "20261201_000000", {{"app_db", archive.path}});
    for (const auto& folder : {root + "app", archive.folder}) {
      const auto [mode, gid] = mode_of(folder);
      EXPECT_EQ(mode, c.folder_mode) << context << ": " << folder << " has mode " << std::oct << mode;
      // Without a configured group the files keep whatever group the process has, which depends on
      // who runs the test, so the group is compared only where one was asked for. The mode is
      // compared in both rows.
      if (c.group) {
        EXPECT_EQ(gid, *c.group) << context << ": " << folder;
      }
    }
    for (const auto& file : {archive.path, archive.path + archive::CHECKSUM,
                             archive::manifest_path(store, "app", "20261201_000000")}) {
      const auto [mode, gid] = mode_of(file);
      EXPECT_EQ(mode, c.file_mode) << context << ": " << file << " has mode " << std::oct << mode;
      if (c.group) {
        EXPECT_EQ(gid, *c.group) << context << ": " << file;
      }
    }
    // The modes are set for what lies below the root. The root's own mode belongs to whoever made
    // the folder and must be the same before and after.
    EXPECT_EQ(fs::status(dir.path()).permissions(), root_mode) << context << ": the root keeps its mode";
  }
}

TEST(ArchiveStore, ACommitNeverReplacesAnArchiveOfTheSameName)
{
  {
    // The same name twice: the hour that repeats when daylight saving time ends.
    const testing_support::EnvOverride zone(testing_support::EnvOverride::Values{{"TZ", "Europe/Berlin"}});
    ::tzset();
    // Midnight UTC on the last Sunday of October. Berlin goes back from 3 to 2 o'clock at 01:00
    // UTC, so 00:30 UTC is 02:30 in summer time and 01:30 UTC is 02:30 again in winter time. Two
    // moments an hour apart thus give the same text and the same file name.
    const std::chrono::system_clock::time_point first = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};
    EXPECT_EQ(archive::timestamp(first + std::chrono::minutes(30)),
              archive::timestamp(first + std::chrono::minutes(90)));
  }
  ::tzset();
  testing_support::TempDir dir;
  const archive::Store store(dir.path().string() + "/", "host=h pid=1 start=1");
  const auto archive = store.create("app", "app_db", archive::TAR_GZ);
  // Leaves what a helper would leave for this archive, an unfinished file and its checksum, each
  // with the given text. It is called twice for the same archive, so the second commit finds the
  // final name taken.
  const auto write = [&](const std::string& text) {
    store.claim(archive);
    testing_support::write_file(archive.partial(), text);
    testing_support::write_file(archive.partial_checksum(), text + " sum");
  };
  write("first");
  ASSERT_TRUE(store.commit(archive, true).ok);
  // The state after the first commit is recorded in full and compared at the end. That one
  // comparison shows both that the first archive and its checksum are unchanged and that nothing
  // of the second attempt stays behind.
  const auto kept = testing_support::snapshot(archive.folder);
  ASSERT_EQ(kept.size(), 2u);
  write("second");
  const auto second = store.commit(archive, true);
  EXPECT_FALSE(second.ok);
  EXPECT_NE(second.detail.find("exists already"), std::string::npos) << second.detail;
  // The first archive and its checksum as they were; the second's partial files gone.
  EXPECT_EQ(testing_support::snapshot(archive.folder), kept);
}

TEST(Catalog, ArchivesFromDifferentRunsAreNoticed)
{
  // Builds the list for one volume from times alone, newest first as the catalog gives it. The
  // other fields are filled with empty values, as the question here is about times only.
  const auto archives = [](std::vector<std::string> times) {
    std::vector<archive::StoredArchive> list;
    for (const auto& time : times) {
      list.push_back({"", "", time, false, 0, false});
    }
    return list;
  };
  // One run a day: db at 00:10, media at 00:12.
  EXPECT_FALSE(archive::mixes_runs({{"db", archives({"20261203_001000", "20261202_001000"})},
                                    {"media", archives({"20261203_001200", "20261202_001200"})}}));
  // The last run was interrupted after db: db's newest is from it, media's from the run before.
  EXPECT_TRUE(archive::mixes_runs({{"db", archives({"20261203_004600", "20261203_004405"})},
                                   {"media", archives({"20261203_004420", "20261202_004420"})}}));
  // A volume without archives cannot disagree with the others. Note on the rows above that no
  // fixed distance would do: two minutes between the newest archives are one run, while one minute
  // and forty seconds are two, because db has an older archive only 15 seconds from the newest of
  // media.
  EXPECT_FALSE(archive::mixes_runs({{"db", archives({"20261203_001000"})}, {"media", archives({})}}));
}

// ---- What a restore's check reports ----

TEST(RestoreCheck, OutputAndRoom)
{
  struct Case {
    const char* out;
    std::uintmax_t bytes, entries;
    std::optional<std::uintmax_t> absent;
    bool refused;
  } cases[] = {
      {"unpacked 10240 4\n", 10240, 4, std::nullopt, false},
      {"unpacked 10240 4\nabsent 3\n", 10240, 4, 3, false},
      {"warning: something\nunpacked 5 2\nabsent 0", 5, 2, 0, false},
      {"password refused\n", 0, 0, std::nullopt, true},
      {"unpacked x y\nabsent -\n", 0, 0, std::nullopt, false},
      {"", 0, 0, std::nullopt, false},
  };
  // Lines that are not known are skipped, and numbers that cannot be read leave the values at 0 or
  // unknown instead of causing an error. "absent 0" and no such line differ: the first says that
  // nothing would be removed, the second that it was not counted. A last line without a line break
  // is read as well.
  for (const auto& c : cases) {
    const auto facts = flows::parse_check_output(c.out);
    EXPECT_EQ(facts.bytes, c.bytes) << c.out;
    EXPECT_EQ(facts.entries, c.entries) << c.out;
    EXPECT_EQ(facts.absent, c.absent) << c.out;
    EXPECT_EQ(facts.password_refused, c.refused) << c.out;
  }
  EXPECT_EQ(flows::parse_check_output("unpacked 1 1\nfree 4096\n").free, 4096u);
  flows::ArchiveFacts facts;
  facts.bytes = 1 << 20;
  facts.entries = 10;
  // The entries are counted with a block of 4096 bytes each, because small files take up more on
  // disk than they hold. Here that is 1048576 + 10 * 4096 = 1089536 bytes.
  EXPECT_EQ(flows::space_needed(facts), (1u << 20) + 10 * 4096u) << "the bytes and a block for each entry";

  // The plan's words: what a replace removes, what a merge keeps, both while the choice is open.
  facts.free = 5ull << 30;
  // No such file exists, so its size is shown as 0 B. This keeps the expected text independent of
  // a real archive and shows that the missing file does not stop the plan from being written.
  const std::string archive = "/nowhere/v_backup_20260101_000000.tar.gz";
  EXPECT_EQ(flows::restore_step(archive, facts, std::nullopt),
            "restored from v_backup_20260101_000000.tar.gz (0 B); unpacks to about 1.0 MiB, 5.0 GiB free there");
  // One entry is a case of its own, since the sentence then says "entry" and not "entries". The
  // last parameter chooses the words: false stands for replace, true for merge, and none for a
  // choice still open, where both outcomes are named.
  facts.absent = 1;
  EXPECT_TRUE(flows::restore_step(archive, facts, false).ends_with("; removes the 1 entry present now that the archive "
                                                                   "does not hold"));
  facts.absent = 3;
  facts.free.reset();
  EXPECT_TRUE(flows::restore_step(archive, facts, true).ends_with("free space unknown; keeps the 3 entries present "
                                                                  "now that the archive does not hold"));
  EXPECT_TRUE(flows::restore_step(archive, facts, std::nullopt).ends_with("(Replace removes them, Merge keeps them)"));
}

// Where an archive is unpacked: beside the volume before the stop when the volume is there and
// its file system holds the tree and a margin for what the services write meanwhile.
TEST(RestoreCheck, UnpackedBeforeTheStopWhereThereIsRoom)
{
  constexpr std::uintmax_t MiB = 1 << 20;
  flows::ArchiveFacts facts;
  // 1000 MiB with no entries makes the sum easy to follow: with a tenth for what is written
  // meanwhile, 1100 MiB are needed. The first row has just that and the second 1 MiB less. In the
  // refusal both figures round to 1.1 GiB, which is why it shows two equal numbers.
  facts.bytes = 1000 * MiB;
  facts.entries = 0;
  struct Case {
    const char* what;
    std::optional<std::uintmax_t> free;
    bool exists, allowed;
    std::optional<std::string> why; // nothing: unpacked before the stop
  } cases[] = {
      {"room and a tenth to spare", 1100 * MiB, true, true, std::nullopt},
      {"a tenth short", 1099 * MiB, true, true, "its file system has 1.1 GiB free, and unpacking while the services run "
                                                "needs about 1.1 GiB there"},
      {"free space unknown", std::nullopt, true, true, "the free space of its file system is not known"},
      {"no volume yet", 5000 * MiB, false, true, "the volume does not exist yet"},
      {"turned off", 5000 * MiB, true, false, "OSTRELL_RESTORE_AHEAD is off"},
  };
  for (const auto& c : cases) {
    facts.free = c.free;
    EXPECT_EQ(flows::unpacked_while_stopped(facts, c.exists, c.allowed), c.why) << c.what;
  }
  // A tenth of 10 MiB would be 1 MiB, but the margin is at least 64 MiB, so 74 MiB are needed: 73
  // are too few and 74 are enough. The function returns the reason against unpacking early, so a
  // true result here means that it is not done.
  facts.bytes = 10 * MiB;
  facts.free = 73 * MiB;
  EXPECT_TRUE(flows::unpacked_while_stopped(facts, true)) << "at least 64 MiB to spare";
  facts.free = 74 * MiB;
  EXPECT_FALSE(flows::unpacked_while_stopped(facts, true));
  EXPECT_EQ(flows::restore_way(facts, true, true),
            "unpacked beside the volume before the stop, laid over hard links of its entries while stopped");
  // The reason from unpacked_while_stopped is put into the plan's sentence. The second argument is
  // false here and true above, where the text speaks of hard links of the volume's entries.
  EXPECT_EQ(flows::restore_way(facts, false, true, false), "unpacked while stopped: OSTRELL_RESTORE_AHEAD is off");
}

// ---- Where a volume lives in the swarm ----

#include "engine/placement.hpp"

#include <set>

namespace {

// A service record (GET /services) that mounts `volume`, with driver options when asked.
ostrell::engine::Json service_mounting(const std::string& id, const std::string& volume, const ostrell::engine::Json& driver = {})
{
  // A driver left out is a JSON null, and then the mount has no VolumeOptions at all, as in the
  // engine's own records of plain volumes. Tests that need a network volume pass the driver's name
  // and options.
  ostrell::engine::Json mount = {{"Type", "volume"}, {"Source", volume}, {"Target", "/data"}};
  if (!driver.is_null()) {
    mount["VolumeOptions"] = {{"DriverConfig", driver}};
  }
  return {{"ID", id}, {"Spec", {{"TaskTemplate", {{"ContainerSpec", {{"Mounts", {mount}}}}}}}}};
}

// Makes a task record (GET /tasks) with both of its states: the one it is in and the one the swarm
// wants for it. They differ for a task that is just starting or waiting, and the tests below
// depend on such tasks being counted by what is wanted.
ostrell::engine::Json task(const std::string& service, const std::string& node, const std::string& state,
                   const std::string& desired, const std::string& updated)
{
  return {{"ServiceID", service},
          {"NodeID", node},
          {"DesiredState", desired},
          {"UpdatedAt", updated},
          {"Status", {{"State", state}}}};
}

} // namespace

TEST(Placement, AVolumeLivesWhereTheTasksThatMountItRun)
{
  using engine::place_of;
  const ostrell::engine::Json services = {service_mounting("db", "shop_data"), service_mounting("web", "shop_media"),
                                  service_mounting("moved", "shop_moved"), service_mounting("agent", "shop_logs"),
                                  service_mounting("nfs", "shop_share", {{"Name", "local"},
                                                                         {"Options", {{"type", "nfs"}}}})};
  const ostrell::engine::Json tasks = {
      task("db", "n2", "running", "running", "2026-12-16T10:00:00Z"),
      task("db", "n2", "shutdown", "shutdown", "2026-12-16T09:00:00Z"),
      task("web", "n3", "shutdown", "shutdown", "2026-12-16T11:00:00Z"), // at 0: its history says where
      task("moved", "n3", "running", "running", "2026-12-16T11:00:00Z"),
      task("moved", "n2", "shutdown", "shutdown", "2026-12-16T08:00:00Z"), // left a copy there
      task("agent", "n1", "running", "running", "2026-12-16T10:00:00Z"),
      task("agent", "n2", "starting", "running", "2026-12-16T10:00:00Z"),
      task("nfs", "n3", "running", "running", "2026-12-16T10:00:00Z"),
  };
  EXPECT_EQ(place_of("shop_data", services, tasks).nodes, (std::set<std::string>{"n2"}));
  // The service behind shop_media has no running task, yet its volume has a place: the task that
  // was shut down shows where the data lies. Looking at running tasks alone would lose the volume
  // of each service scaled to 0, which is the state during a backup.
  EXPECT_EQ(place_of("shop_media", services, tasks).nodes, (std::set<std::string>{"n3"}));
  // The service runs on n3 and ran on n2 before. A local volume does not move with its service, so
  // both nodes hold a copy and both are named. The task history alone cannot tell which one is
  // wanted.
  EXPECT_EQ(place_of("shop_moved", services, tasks).nodes, (std::set<std::string>{"n2", "n3"}));
  EXPECT_EQ(place_of("shop_logs", services, tasks).nodes, (std::set<std::string>{"n1", "n2"}));
  // The volume has driver options, type nfs, so its data does not lie on one node and any node
  // reaches it. "anywhere" then matters and not the nodes of its tasks.
  EXPECT_TRUE(place_of("shop_share", services, tasks).anywhere);
  EXPECT_FALSE(place_of("shop_data", services, tasks).anywhere);
  EXPECT_TRUE(place_of("unused", services, tasks).nodes.empty());
}

TEST(Placement, OnlyVolumesOfThisNodeAreInReach)
{
  const std::vector<engine::SwarmMember> one = {{"n1", "manager", true, true, true}};
  const std::vector<engine::SwarmMember> three = {
      {"n1", "manager", true, true, true}, {"n2", "worker-a", true, true, false}, {"n3", "", true, true, false}};
  // Takes the nodes first, so that most rows need to give only them; the struct itself has the
  // flag in front.
  const auto place = [](std::set<std::string> nodes, bool anywhere = false) {
    return engine::VolumePlace{anywhere, std::move(nodes)};
  };
  const struct {
    const char* what;
    std::vector<engine::SwarmMember> members;
    engine::VolumePlace where;
    bool exists_here;
    std::optional<std::string> refusal; // a part of it
  } cases[] = {
      {"one node: as ever", one, place({"n9"}), false, std::nullopt},
      {"here", three, place({"n1"}), true, std::nullopt},
      {"driver options", three, place({"n2"}, true), false, std::nullopt},
      {"no task, present here", three, place({}), true, std::nullopt},
      {"no task, not here", three, place({}), false, "is on none of this swarm's nodes"},
      {"a worker's", three, place({"n2"}), false, "lives on node worker-a (where"},
      {"a node without a host name", three, place({"n3"}), false, "lives on node n3 "},
      {"copies here and on a worker", three, place({"n1", "n2"}), true, "has a copy on each of the nodes manager, worker-a"},
  };
  for (const auto& c : cases) {
    // The answer is nothing when the volume can be used from this node, otherwise the reason. In a
    // swarm of one node nothing is refused, even for a task on a node that is not listed. A volume
    // on this node and a worker is refused although it exists here, since one copy would be taken
    // for the whole.
    const auto refusal = engine::out_of_reach("shop_data", c.where, "n1", c.members, c.exists_here);
    if (!c.refusal) {
      EXPECT_EQ(refusal, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.what << ": " << *refusal;
      // Besides the node that has the volume the message has to name the one the program runs on,
      // so that the reader knows from where to where to go. A node without a host name is shown by
      // its id.
      EXPECT_NE(refusal->find("manager"), std::string::npos) << c.what << ": names this node: " << *refusal;
    }
  }
}

TEST(Placement, OtherServicesUsingAVolumeOnItsNode)
{
  auto named = [](const std::string& id, const std::string& volume) {
    auto service = service_mounting(id, volume);
    service["Spec"]["Name"] = "shop_" + id;
    return service;
  };
  // The service mounts the same volume and has a running task on the node, and only its label sets
  // it apart: it is one of the program's own helper jobs, which must not stand in the way of the
  // work it does.
  auto job = named("job", "shop_data");
  job["Spec"]["Labels"] = {{"ostrell.run", "x"}};
  const ostrell::engine::Json services = {named("db", "shop_data"), named("report", "shop_data"),
                                          named("late", "shop_data"), named("web", "shop_media"), job};
  const ostrell::engine::Json tasks = {
      task("db", "n2", "running", "running", ""),       task("report", "n2", "running", "running", ""),
      task("late", "n2", "pending", "running", ""),     task("report", "n3", "running", "running", ""),
      task("web", "n2", "running", "running", ""),      task("job", "n2", "running", "running", ""),
      task("report", "n2", "shutdown", "shutdown", ""),
  };
  // The arguments are the volume, the node and the services being stopped, by name. shop_late
  // counts though it is still pending, because the swarm wants it running and it may start at any
  // moment. shop_report counts once for its running task; its finished task does not matter.
  EXPECT_EQ(engine::tasks_using("shop_data", "n2", services, tasks, {"shop_db"}),
            (std::vector<std::string>{"shop_late", "shop_report"}))
      << "the stopped services, the helper jobs and other volumes' users do not count";
  EXPECT_EQ(engine::tasks_using("shop_data", "n3", services, tasks, {"shop_db", "shop_report"}),
            std::vector<std::string>{});
}

TEST(Placement, NodesAreNamedInTheStoreByAHostNameOnlyTheyHave)
{
  // Two nodes share a host name and one has none, so only node1 can be named by it. The others go
  // by the first 12 characters of their id, which here already differ in the first.
  const std::vector<engine::SwarmMember> members = {{"a1b2c3d4e5f6g7h8i9j0k1l2m", "node1", true, true, true},
                                                    {"b1b2c3d4e5f6g7h8i9j0k1l2m", "twin", true, true, false},
                                                    {"c1b2c3d4e5f6g7h8i9j0k1l2m", "twin", true, true, false},
                                                    {"d1b2c3d4e5f6g7h8i9j0k1l2m", "", true, true, false}};
  EXPECT_EQ(engine::node_label(members, members[0]), "node1");
  EXPECT_EQ(engine::node_label(members, members[1]), "b1b2c3d4e5f6");
  EXPECT_EQ(engine::node_label(members, members[2]), "c1b2c3d4e5f6");
  EXPECT_EQ(engine::node_label(members, members[3]), "d1b2c3d4e5f6");
  const struct {
    const char* label;
    std::optional<std::string> id;
  } cases[] = {
      {"node1", members[0].id},
      {"c1b2c3d4e5f6", members[2].id},
      {"d1b2c3d4e5f6g7h8i9j0k1l2m", members[3].id},
      {"twin", std::nullopt}, // two nodes have it: neither is meant
      {"node9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The way back from a folder's name in the store to a node. It takes the label, and the
    // complete id too. A host name that two nodes have gives nothing rather than the first of
    // them, and an empty label does not find the node whose host name is empty.
    const auto found = engine::member_of_label(members, c.label);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.label;
  }
}

namespace {

// A task record (GET /tasks) of `service` on `node` whose own container mounts `mounts`.
ostrell::engine::Json task_mounting(const std::string& service, const std::string& node,
                                    const ostrell::engine::Json& mounts)
{
  // The mounts stand in the task's own record and not in the service's, as volumes_on_nodes reads
  // them there. A task keeps the mounts it was started with even when its service has been changed
  // since.
  return {{"ServiceID", service}, {"NodeID", node}, {"Spec", {{"ContainerSpec", {{"Mounts", mounts}}}}}};
}

ostrell::engine::Json volume_mount(const std::string& source, const ostrell::engine::Json& driver = {})
{
  ostrell::engine::Json mount = {{"Type", "volume"}, {"Source", source}, {"Target", "/data"}};
  if (!driver.is_null()) {
    mount["VolumeOptions"] = {{"DriverConfig", driver}};
  }
  return mount;
}

ostrell::engine::Json node_record(const std::string& id, const std::string& hostname)
{
  return {{"ID", id},
          {"Description", {{"Hostname", hostname}}},
          {"Status", {{"State", "ready"}}},
          {"Spec", {{"Availability", "active"}, {"Role", "worker"}}}};
}

} // namespace

namespace ostrell::engine {

// GoogleTest finds this function through the namespace of its argument, so it has to stand in
// ostrell::engine, beside the type. Without it a failed comparison would print the bytes of the
// struct instead of volume, node and host name.
void PrintTo(const NodeVolume& found, std::ostream* out)
{
  *out << found.volume << "@" << found.node << "(" << found.hostname << ")";
}

} // namespace ostrell::engine

TEST(Placement, TheVolumesOfEveryNodeFromTheTasksThatMountThem)
{
  using engine::Json;
  using engine::NodeVolume;
  const Json nodes = Json::array({node_record("n1", "node1"), node_record("n2", "node2"), node_record("n3", "node3")});
  const Json job = {{"ID", "job"}, {"Spec", {{"Labels", {{"ostrell.run", "x"}}}}}};
  // The services carry little more than their ids, since only two things are asked of them:
  // whether the task's service still exists and whether it has the ostrell.run label. The id
  // "gone" used below is missing here on purpose.
  const Json services = Json::array({Json{{"ID", "db"}}, Json{{"ID", "agent"}}, Json{{"ID", "web"}}, job});
  const struct {
    const char* what;
    Json tasks;
    std::vector<NodeVolume> found;
  } cases[] = {
      {"none", Json::array(), {}},
      {"a running task", Json::array({task_mounting("db", "n2", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n2", "node2"}}},
      {"its history too, each node once",
       Json::array({task_mounting("db", "n2", Json::array({volume_mount("shop_data")})),
                    task_mounting("db", "n3", Json::array({volume_mount("shop_data")})),
                    task_mounting("db", "n3", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n2", "node2"}, {"shop_data", "n3", "node3"}}},
      {"the manager's own tasks are listed too",
       Json::array({task_mounting("web", "n1", Json::array({volume_mount("web_cache")}))}),
       {{"web_cache", "n1", "node1"}}},
      {"sorted by volume, then host",
       Json::array({task_mounting("agent", "n3", Json::array({volume_mount("logs"), volume_mount("agent_b")})),
                    task_mounting("agent", "n2", Json::array({volume_mount("logs")}))}),
       {{"agent_b", "n3", "node3"}, {"logs", "n2", "node2"}, {"logs", "n3", "node3"}}},
      {"driver options, binds, anonymous volumes and other drivers are not local volumes of a node",
       Json::array({task_mounting("db", "n2",
                                  Json::array({volume_mount("nfs", {{"Name", "local"}, {"Options", {{"type", "nfs"}}}}),
                                               volume_mount("plugin", {{"Name", "rexray"}}), volume_mount(""),
                                               {{"Type", "bind"}, {"Source", "/srv"}, {"Target", "/srv"}},
                                               volume_mount("plain", {{"Name", "local"}})}))}),
       {{"plain", "n2", "node2"}}},
      {"a helper job's, a removed service's and an unplaced task's are left out",
       Json::array({task_mounting("job", "n2", Json::array({volume_mount("shop_data")})),
                    task_mounting("gone", "n2", Json::array({volume_mount("old")})),
                    task_mounting("db", "", Json::array({volume_mount("shop_data")}))}),
       {}},
      {"a node the swarm does not list goes by its id",
       Json::array({task_mounting("db", "n9abcdefghijklmn", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n9abcdefghijklmn", "n9abcdefghij"}}},
  };
  for (const auto& c : cases) {
    // The history of tasks counts, so a node where the service once ran is listed, but each pair
    // of volume and node once. A node missing from the node list is shown by the first 12
    // characters of its id, n9abcdefghij, instead of being dropped, because the volume on it may
    // still hold data.
    EXPECT_EQ(engine::volumes_on_nodes(services, c.tasks, nodes), c.found) << c.what;
  }
  // Three null values stand for answers that were not lists. The result is empty, and no exception
  // leaves the function.
  EXPECT_TRUE(engine::volumes_on_nodes(Json(), Json(), Json()).empty()) << "answers that are not lists";
}

TEST(Placement, ANodeByItsHostNameOrId)
{
  // The last node has "node2" as its id, the same text as the host name of the second. This makes
  // the order visible: a complete id wins, then host names are compared, and the beginning of an
  // id also finds nodes.
  const std::vector<engine::SwarmMember> members = {{"abc123", "node1", true, true, true},
                                                    {"abd456", "node2", true, true, false},
                                                    {"xyz789", "twin", true, true, false},
                                                    {"xyw000", "twin", true, true, false},
                                                    {"node2", "other", true, true, false}};
  const struct {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {
      {"node1", {"abc123"}},         {"abc123", {"abc123"}}, {"abc", {"abc123"}},
      {"ab", {"abc123", "abd456"}},  {"twin", {"xyz789", "xyw000"}},
      {"node2", {"node2"}},          // an id before a host name
      {"node9", {}},                 {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // The result is a list because a name may fit several nodes: "ab" begins two ids and "twin" is
    // the host name of two nodes. The caller has to treat more than one as a question. An empty
    // name gives none, although each id begins with it.
    for (const auto& m : engine::members_named(members, c.name)) {
      ids.push_back(m.id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(Placement, WhereARestoreMakesAVolume)
{
  const std::vector<engine::SwarmMember> one = {{"n1", "node1", true, true, true}};
  const std::vector<engine::SwarmMember> three = {
      {"n1", "node1", true, true, true}, {"n2", "node2", true, true, false}, {"n3", "node3", true, true, false}};
  using engine::VolumePlace;
  const std::optional<std::string> none;
  const struct {
    const char* what;
    std::vector<engine::SwarmMember> members;
    VolumePlace place;
    bool exists_here;
    std::optional<std::string> named;
    bool ask;
    // Set only when the volume is on no node and one was named, in a swarm of several nodes. A
    // volume that already has a place leaves it empty, even if the right node was named, because
    // then there is nothing to choose.
    std::optional<std::string> placed;
    std::optional<std::string> refusal; // a part of it
  } cases[] = {
      {"one node, nowhere: made here as ever", one, {}, false, none, false, none, none},
      {"one node, named", one, {}, false, "n1", false, none, none},
      {"nowhere, none named: asks", three, {}, false, none, true, none, none},
      {"nowhere, named", three, {}, false, "n3", false, "n3", none},
      {"nowhere, this node named", three, {}, false, "n1", false, "n1", none},
      {"here", three, {}, true, none, false, none, none},
      {"here, named here", three, {}, true, "n1", false, none, none},
      {"here, named elsewhere", three, {}, true, "n3", false, none, "is on node node1, not on node node3"},
      {"a worker's", three, {false, {"n2"}}, false, none, false, none, none},
      {"a worker's, named there", three, {false, {"n2"}}, false, "n2", false, none, none},
      {"a worker's, named elsewhere", three, {false, {"n2"}}, false, "n3", false, none,
       "is on node node2, not on node node3"},
      {"copies, named another", three, {false, {"n1", "n2"}}, true, "n3", false, none,
       "is on nodes node1, node2, not on node node3"},
      {"driver options: any node", three, {true, {}}, false, "n3", false, none, none},
  };
  for (const auto& c : cases) {
    // The three parts of the answer exclude each other in these rows: ask the user, make the
    // volume on the given node, or refuse. With none of them the restore goes where the volume is,
    // or, with a single node or driver options, happens from here.
    const auto answer = engine::restore_node("shop_data", c.place, "n1", c.members, c.exists_here, c.named);
    EXPECT_EQ(answer.ask, c.ask) << c.what;
    EXPECT_EQ(answer.place, c.placed) << c.what;
    if (!c.refusal) {
      EXPECT_EQ(answer.refusal, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(answer.refusal) << c.what;
      EXPECT_NE(answer.refusal->find(*c.refusal), std::string::npos) << c.what << ": " << *answer.refusal;
    }
  }
}

TEST(Selection, TheVolumeDialogOfSeveralNodesNamesEachVolumesNode)
{
  using terminal::SelectionList;
  const std::string hex(64, 'a');
  const struct {
    const char* what;
    std::vector<std::string> listing;
    std::vector<engine::NodeVolume> elsewhere;
    SelectionList entries; // after "[Select ALL]"
  } cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"this node's listing, sorted by character code, hidden ones left out",
       {"shop_db", "App", hex, "runner-a"},
       {},
       {{"App", "App (node1)"}, {"shop_db", "shop_db (node1)"}}},
      {"another node's volume beside this node's",
       {"shop_db"},
       {{"shop_data", "n2", "node2"}},
       {{"shop_data", "shop_data (node2)"}, {"shop_db", "shop_db (node1)"}}},
      {"this node's tasks add nothing: its listing says what it has",
       {"shop_db"},
       {{"shop_cache", "n1", "node1"}, {"shop_db", "n1", "node1"}},
       {{"shop_db", "shop_db (node1)"}}},
      {"copies on several nodes: once per node",
       {"shop_logs"},
       {{"shop_logs", "n3", "node3"}, {"shop_logs", "n2", "node2"}},
       {{"shop_logs", "shop_logs (node1)"}, {"shop_logs", "shop_logs (node2)"}, {"shop_logs", "shop_logs (node3)"}}},
      {"the hidden-volume rule for other nodes too",
       {},
       {{"runner-x", "n3", "node3"}, {hex, "n2", "node2"}},
       {}},
  };
  for (const auto& c : cases) {
    SelectionList expected{{"__ALL__", "[Select ALL]"}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    // This node's own volumes come from its listing, so entries of the tasks that point to n1 are
    // ignored; shop_cache is left out that way, since the listing does not have it. A volume on
    // three nodes has three entries with the same value, told apart only by the node in the text.
    EXPECT_EQ(node_volume_entries(c.listing, "n1", "node1", c.elsewhere), expected) << c.what;
  }
}

// ---- Helpers as jobs on other nodes ----

#include "archive/runner.hpp"
#include "engine/job.hpp"
#include "flows/remote_helper.hpp"
#include "flows/service_options.hpp"

#include <sys/stat.h>

TEST(Jobs, AHelperCommandLineTakenApart)
{
  using Mount = archive::HelperParts::Mount;
  // The parts of a "docker run" line are needed because a helper on another node is started as a
  // service and not by this command. The suffix :ro becomes a flag, -i becomes the input flag, and
  // what follows the image is taken as it is, including words such as -r that look like options.
  const auto parts = archive::helper_parts({"docker", "run", "--rm", "--init", "-i", "-v", "shop_data:/data:ro", "-v",
                                            "/srv/b/:/backup", "img:1", "sh", "-c", "script", "zip", "-r"});
  EXPECT_EQ(parts.mounts, (std::vector<Mount>{{"shop_data", "/data", true}, {"/srv/b/", "/backup", false}}));
  EXPECT_EQ(parts.image, "img:1");
  EXPECT_EQ(parts.args, (std::vector<std::string>{"sh", "-c", "script", "zip", "-r"}));
  EXPECT_TRUE(parts.input);
  // Each line has something that could not be carried over to a job: another subcommand, an
  // unknown option, a mount without a target, an unknown mount mode, and no image. Refusing them
  // keeps an option from being lost silently when a helper moves to another node.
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
  // A new option in one of these command lines has to be understood by helper_parts as well, or
  // the helper would work on this node and fail on others. This loop notices that without a swarm.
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
  // The link leads to a regular file with proper content, so following it would succeed. It is
  // refused for being a link: what a job reports must be its own file in the exchange folder.
  fs::create_symlink(folder / "elsewhere", folder / "linked.status");
  fs::create_symlink(folder / "gone", folder / "dangling.out");
  // Opening a pipe for reading waits until somebody writes to it, so an ordinary read of this file
  // would hang here. The kind of the file has to be found out without waiting.
  ASSERT_EQ(::mkfifo((folder / "fifo.out").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.status");
  EXPECT_EQ(flows::read_exchange_file(folder / "job.status"), "0\n");
  // A missing file is a normal state, since the job may not have written it yet, and gives
  // nothing. A file of the wrong kind is an error, as waiting longer would not change it.
  EXPECT_EQ(flows::read_exchange_file(folder / "missing.status"), std::nullopt);
  const struct {
    const char* name;
    const char* said;
  } refused[] = {{"linked.status", "is a symbolic link"},
                 {"dangling.out", "is a symbolic link"},
                 {"fifo.out", "is not a regular file"},
                 {"folder.status", "is not a regular file"}};
  for (const auto& c : refused) {
    try {
      flows::read_exchange_file(folder / c.name);
      ADD_FAILURE() << c.name << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find((folder / c.name).string() + " in the exchange folder " + c.said),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ServiceOptions, EachHookHasATimeLimit)
{
  using std::chrono::seconds;
  // Without the label a hook gets 1800 seconds, half an hour. The largest value, 604800, is seven
  // days and still accepted, and one second more is in the list of refusals below.
  EXPECT_EQ(flows::options_from_labels("shop_db", {}).hook_timeout, seconds(1800));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "2"}}).hook_timeout, seconds(2));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "604800"}}).hook_timeout, seconds(604800));
  // The value must be digits alone from the first to the last character: no sign, fraction, unit
  // or space. The longest number does not fit into 64 bits and has to be refused like the others.
  // The message names the service and the label with its value, which is enough to find and
  // correct it.
  for (const char* bad : {"0", "-5", "1.5", "30m", " 30", "", "604801", "99999999999999999999"}) {
    try {
      flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", bad}});
      ADD_FAILURE() << "'" << bad << "' was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("service 'shop_db' has the label ostrell.hook.timeout=") + bad +
                                           ": it takes whole seconds from 1 to 604800");
    }
  }
}

TEST(Jobs, AJobIsPinnedRunsOnceAndCarriesNoPassword)
{
  engine::Job job;
  job.name = "ostrell-job-1";
  job.node = "n2";
  job.image = "img";
  // A mount here is the source, the target, whether it is read-only and whether it is a bind. The
  // body below has to turn the last flag into the type: a path on the node is a bind, a name is a
  // volume.
  job.mounts = {{"shop_data", "/data", true, false}, {"/srv/b/", "/backup", false, true}};
  job.command = {"sh", "-c", "x"};
  job.run_label = "node=n1 boot=b ns=1 pid=2 start=3 host=h";
  job.secret_id = "s1";
  job.secret_name = "ostrell-job-1";
  job.secret_file = "1";
  const auto body = engine::job_service_body(job);
  // One completion and no restart make the job run once. A helper that was started again after a
  // failure would work a second time on a volume or an archive whose state is no longer what it
  // expects. The constraint ties it to the node that has the volume.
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
  // The mode is octal in the source, 0400, which lets only the owner read it. JSON has no octal
  // numbers, so the body sent to the engine holds 256.
  EXPECT_EQ(container["Secrets"][0]["File"]["Mode"], 0400);
  EXPECT_EQ(body["Labels"]["ostrell.run"], job.run_label);
  EXPECT_FALSE(container.contains("Env")) << "no password in what the engine keeps of the job";
}

TEST(Jobs, WhereAJobStandsFromItsTasks)
{
  using Json = engine::Json;
  // Makes a task with its creation time and state. The exit code is added only when given, so a
  // task without one has no ContainerStatus at all, which has to be read as "no code" and not as
  // 0.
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
    // An empty list means that the swarm has not made a task yet, which differs from one that
    // ended. A rejected task has ended with code 0 though nothing ran, so the code alone does not
    // prove success. With several tasks the newest decides: the failed one from before does not
    // end a job that runs again.
    const auto state = engine::job_state_of(c.tasks);
    EXPECT_EQ(state.any, c.any) << c.what;
    EXPECT_EQ(state.ended, c.ended) << c.what;
    EXPECT_EQ(state.running, c.running) << c.what;
    EXPECT_EQ(state.exit_code, c.code) << c.what;
  }
}

TEST(CommandLine, Durations)
{
  const struct {
    std::string text;
    std::optional<long long> seconds;
  } cases[] = {
      {"90", 90}, {"90s", 90}, {"45m", 2700}, {"26h", 93600}, {"7d", 604800},
      {"0", std::nullopt}, {"0h", std::nullopt}, {"", std::nullopt}, {"1w", std::nullopt}, {"-1h", std::nullopt},
      {"1.5h", std::nullopt}, {"h", std::nullopt},
  };
  for (const auto& c : cases) {
    // A plain number is seconds, and s, m, h and d are the units: 26h are 26 * 3600 = 93600
    // seconds. Zero is refused with or without a unit, as are fractions, signs and unknown units.
    // Both sides are turned into optional numbers, so one comparison covers refused and accepted
    // texts.
    const auto got = ostrell::duration_of(c.text);
    EXPECT_EQ(got ? std::optional(got->count()) : std::nullopt, c.seconds) << c.text;
  }
  EXPECT_EQ(ostrell::parse_command_line({"status", "--stack", "a", "--max-age", "26h"}).max_age,
            std::chrono::seconds(93600));
  EXPECT_EQ(ostrell::parse_command_line({"backup", "--all-stacks", "--keep", "3"}).keep, 3u);
  EXPECT_TRUE(ostrell::parse_command_line({"backup", "--stack", "s", "--dry-run"}).dry_run);
  EXPECT_TRUE(ostrell::parse_command_line({"backup", "--volume", "v", "--dry-run"}).dry_run);
  // The first row has a bad value and the third a number that is too small; the others use a valid
  // option with a command or a form of it that does not take it, as --keep with single volumes.
  // Each row has at least two words, which the message below relies on.
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--max-age", "soon"},
                                                                {"backup", "--volume", "v", "--keep", "2"},
                                                                {"backup", "--stack", "s", "--keep", "0"},
                                                                {"list", "--max-age", "1h"},
                                                                {"restore", "--volume", "v", "--dry-run"}}) {
    EXPECT_THROW(ostrell::parse_command_line(args), ostrell::UsageError) << args[0] << " " << args[1];
  }
}

#include "archive/status.hpp"

#include <map>
#include <sstream>

// A small reader of the Prometheus text format: every sample line is "name{labels} value" with
// a name that a HELP and a TYPE line announced before it.
std::map<std::string, double> read_prometheus(const std::string& text)
{
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  const std::regex help(R"(# HELP ([a-z_]+) .+)");
  const std::regex type(R"(# TYPE ([a-z_]+) gauge)");
  // A sample needs at least one label and a number that may be negative or have decimals. Group 1
  // is the name, group 2 the labels with their braces and group 4 the value; changing the brackets
  // in the pattern shifts these numbers.
  const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\}) (-?[0-9]+(\.[0-9]+)?))");
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, type)) {
      typed.insert(m[1]);
    } else if (std::regex_match(line, m, sample)) {
      // The format wants the type of a metric before its first sample, so the names seen so far
      // are collected as the lines are read. Collecting them after the loop would hide a TYPE line
      // that comes too late.
      EXPECT_TRUE(typed.count(m[1])) << "no TYPE before " << line;
      samples[m[1].str() + m[2].str()] = std::stod(m[4]);
    } else {
      // What is neither a type nor a sample has to be a HELP line. An empty line or other text
      // fails the test, and the line is shown.
      EXPECT_TRUE(std::regex_match(line, help)) << "not a line of the format: " << line;
    }
  }
  return samples;
}

TEST(Status, RecordKeepsTheLastSuccessAndWritesPrometheusText)
{
  using archive::Attempt;
  using archive::Result;
  archive::StatusBook book;
  // The fields are the kind of work, the stack, the volume (empty for the stack as a whole), the
  // start, the duration in seconds, the result, the bytes of the archive and the downtime. The
  // last two may be missing, and then their lines are missing from the text too.
  archive::enter(book, Attempt{"backup", "shop", "", 1000, 12.5, Result::ok, std::nullopt, 6.25});
  archive::enter(book, Attempt{"backup", "shop", "shop_data", 1001, 3, Result::ok, 4096, std::nullopt});
  // A later failure keeps the time and the archive of the last success.
  archive::enter(book, Attempt{"backup", "shop", "shop_data", 2000, 1, Result::failed, std::nullopt, std::nullopt});
  archive::enter(book, Attempt{"restore", "shop", "", 3000, 9, Result::interrupted, std::nullopt, 2.0});

  const auto data = book.at({"backup", "shop", "shop_data"});
  EXPECT_EQ(data.last_attempt, 2000);
  // The failure at 2000 replaced the time of the last attempt and the result, while the success at
  // 1001 and its 4096 bytes stay. This is what allows asking how old the last good backup is while
  // the newest attempts fail.
  EXPECT_EQ(data.last_success, 1001);
  EXPECT_EQ(data.result, Result::failed);
  EXPECT_EQ(data.bytes, 4096u);
  EXPECT_EQ(archive::parse_status(archive::status_json(book)).size(), book.size()) << "read back whole";
  EXPECT_EQ(archive::parse_status(archive::status_json(book)).at({"restore", "shop", ""}).result, Result::interrupted);
  // The text is valid JSON but its entries are a number instead of a list. It must be an error,
  // since reading it as an empty record would lose the times of earlier successes at the next
  // write.
  EXPECT_THROW(archive::parse_status("{\"entries\": 3}"), Error);

  const auto samples = read_prometheus(archive::prometheus_text(book));
  // The comparison covers the whole map, so an additional line fails as much as a missing one. The
  // restore has no line for a last success because there was none, rather than a 0, which would
  // read as 1970. An interrupted run has success 0 and interrupted 1, while a failed one has 0 in
  // both.
  const std::map<std::string, double> expected{
      {"ostrell_backup_last_attempt_timestamp_seconds{stack=\"shop\"}", 1000},
      {"ostrell_backup_last_success_timestamp_seconds{stack=\"shop\"}", 1000},
      {"ostrell_backup_success{stack=\"shop\"}", 1},
      {"ostrell_backup_interrupted{stack=\"shop\"}", 0},
      {"ostrell_backup_duration_seconds{stack=\"shop\"}", 12.5},
      {"ostrell_backup_downtime_seconds{stack=\"shop\"}", 6.25},
      {"ostrell_backup_last_attempt_timestamp_seconds{stack=\"shop\",volume=\"shop_data\"}", 2000},
      {"ostrell_backup_last_success_timestamp_seconds{stack=\"shop\",volume=\"shop_data\"}", 1001},
      {"ostrell_backup_success{stack=\"shop\",volume=\"shop_data\"}", 0},
      {"ostrell_backup_interrupted{stack=\"shop\",volume=\"shop_data\"}", 0},
      {"ostrell_backup_duration_seconds{stack=\"shop\",volume=\"shop_data\"}", 1},
      {"ostrell_backup_archive_bytes{stack=\"shop\",volume=\"shop_data\"}", 4096},
      {"ostrell_restore_last_attempt_timestamp_seconds{stack=\"shop\"}", 3000},
      {"ostrell_restore_success{stack=\"shop\"}", 0},
      {"ostrell_restore_interrupted{stack=\"shop\"}", 1},
      {"ostrell_restore_duration_seconds{stack=\"shop\"}", 9},
      {"ostrell_restore_downtime_seconds{stack=\"shop\"}", 2},
  };
  EXPECT_EQ(samples, expected);

  // A run's journal: what did not end by the time it is read was interrupted; a dropped one is gone.
  archive::Journal journal;
  // begin returns a handle that end and drop take, so several pieces of work can be open at once.
  // The stack's entry is opened first and stays open while its volume begins and ends, which is
  // why it stands at index 0 below.
  const size_t stack = journal.begin("backup", "shop", "");
  journal.end(journal.begin("backup", "shop", "shop_data"), true, 10);
  journal.drop(journal.begin("backup", "other", ""));
  const auto attempts = journal.attempts();
  // Three were begun and one was dropped, so two are left, in the order in which they began. The
  // stack is still open when the list is read and is reported as interrupted, so a run that is cut
  // off needs no further step to be recorded correctly.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].result, Result::interrupted);
  EXPECT_EQ(attempts[1].result, Result::ok);
  EXPECT_EQ(attempts[1].bytes, 10u);
  journal.end(stack, false);
  // The list is made anew at each call: after end with false the same entry is now a failure and
  // no longer an interruption. Reading the journal in between therefore does not fix its result.
  EXPECT_EQ(journal.attempts()[0].result, Result::failed);
}
