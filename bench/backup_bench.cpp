// Stack backup benchmark on the real swarm: a stack of 6 services and 3 volumes of 300 MiB
// each (half random bytes, half text), its services ending on SIGTERM. Reports, in one run and as ratios: the stack backup's
// downtime and total with staging against direct compression; the archive step with pigz
// against single gzip; the tool's total against plain docker commands doing the same work
// (bench/plain_backup.sh); and the volume backup's stop phase (two services) against a
// parallel `docker service scale -d` of the same services waited for until their containers
// are gone (the `docker service scale` command itself returns after a 5 s check, stopped or
// not: shown for reference).
//   usage: backup_bench [ROUNDS]   medians over ROUNDS interleaved rounds (1 by default)
#include "archive/runner.hpp"
#include "flows/backup.hpp"
#include "flows/service_guard.hpp"
#include "host/calls.hpp"
#include "run.hpp"
#include "settings.hpp"
#include "support/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>

using namespace ostrell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int volume_mib = 300;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Standard output, line by line with the time each line was written, for its lifetime.
class LineClock : public std::streambuf {
public:
  LineClock() : saved_(std::cout.rdbuf(this)) {}
  ~LineClock() override { std::cout.rdbuf(saved_); }
  LineClock(const LineClock&) = delete;
  LineClock& operator=(const LineClock&) = delete;
  // When the first line that begins with `prefix` was written; throws when none was.
  Clock::time_point when(const std::string& prefix) const
  {
    for (const auto& [line, at] : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        return at;
      }
    }
    throw std::runtime_error("no line \"" + prefix + "\" in:\n" + text());
  }
  // Every line, after the seconds since the first one.
  std::string text() const
  {
    std::string all;
    for (const auto& [line, at] : lines_) {
      all += fmt::format("{:7.2f} {}\n", seconds_between(lines_.front().second, at), line);
    }
    return all;
  }

protected:
  int overflow(int c) override
  {
    if (c == '\n') {
      lines_.emplace_back(std::exchange(current_, {}), Clock::now());
    } else if (c != traits_type::eof()) {
      current_ += static_cast<char>(c);
    }
    return c;
  }

private:
  std::string current_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::streambuf* saved_;
};

struct Times {
  double downtime = 0;
  double total = 0;
};

Run make_bench_run(const std::string& root, const std::string& staging_dir)
{
  Settings settings = settings_from({});
  settings.HELPER_IMAGE = testing_support::helper_image();
  settings.backup_dir = root;
  settings.staging_dir = staging_dir;
  return make_run(settings, "bench-password", testing_support::connect());
}

// The tool's stack backup, its downtime from the stop line to "Services started.".
// Writes back what the previous measurement left in the page cache, so that its writeback
// does not fall into the next one.
void settle()
{
  testing_support::must_run({"sync"});
}

Times tool_backup(const std::string& stack, const std::string& root, const std::string& staging_dir)
{
  settle();
  const Run run = make_bench_run(root, staging_dir);
  flows::Answers answers;
  answers.from_menu = false;
  testing_support::LogCapture quiet;
  LineClock clock;
  const auto start = Clock::now();
  const bool ok = flows::backup_stacks(run, {stack}, answers);
  const auto end = Clock::now();
  if (!ok) {
    throw std::runtime_error("the backup failed:\n" + clock.text() + quiet.text());
  }
  if (std::getenv("BENCH_SHOW")) {
    std::cerr << clock.text() << quiet.text();
  }
  return {seconds_between(clock.when("Stopping services in the stack"), clock.when("Services started.")),
          seconds_between(start, end)};
}

Times plain_backup(const std::string& stack, const std::string& root, const std::string& staging_dir)
{
  settle();
  const auto result = testing_support::must_run(
      {std::string(BENCH_DIR) + "/plain_backup.sh", stack, root, staging_dir, testing_support::helper_image()});
  std::istringstream out(result.out);
  std::map<std::string, double> values;
  std::string name;
  double value = 0;
  while (out >> name >> value) {
    values[name] = value;
  }
  return {values.at("downtime"), values.at("total")};
}

double timed_command(const archive::CommandLine& command)
{
  settle();
  testing_support::LogCapture quiet;
  const auto start = Clock::now();
  if (!archive::run_command(command, "Bench")) {
    throw std::runtime_error("failed:\n" + quiet.text());
  }
  return seconds_between(start, Clock::now());
}

void empty_folder(const fs::path& folder)
{
  for (const auto& entry : fs::directory_iterator(folder)) {
    fs::remove_all(entry.path());
  }
}

// The stop phase of two services that share one volume: the volume backup's (together, or
// one after another as before), or two `docker service scale` run side by side.
double stop_phase(const Run& run, const std::vector<std::string>& services, const std::string& how)
{
  double took = 0;
  {
    testing_support::StdoutCapture quiet;
    flows::ServiceGuard guard(run);
    const auto start = Clock::now();
    if (how == "together") {
      flows::stop_services_together(run, guard, services);
    } else if (how == "one after another") {
      flows::stop_volume_services(run, guard, services);
    } else if (how == "parallel scale") {
      // Both updated at once, then waited for until no container of theirs runs: what the
      // volume backup waits for before it reads the volume.
      testing_support::must_run(
          {"sh", "-c",
           "docker service scale -d \"$1=0\" \"$2=0\" >/dev/null\n"
           "while [ -n \"$(docker ps -q --filter label=com.docker.swarm.service.name=\"$1\")"
           "$(docker ps -q --filter label=com.docker.swarm.service.name=\"$2\")\" ]; do sleep 0.1; done",
           "scale", services[0], services[1]});
    } else {
      // The command line's own wait, for reference: it returns after a fixed 5 s check,
      // whether or not the containers have stopped.
      testing_support::must_run({"sh", "-c", "docker service scale \"$1=0\" >/dev/null & docker service scale \"$2=0\" "
                                 ">/dev/null & wait", "scale", services[0], services[1]});
    }
    took = seconds_between(start, Clock::now());
    guard.restart();
  }
  testing_support::must_run({"docker", "service", "scale", services[0] + "=1", services[1] + "=1"});
  return took;
}

} // namespace

int main(int argc, char** argv)
{
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string only = argc > 2 ? argv[2] : ""; // "stack" or "stop": that part alone
  const std::string image = testing_support::helper_image();
  // Services that end on SIGTERM, as real ones do (init passes it on to sleep).
  const std::string common = "    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    init: true\n";
  std::string compose = "version: \"3.8\"\nservices:\n";
  const char* uses[] = {"v1", "v1", "v2", "v2", "v3", ""};
  for (int i = 0; i < 6; ++i) {
    compose += fmt::format("  s{}:\n{}", i, common);
    if (*uses[i]) {
      compose += fmt::format("    volumes:\n      - {}:/data\n", uses[i]);
    }
  }
  compose += "volumes:\n  v1:\n  v2:\n  v3:\n";
  testing_support::Stack stack(testing_support::unique_name("ostrellbenchstack"), compose);
  stack.wait_converged();
  for (const char* volume : {"v1", "v2", "v3"}) {
    testing_support::must_run(
        {"docker", "run", "--rm", "-v", stack.name() + "_" + volume + ":/data", image, "sh", "-c",
         fmt::format("dd if=/dev/urandom of=/data/random bs=1M count={} status=none; seq 1 100000000 | head -c {} "
                     ">/data/text",
                     volume_mib / 2, volume_mib / 2 * 1048576)});
  }
  // Two services of their own that share one volume, each taking 2 s to stop.
  const std::string two_common =
      "    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    stop_grace_period: 2s\n"
      "    volumes:\n      - shared:/data\n";
  testing_support::Stack pair(testing_support::unique_name("ostrellbenchpair"),
                              "version: \"3.8\"\nservices:\n  a:\n" + two_common + "  b:\n" + two_common +
                                  "volumes:\n  shared:\n");
  pair.wait_converged();
  const std::vector<std::string> pair_services{pair.name() + "_a", pair.name() + "_b"};

  testing_support::TempDir store;
  testing_support::TempDir staging;
  const std::string root = store.path().string() + "/";
  std::map<std::string, std::vector<double>> seconds;
  // The stack backups of one round: direct, staged, plain docker; the archive step.
  const auto stack_backups = [&]() {
    const Times direct = tool_backup(stack.name(), root, "");
    empty_folder(store.path());
    stack.wait_converged();
    const Times staged = tool_backup(stack.name(), root, staging.path().string());
    empty_folder(store.path());
    stack.wait_converged();
    const Times plain = plain_backup(stack.name(), store.path().string(), staging.path().string());
    empty_folder(store.path());
    stack.wait_converged();
    seconds["downtime direct"].push_back(direct.downtime);
    seconds["downtime staged"].push_back(staged.downtime);
    seconds["total direct"].push_back(direct.total);
    seconds["total staged"].push_back(staged.total);
    seconds["plain downtime"].push_back(plain.downtime);
    seconds["plain total"].push_back(plain.total);

    const std::string volume = stack.name() + "_v1";
    seconds["gzip"].push_back(timed_command(archive::render(host::tar_backup_command(root, image, volume, "/backup/g.tar.gz"))));
    seconds["pigz"].push_back(timed_command(archive::render(host::tar_backup_command(root, image, volume, "/backup/p.tar.gz", true))));
    empty_folder(store.path());
  };
  for (int round = 0; round < rounds; ++round) {
    if (only != "stop") {
      stack_backups();
    }
    if (only == "stack") {
      continue;
    }
    const Run run = make_bench_run(root, "");
    // In turn first, each after the same pause: the engine settles after a restart.
    std::vector<std::string> ways{"together", "parallel scale", "one after another", "scale command"};
    std::rotate(ways.begin(), ways.begin() + round % ways.size(), ways.end());
    for (const auto& how : ways) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      seconds["stop " + how].push_back(stop_phase(run, pair_services, how));
      pair.wait_converged();
    }
  }
  std::map<std::string, double> m;
  for (const auto& [name, values] : seconds) {
    m[name] = median(values);
  }
  std::cout << fmt::format("stack of 6 services, 3 volumes of {} MiB (half random, half text); {} round(s), medians\n",
                           volume_mib, rounds);
  std::cout << fmt::format("{:<58} {:>8} {:>7}  {}\n", "measure", "seconds", "ratio", "goal");
  // A row for each measure taken (a part run alone leaves the others out).
  const auto row = [&](const std::string& name, const std::string& key, const std::string& base = "",
                       const std::string& goal = "") {
    if (!m.count(key) || (!base.empty() && !m.count(base))) {
      return;
    }
    std::cout << fmt::format("{:<58} {:>8.2f} {:>7}  {}\n", name, m[key],
                             base.empty() ? "" : fmt::format("{:.2f}", m[key] / m[base]), goal);
  };
  row("stack backup downtime, direct compression", "downtime direct");
  row("stack backup downtime, staged", "downtime staged", "downtime direct", "<= 0.30");
  row("stack backup total, direct compression", "total direct");
  row("stack backup total, staged", "total staged", "total direct", "<= 1.15");
  row("archive step of one volume, single gzip (tar czf)", "gzip");
  row("archive step of one volume, pigz (tar -I pigz)", "pigz", "gzip", "<= 0.55");
  row("plain docker commands, staged work: downtime", "plain downtime");
  row("plain docker commands, staged work: total", "plain total");
  row("tool downtime, staged, against plain docker", "downtime staged", "plain downtime");
  row("tool total, staged, against plain docker", "total staged", "plain total");
  row("volume backup stop phase, two services: parallel scale -d", "stop parallel scale");
  row("volume backup stop phase, together", "stop together", "stop parallel scale", "<= 1.15");
  row("volume backup stop phase, one after another (before)", "stop one after another", "stop parallel scale");
  row("two `docker service scale X=0` returning (not a stop)", "stop scale command", "stop parallel scale");
  return 0;
}
