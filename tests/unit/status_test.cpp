// The status of backups and restores, and its Prometheus text.
#include "archive/status.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using namespace ostrell;

namespace {

// A small reader of the Prometheus text format: every sample line is "name{labels} value" with
// a name that a HELP and a TYPE line announced before it.
std::map<std::string, double> read_prometheus(const std::string& text)
{
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  const std::regex help(R"(# HELP ([a-z_]+) .+)");
  const std::regex type(R"(# TYPE ([a-z_]+) gauge)");
  const std::regex sample(R"(([a-z_]+)((?:\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})?) (-?[0-9]+(\.[0-9]+)?))");
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, type)) {
      typed.insert(m[1]);
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(typed.count(m[1])) << "no TYPE before " << line;
      samples[m[1].str() + m[2].str()] = std::stod(m[4]);
    } else {
      EXPECT_TRUE(std::regex_match(line, help)) << "not a line of the format: " << line;
    }
  }
  return samples;
}

} // namespace

TEST(Status, RecordKeepsTheLastSuccessAndWritesPrometheusText)
{
  using archive::Attempt;
  using archive::Result;
  archive::StatusBook book;
  archive::enter(book, Attempt{"backup", "shop", "", 1000, 12.5, Result::ok, std::nullopt, 6.25});
  archive::enter(book, Attempt{"backup", "shop", "shop_data", 1001, 3, Result::ok, 4096, std::nullopt});
  // A later failure keeps the time and the archive of the last success.
  archive::enter(book, Attempt{"backup", "shop", "shop_data", 2000, 1, Result::failed, std::nullopt, std::nullopt});
  archive::enter(book, Attempt{"restore", "shop", "", 3000, 9, Result::interrupted, std::nullopt, 2.0});

  const auto data = book.at({"backup", "shop", "shop_data"});
  EXPECT_EQ(data.last_attempt, 2000);
  EXPECT_EQ(data.last_success, 1001);
  EXPECT_EQ(data.result, Result::failed);
  EXPECT_EQ(data.bytes, 4096u);
  EXPECT_EQ(archive::parse_status(archive::status_json(book)).size(), book.size()) << "read back whole";
  EXPECT_EQ(archive::parse_status(archive::status_json(book)).at({"restore", "shop", ""}).result, Result::interrupted);
  EXPECT_THROW(archive::parse_status("{\"entries\": 3}"), Error);

  const auto samples = read_prometheus(archive::prometheus_text(book));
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
  // With the count of services that runs which have ended hold at 0: one gauge more, without labels.
  auto with_held = expected;
  with_held["ostrell_services_held"] = 2;
  EXPECT_EQ(read_prometheus(archive::prometheus_text(book, 2)), with_held);
  EXPECT_EQ(read_prometheus(archive::prometheus_text({}, 0)), (std::map<std::string, double>{{"ostrell_services_held", 0}}));

  // A run's journal: what did not end by the time it is read is counted as what ended the run (an interrupt, or a
  // failure); a dropped one is gone.
  archive::Journal journal;
  const size_t stack = journal.begin("backup", "shop", "");
  journal.end(journal.begin("backup", "shop", "shop_data"), true, 10);
  journal.drop(journal.begin("backup", "other", ""));
  for (const Result open_as : {Result::interrupted, Result::failed}) {
    const auto attempts = journal.attempts(open_as);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].result, open_as);
    EXPECT_EQ(attempts[1].result, Result::ok);
    EXPECT_EQ(attempts[1].bytes, 10u);
  }
  journal.end(stack, false);
  EXPECT_EQ(journal.attempts(Result::interrupted)[0].result, Result::failed);
}

// A stack backup's last success is its run's time (the manifest's and the archives'), kept as its time key; an
// older record without one reads as before, and a success without a run forgets the old run's key.
TEST(Status, LastSuccessIsTheRunsTime)
{
  using archive::Attempt;
  using archive::Result;
  archive::StatusBook book;
  Attempt run{"backup", "shop", "", 1000, 12.5, Result::ok, std::nullopt, 6.25};
  run.run = "20270104_181145";
  run.run_epoch = 1004;
  archive::enter(book, run);
  EXPECT_EQ(book.at({"backup", "shop", ""}).last_attempt, 1000);
  EXPECT_EQ(book.at({"backup", "shop", ""}).last_success, 1004);
  const auto read = archive::parse_status(archive::status_json(book));
  EXPECT_EQ(read.at({"backup", "shop", ""}).run, "20270104_181145");
  const auto older = archive::parse_status(
      R"({"entries": [{"action": "backup", "stack": "shop", "volume": "", "last_attempt": 5, "last_success": 5,
                       "result": "ok"}]})");
  EXPECT_EQ(older.at({"backup", "shop", ""}).run, std::nullopt);
  EXPECT_EQ(older.at({"backup", "shop", ""}).last_success, 5);
  archive::enter(book, Attempt{"backup", "shop", "", 2000, 1, Result::ok, std::nullopt, std::nullopt});
  EXPECT_EQ(book.at({"backup", "shop", ""}).run, std::nullopt);
  EXPECT_EQ(book.at({"backup", "shop", ""}).last_success, 2000);

  // The journal gives the run's time to the stack's open attempt alone.
  archive::Journal journal;
  journal.begin("backup", "shop", "");
  journal.begin("backup", "shop", "shop_data");
  journal.begin("backup", "other", "");
  journal.note_run("backup", "shop", "20270104_181145", 1004);
  const auto attempts = journal.attempts(Result::interrupted);
  EXPECT_EQ(attempts[0].run, "20270104_181145");
  EXPECT_EQ(attempts[0].run_epoch, 1004);
  EXPECT_EQ(attempts[1].run, std::nullopt);
  EXPECT_EQ(attempts[2].run, std::nullopt);
}

TEST(Status, ForgetRemovesAStacksOrOneVolumesEntries)
{
  using archive::Attempt;
  using archive::Result;
  const auto book_of_two = [] {
    archive::StatusBook book;
    for (const char* stack : {"shop", "shopp"}) {
      archive::enter(book, Attempt{"backup", stack, "", 1, 1, Result::ok, std::nullopt, std::nullopt});
      archive::enter(book, Attempt{"backup", stack, std::string(stack) + "_db", 1, 1, Result::ok, 7, std::nullopt});
      archive::enter(book, Attempt{"offsite", stack, "", 1, 1, Result::ok, std::nullopt, std::nullopt, "nas:/b"});
    }
    return book;
  };
  struct {
    const char* name;
    std::vector<std::string> removed;
  } cases[] = {
      {"shopp", {"backup of stack shopp", "backup of shopp/shopp_db", "offsite of stack shopp to nas:/b"}},
      {"shop/shop_db", {"backup of shop/shop_db"}},
      {"shop/", {}},
      {"sho", {}},
      {"shop/shopp_db", {}},
  };
  for (const auto& c : cases) {
    auto book = book_of_two();
    std::vector<std::string> removed;
    for (const auto& key : archive::forget(book, c.name)) {
      removed.push_back(archive::describe(key));
    }
    EXPECT_EQ(removed, c.removed) << c.name;
    EXPECT_EQ(book.size(), 6 - c.removed.size()) << c.name;
  }
}
