// Pure parts: names, patterns, selection rules, answers, versions, log line form.
#include "engine/connection.hpp"
#include "engine/operations.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "selection.hpp"
#include "settings.hpp"
#include "terminal/dialog.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace ostrell;

TEST(Selection, HashPatternHidesAnonymousAndRunnerVolumes)
{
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
  const auto items = volume_dialog_items({"b", "9x", "10x", "runner-a", std::string(64, 'f'), "Zeta", "alpha", "App_x",
                                          "app_Data", "app_db", "appdata"});
  EXPECT_EQ(items, (std::vector<std::string>{"10x", "9x", "App_x", "Zeta", "alpha", "app_Data", "app_db", "appdata", "b"}));
  EXPECT_EQ(make_selection_list(volume_dialog_items({})), (SelectionList{{"__ALL__", "[Select ALL]"}}));
}

TEST(Selection, SelectAllEntryStaysFirst)
{
  const auto list = make_selection_list({"zeta", "alpha"});
  EXPECT_EQ(list, (SelectionList{{"__ALL__", "[Select ALL]"}, {"zeta", "zeta"}, {"alpha", "alpha"}}));
}

TEST(Selection, ResolveSelection)
{
  int listings = 0;
  auto list_all = [&] {
    ++listings;
    return std::vector<std::string>{"a", "b", "c", "a"};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(resolve_selection({}, list_all), V{});
  EXPECT_EQ(resolve_selection({"c", "a"}, list_all), (V{"c", "a"}));
  EXPECT_EQ(listings, 0) << "nothing is listed unless all items are asked for";
  EXPECT_EQ(resolve_selection({"__ALL__"}, list_all), (V{"a", "b", "c"}));
  EXPECT_EQ(resolve_selection({"b", "__ALL__"}, list_all), (V{"a", "b", "c"}));
  EXPECT_EQ(resolve_selection(EVERYTHING, list_all), (V{"a", "b", "c"}));
}

TEST(Dialog, PlainAnswers)
{
  using Idx = std::vector<size_t>;
  EXPECT_EQ(terminal::parse_single_answer("2", 4), 1u);
  EXPECT_EQ(terminal::parse_single_answer(" 4 ", 4), 3u);
  for (const char* bad : {"", "0", "5", "1 2", "x", "-1", "1.0", "99999999999"}) {
    EXPECT_FALSE(terminal::parse_single_answer(bad, 4)) << bad;
  }
  EXPECT_EQ(terminal::parse_multi_answer("", 3), Idx{});
  EXPECT_EQ(terminal::parse_multi_answer("3 1", 3), (Idx{0, 2}));
  EXPECT_EQ(terminal::parse_multi_answer("1,2, 3,,2", 3), (Idx{0, 1, 2}));
  for (const char* bad : {"4", "0", "a", "1;2", "1 x"}) {
    EXPECT_FALSE(terminal::parse_multi_answer(bad, 3)) << bad;
  }
}

TEST(Settings, BackupDirMustBeAbsoluteAndEndsInSlash)
{
  EXPECT_EQ(normalize_backup_dir("/srv/backups"), "/srv/backups/");
  EXPECT_EQ(normalize_backup_dir("/srv/backups/"), "/srv/backups/");
  EXPECT_THROW(normalize_backup_dir("backups"), Error);
  EXPECT_THROW(normalize_backup_dir(""), Error);
}

TEST(Engine, DockerHostForms)
{
  auto unix_default = engine::parse_docker_host("", "", "");
  EXPECT_EQ(unix_default.http.unix_socket, "/var/run/docker.sock");
  EXPECT_EQ(unix_default.base_url, "http://localhost");
  EXPECT_EQ(engine::parse_docker_host("unix:///run/other.sock", "", "").http.unix_socket, "/run/other.sock");
  auto plain = engine::parse_docker_host("tcp://10.0.0.5", "", "");
  EXPECT_EQ(plain.base_url, "http://10.0.0.5:2375");
  EXPECT_TRUE(plain.http.unix_socket.empty());
  auto tls = engine::parse_docker_host("tcp://10.0.0.5:2376", "1", "/certs");
  EXPECT_EQ(tls.base_url, "https://10.0.0.5:2376");
  EXPECT_EQ(tls.http.ca_file, "/certs/ca.pem");
  EXPECT_EQ(tls.http.client_cert, "/certs/cert.pem");
  EXPECT_EQ(tls.http.client_key, "/certs/key.pem");
  EXPECT_TRUE(tls.http.verify);
  EXPECT_THROW(engine::parse_docker_host("ssh://host", "", ""), Error);
  EXPECT_THROW(engine::parse_docker_host("unix://", "", ""), Error);
}

TEST(Engine, ApiVersionNegotiation)
{
  EXPECT_EQ(engine::negotiate_api_version("1.41", "1.12", ""), "1.41");     // engine 20.10
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", ""), engine::NEWEST_API_VERSION);
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", "1.50"), "1.50"); // DOCKER_API_VERSION fixes it
  EXPECT_THROW(engine::negotiate_api_version("1.60", "1.50", ""), Error);
  EXPECT_LT(engine::compare_versions("1.9", "1.10"), 0);
  EXPECT_EQ(engine::compare_versions("1.41", "1.41"), 0);
}

TEST(Engine, StackListingAndTaskCounts)
{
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
  EXPECT_EQ(engine::count_tasks(tasks, {"running"}), 2);
  EXPECT_EQ(engine::count_tasks(tasks, {"running", "starting"}), 3);
}

TEST(Errors, InvalidUtf8BecomesReplacementCharacters)
{
  EXPECT_EQ(sanitize_utf8("plain ✓ text"), "plain ✓ text");
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
  EXPECT_EQ(sanitize_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // cut short
}

TEST(Log, LevelNames)
{
  EXPECT_EQ(log::level_name(spdlog::level::debug), "DEBUG");
  EXPECT_EQ(log::level_name(spdlog::level::info), "INFO");
  EXPECT_EQ(log::level_name(spdlog::level::warn), "WARNING");
  EXPECT_EQ(log::level_name(spdlog::level::err), "ERROR");
}
