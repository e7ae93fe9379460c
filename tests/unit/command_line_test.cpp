// The command line.
#include "command_line.hpp"
#include "commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace ostrell;

TEST(CommandLine, Parses)
{
  using Kind = ostrell::Invocation::Kind;
  using V = std::vector<std::string>;
  // Gives the braced lists below a type, so that each call reads like the arguments typed.
  const auto parse = [](const V& args) { return ostrell::parse_command_line(args); };
  // No arguments at all is a valid call and not a usage error.
  EXPECT_EQ(parse({}).kind, Kind::menu);
  EXPECT_EQ(parse({"--help"}).kind, Kind::help);
  // Here --stack is still collecting names when -h comes, so the help option must be seen before
  // it could be taken for a value.
  EXPECT_EQ(parse({"restore", "--stack", "x", "-h"}).kind, Kind::help) << "help wins anywhere";
  EXPECT_EQ(parse({"--version"}).kind, Kind::version);

  // --stack takes names up to the next option and adds to what is there: shop and blog from the
  // first, wiki from the = form, in the order given.
  auto backup = parse({"backup", "--stack", "shop", "blog", "--stack=wiki"});
  EXPECT_EQ(backup.kind, Kind::backup);
  EXPECT_EQ(backup.stacks, (V{"shop", "blog", "wiki"}));
  EXPECT_TRUE(parse({"backup", "--all-stacks"}).all_stacks);
  auto volumes = parse({"backup", "--volume", "shop_db", "loose", "--folder", "misc"});
  EXPECT_EQ(volumes.volumes, (V{"shop_db", "loose"}));
  EXPECT_EQ(volumes.folder, "misc");

  auto restore = parse({"restore", "--stack", "shop", "--at", "2026-12-15 00:46", "--yes"});
  EXPECT_EQ(restore.kind, Kind::restore);
  // A time without seconds is filled to the end of its minute, 00:46 becoming 004659, so the key
  // covers that whole minute.
  EXPECT_EQ(restore.at, "20261215_004659");
  EXPECT_TRUE(restore.yes);
  auto one = parse({"restore", "--volume", "shop_db", "--from", "shop", "--archive", "shop_db_backup_20261215_000000.zip"});
  EXPECT_EQ(one.volumes, V{"shop_db"});
  EXPECT_EQ(one.from, "shop");
  EXPECT_EQ(one.archive, "shop_db_backup_20261215_000000.zip");
  EXPECT_FALSE(one.yes);
  // Left out, the node has no value, which keeps it apart from a node that was named.
  EXPECT_EQ(one.node, std::nullopt);
  // The text is kept as typed, be it a name or the start of an id. The parser knows no swarm;
  // node_option matches it against the members.
  EXPECT_EQ(parse({"restore", "--volume", "shop_db", "--node", "node3", "--yes"}).node, "node3");
  EXPECT_EQ(parse({"restore", "--node=5hxhb4i2", "--volume", "shop_db"}).node, "5hxhb4i2");
  EXPECT_EQ(parse({"restore", "--stack", "shop", "--node", "node2"}).node, "node2");

  EXPECT_EQ(parse({"list"}).kind, Kind::list);
  EXPECT_EQ(parse({"check"}).kind, Kind::check);
  EXPECT_EQ(parse({"recover"}).kind, Kind::recover);
  EXPECT_EQ(parse({"list", "--stack", "shop"}).stacks, V{"shop"});
  auto prune = parse({"prune", "--keep", "2", "--dry-run"});
  EXPECT_EQ(prune.keep, 2u);
  EXPECT_TRUE(prune.dry_run);
}

TEST(CommandLine, RefusesWithTheReason)
{
  // error is the beginning of the expected message, so a row may stop where the rest adds nothing,
  // as "backup needs one of" does. The rows tell apart an option the command doesn't know, one
  // that doesn't go with the chosen form (--folder with backup --stack), a missing value, too many
  // values, and a value that doesn't read.
  const struct {
    std::vector<std::string> args;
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
      {{"backup", "--stack", "a", "--exclude-stack", "b"}, "--exclude-stack does not go with 'backup --stack'"},
      {{"backup", "--volume", "v", "--exclude-stack", "b"}, "--exclude-stack does not go with 'backup --volume'"},
      {{"backup", "--all-stacks", "--exclude-stack"}, "--exclude-stack needs a name"},
      {{"backup", "--all-stacks", "--exclude-stack", "a", "b"}, "--exclude-stack takes one value, got 2"},
      {{"backup", "--all-stacks", "--exclude-stack=../x"}, "--exclude-stack '../x' is not a stack name"},
      {{"restore", "--stack", "a", "--exclude-stack", "b"}, "unknown option '--exclude-stack' for 'restore'"},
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
      {{"restore", "--volume", "v", "--node"}, "--node needs a name"},
      {{"restore", "--volume", "v", "--node", "a", "b"}, "--node takes one value, got 2"},
      {{"backup", "--volume", "v", "--node", "node2"}, "unknown option '--node' for 'backup'"},
      {{"list", "--node", "node2"}, "unknown option '--node' for 'list'"},
      {{"prune", "--keep", "1", "--node=node2"}, "unknown option '--node' for 'prune'"},
      {{"check", "--stack", "a"}, "unknown option '--stack' for 'check'"},
      {{"check", "now"}, "unexpected argument 'now' for 'check'"},
      {{"recover", "--stack", "a"}, "unknown option '--stack' for 'recover'"},
      {{"recover", "now"}, "unexpected argument 'now' for 'recover'"},
  };
  for (const auto& c : cases) {
    try {
      ostrell::parse_command_line(c.args);
      // Reached only when the parser returned instead of throwing; without it an accepted command
      // line would pass the test unnoticed.
      ADD_FAILURE() << c.error << ": accepted";
    } catch (const ostrell::UsageError& e) {
      // rfind with position 0 looks only at the start, so 0 means that the message begins with the
      // expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// --exclude-stack NAME, once per stack, with --all-stacks; OSTRELL_EXCLUDE_STACKS's names add up with them, and a
// name that no deployed stack has is told apart, not an error.
TEST(CommandLine, StacksLeftOutOfAllStacks)
{
  using V = std::vector<std::string>;
  // Unlike --stack, each --exclude-stack takes a single name, so two stacks need the option twice.
  EXPECT_EQ(parse_command_line({"backup", "--all-stacks", "--exclude-stack", "blog", "--exclude-stack=wiki"})
                .excluded_stacks,
            (V{"blog", "wiki"}));
  EXPECT_EQ(parse_command_line({"backup", "--exclude-stack", "blog", "--all-stacks", "--keep", "3"}).excluded_stacks,
            V{"blog"})
      << "before --all-stacks too";
  // Names match whole and by case: "Shop" and "shop_" leave out neither shop nor shop_1. The
  // stacks keep the order they are deployed in; unmatched lists the settings' names first, then
  // the command line's, hence typo before shopp. A name given in both places counts as matched,
  // and leaving out every stack gives an empty list, not an error.
  const struct {
    V deployed, from_settings, from_command_line;
    V stacks, unmatched;
  } cases[] = {
      {{"blog", "shop", "wiki"}, {}, {}, {"blog", "shop", "wiki"}, {}},
      {{"blog", "shop", "wiki"}, {"wiki"}, {"blog"}, {"shop"}, {}},
      {{"blog", "shop"}, {"shop"}, {"shop"}, {"blog"}, {}},
      {{"blog", "shop"}, {"typo"}, {"shopp", "blog"}, {"shop"}, {"typo", "shopp"}},
      {{"shop"}, {"shop"}, {}, {}, {}},
      {{}, {"shop"}, {}, {}, {"shop"}},
      {{"shop_1", "shop"}, {"Shop", "shop_"}, {}, {"shop_1", "shop"}, {"Shop", "shop_"}},
  };
  for (const auto& c : cases) {
    const auto chosen = leave_out_stacks(c.deployed, c.from_settings, c.from_command_line);
    EXPECT_EQ(chosen.stacks, c.stacks) << testing::PrintToString(c.from_command_line);
    EXPECT_EQ(chosen.unmatched, c.unmatched) << testing::PrintToString(c.from_command_line);
  }
}

TEST(CommandLine, TimeKeys)
{
  // What is left out is filled to its latest: a date alone ends at 235959, a minute at second 59.
  // The hour needs two digits, and the form without dashes has either no time or all six digits of
  // it, so 20261215_0046 is refused.
  const struct {
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {"20261215_004612", "20261215_004612"}, {"2026-12-15 00:46:12", "20261215_004612"},
      {"2026-12-15T00:46", "20261215_004659"}, {"2026-12-15", "20261215_235959"},
      {"20261215", "20261215_235959"},         {"2026-12-15 0:46", std::nullopt},
      {"", std::nullopt},                      {"20261215_0046", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrell::time_key(c.text), c.key) << c.text;
  }
}

TEST(CommandLine, TimeKeysNameRealTimes)
{
  // The days follow the Gregorian calendar: 2000 is a leap year because 400 divides it, 1900 is
  // not, as 100 does and 400 doesn't. Month 00, day 00, hour 24, minute 60 and second 60 are
  // refused too, each at the edge of its range.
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
  for (const auto& c : cases) {
    EXPECT_EQ(ostrell::time_key(c.text).has_value(), c.real) << c.text;
  }
  // The same refusal through the command line, here with the whole message compared and not just
  // its beginning.
  try {
    ostrell::parse_command_line({"restore", "--stack", "a", "--at", "2020-02-30"});
    ADD_FAILURE() << "an impossible day was accepted";
  } catch (const ostrell::UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--at takes a real time: YYYYMMDD_HHMMSS, YYYYMMDD, \"YYYY-MM-DD\" or \"YYYY-MM-DD HH:MM[:SS]\"");
  }
}

TEST(CommandLine, TheNodeOfNode)
{
  // The ids and names are chosen to collide: "ab" begins two ids, "twin" is the name of two nodes,
  // and "xyz" begins only one id, although "xy" would begin two.
  const std::vector<engine::SwarmMember> members = {{"abc123", "node1", true, true, true},
                                                    {"abd456", "node2", true, true, false},
                                                    {"xyz789", "twin", true, true, false},
                                                    {"xyw000", "twin", true, true, false}};
  // A full name, a full id or the start of an id finds a node, provided that it fits just one. The
  // answer is the id, so node2 gives abd456. When several fit, the message lists their ids, since
  // the names may be equal.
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
      // One column serves both outcomes. A row that should fail but returns an id compares that id
      // with the message, and a row that should succeed but throws compares the message with the
      // id; either way it fails, so no ADD_FAILURE is needed.
      EXPECT_EQ(node_option(members, c.name), c.id_or_error) << c.name;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.id_or_error) << c.name;
    }
  }
}

TEST(CommandLine, Durations)
{
  // A bare number is seconds, and the units are s, m, h and d: 26h is 26 * 3600 = 93600, 7d is 7 *
  // 86400 = 604800. Zero is refused with or without a unit, as are a sign, a fraction, an unknown
  // unit and a unit without its number.
  const struct {
    std::string text;
    std::optional<long long> seconds;
  } cases[] = {
      {"90", 90}, {"90s", 90}, {"45m", 2700}, {"26h", 93600}, {"7d", 604800},
      {"0", std::nullopt}, {"0h", std::nullopt}, {"", std::nullopt}, {"1w", std::nullopt}, {"-1h", std::nullopt},
      {"1.5h", std::nullopt}, {"h", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ostrell::duration_of(c.text);
    // Turns the duration into a plain count, so that no value and a number of seconds compare with
    // the table in one step.
    EXPECT_EQ(got ? std::optional(got->count()) : std::nullopt, c.seconds) << c.text;
  }
  EXPECT_EQ(ostrell::parse_command_line({"status", "--stack", "a", "--max-age", "26h"}).max_age,
            std::chrono::seconds(93600));
  // The name is kept as given, with a slash or without one; the parser does not split it.
  EXPECT_EQ(ostrell::parse_command_line({"status", "--forget", "shop/shop_db"}).forget, "shop/shop_db");
  EXPECT_EQ(ostrell::parse_command_line({"status", "--forget=ncshopp"}).forget, "ncshopp");
  // --keep goes with backup --all-stacks too, while the list below refuses it with --volume, and
  // refuses a keep of 0.
  EXPECT_EQ(ostrell::parse_command_line({"backup", "--all-stacks", "--keep", "3"}).keep, 3u);
  EXPECT_TRUE(ostrell::parse_command_line({"backup", "--stack", "s", "--dry-run"}).dry_run);
  EXPECT_TRUE(ostrell::parse_command_line({"backup", "--volume", "v", "--dry-run"}).dry_run);
  // Only the refusal counts here, not its words. --forget stands alone: with --stack, --max-age, a
  // second name or an empty value it is refused, and --dry-run, which backup and prune take, is
  // unknown to restore.
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--max-age", "soon"},
                                                                {"backup", "--volume", "v", "--keep", "2"},
                                                                {"backup", "--stack", "s", "--keep", "0"},
                                                                {"list", "--max-age", "1h"},
                                                                {"status", "--forget", "a", "--stack", "b"},
                                                                {"status", "--forget", "a", "--max-age", "1h"},
                                                                {"status", "--forget", "a", "b"},
                                                                {"status", "--forget="},
                                                                {"list", "--forget", "a"},
                                                                {"restore", "--volume", "v", "--dry-run"}}) {
    // Each row has at least two arguments, which args[1] in the message relies on; a row with just
    // a command would read past its end.
    EXPECT_THROW(ostrell::parse_command_line(args), ostrell::UsageError) << args[0] << " " << args[1];
  }
}
