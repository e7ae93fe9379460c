#include "monitoring.hpp"

#include "commands.hpp"
#include "engine/claim.hpp"
#include "engine/stacks.hpp"
#include "flows/service_options.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <iostream>
#include <set>

#include <unistd.h>

namespace ostrell {

namespace {

// The metrics text's copy under the backup root, beside the record.
constexpr const char* METRICS_COPY = ".ostrell-metrics.prom";

void warn(const std::string& text)
{
  std::cout.flush();
  std::cerr << "ostrell: warning: " << sanitize_utf8(text) << std::endl;
}

std::string local_time(std::int64_t epoch)
{
  const std::time_t time = static_cast<std::time_t>(epoch);
  std::tm parts{};
  ::localtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string age_text(std::int64_t seconds)
{
  const std::int64_t days = seconds / 86400;
  const std::string rest = clock_form(std::chrono::seconds(seconds % 86400));
  return days > 0 ? fmt::format("{} d {}", days, rest) : rest;
}

std::int64_t now_epoch()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* status_result(int status)
{
  return status == 0 ? "ok" : status > 128 ? "interrupted" : "failed";
}

} // namespace

std::string outcome_text(const std::vector<archive::Attempt>& attempts, int status, const std::string& error)
{
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  std::string text = fmt::format("ostrell on {}: {} (exit status {})\n", host, status_result(status), status);
  if (!error.empty()) {
    text += "error: " + printable_lines(error) + "\n";
  }
  for (const auto& attempt : attempts) {
    text += fmt::format("{} {}{}: {}, in {}", attempt.action, attempt.volume.empty() ? "stack " : "", attempt.volume.empty() ? attempt.stack : attempt.stack + "/" + attempt.volume,
                        archive::result_name(attempt.result),
                        clock_form(std::chrono::seconds(static_cast<std::int64_t>(attempt.seconds))));
    if (attempt.bytes) {
      text += ", " + human_size(*attempt.bytes);
    }
    if (attempt.downtime) {
      text += ", services down " + clock_form(std::chrono::seconds(static_cast<std::int64_t>(*attempt.downtime)));
    }
    text += "\n";
  }
  return text;
}

void report_action(const Run& run, int status, const std::string& error)
{
  // An attempt still open was cut short by what ended the action: the operator's signal, or a failure (a helper
  // that cannot run, a claim that is no longer the run's own) that is no interrupt of the operator's.
  const auto attempts = run.journal.attempts(status > 128 ? archive::Result::interrupted : archive::Result::failed);
  if (!attempts.empty()) {
    try {
      archive::StatusBook book;
      try {
        book = archive::read_status(run.store());
      } catch (const Error& e) {
        warn(fmt::format("{}; it starts again from this run", e.what()));
      }
      for (const auto& attempt : attempts) {
        archive::enter(book, attempt);
      }
      archive::write_status(run.store(), book);
      const std::string metrics = archive::prometheus_text(book);
      run.store().write_file(run.store().root() + METRICS_COPY, metrics, "the metrics");
      if (!run.settings.monitor.metrics_file.empty()) {
        write_file_atomically(run.settings.monitor.metrics_file, metrics, {0644}); // a node exporter's to read
      }
    } catch (const std::exception& e) {
      warn(fmt::format("the status of this run was not recorded: {}", e.what()));
    }
  }
  notify(run.settings.monitor, outcome_text(attempts, status, error), status);
}

void notify(const MonitorSettings& settings, const std::string& text, int status)
{
  if (settings.notify_command.empty() || (status == 0 && !settings.notify_always)) {
    return;
  }
  try {
    ProcessOptions options;
    options.input = text;
    options.tick = std::chrono::milliseconds(200);
    // The Vault token stays with the run: the operator's command may well print its environment.
    Spawned spawned = spawn({"env", "-u", "VAULT_TOKEN", fmt::format("OSTRELL_RESULT={}", status_result(status)),
                             fmt::format("OSTRELL_EXIT_STATUS={}", status), "/bin/sh", "-c", settings.notify_command},
                            options);
    const auto deadline = std::chrono::steady_clock::now() + settings.notify_timeout;
    bool killed = false;
    options.on_tick = [&] {
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        ::kill(-spawned.child.pid(), SIGKILL); // its whole process group
        killed = true;
      }
    };
    ProcessResult result;
    pump(spawned, options, result);
    result.status = spawned.child.wait();
    if (killed) {
      warn(fmt::format("the notify command did not end within {} s; it was killed", settings.notify_timeout.count()));
    } else if (result.status != 0) {
      const auto lines = split_lines(result.err);
      warn(fmt::format("the notify command ended with status {}{}", result.status,
                       lines.empty() ? "" : ": " + printable(lines.back())));
    }
  } catch (const std::exception& e) {
    warn(fmt::format("the notify command could not run: {}", e.what()));
  }
}

int show_status(const Settings& settings, const std::vector<std::string>& stacks,
                std::optional<std::chrono::seconds> max_age)
{
  const archive::Store store(settings.backup_dir);
  store.check_root();
  const archive::StatusBook book = archive::read_status(store);
  std::set<std::string> deployed;
  std::optional<engine::Connection> connection;
  try {
    connection = engine::open_connection(settings.engine);
    const auto names = engine::get_stack_names(*connection);
    deployed.insert(names.begin(), names.end());
  } catch (const Error& e) {
    warn(fmt::format("the engine was not reached ({}): the stacks on record are shown", e.what()));
    connection.reset();
  }
  std::vector<std::string> shown = stacks;
  if (shown.empty()) {
    std::set<std::string> all = deployed;
    for (const auto& [key, entry] : book) {
      if (key.action == "backup" && key.volume.empty()) {
        all.insert(key.stack);
      }
    }
    shown.assign(all.begin(), all.end());
  }
  const std::int64_t now = now_epoch();
  std::vector<std::string> stale;
  std::cout << "last good backup of each stack:\n";
  for (const auto& stack : shown) {
    const auto found = book.find({"backup", stack, "", ""});
    std::string line = "  " + printable(stack) + ": ";
    // A stack whose services all carry ostrell.exclude=true is never backed up.
    const bool counted =
        !stacks.empty() || !connection || (deployed.count(stack) && !flows::stack_excluded(*connection, stack));
    if (found == book.end() || !found->second.last_success) {
      line += "none on record";
    } else {
      const std::int64_t age = std::max<std::int64_t>(0, now - *found->second.last_success);
      line += fmt::format("{} ({} ago)", local_time(*found->second.last_success), age_text(age));
    }
    if (found != book.end() && found->second.result != archive::Result::ok) {
      line += fmt::format("; last attempt {}: {}", local_time(found->second.last_attempt),
                          archive::result_name(found->second.result));
    }
    if (connection && !deployed.count(stack)) {
      line += " (not deployed)";
    }
    std::cout << line << "\n";
    const auto too_old = [&](archive::StatusBook::const_iterator entry) {
      return entry == book.end() || !entry->second.last_success || now - *entry->second.last_success > max_age->count();
    };
    bool offsite_stale = false;
    for (const auto& remote : settings.remotes) {
      const auto copy = book.find({"offsite", stack, "", remote.text()});
      std::string copied = "    off-site " + remote.text() + ": ";
      if (copy == book.end() || !copy->second.last_success) {
        copied += "none on record";
      } else {
        const std::int64_t age = std::max<std::int64_t>(0, now - *copy->second.last_success);
        copied += fmt::format("{} ({} ago)", local_time(*copy->second.last_success), age_text(age));
      }
      if (copy != book.end() && copy->second.result != archive::Result::ok) {
        copied += fmt::format("; last attempt {}: {}", local_time(copy->second.last_attempt),
                              archive::result_name(copy->second.result));
      }
      std::cout << copied << "\n";
      offsite_stale = offsite_stale || (max_age && too_old(copy));
    }
    if (max_age && counted && (too_old(found) || offsite_stale)) {
      stale.push_back(too_old(found) ? stack : stack + " (its off-site copy)");
    }
  }
  if (connection) {
    list_held_services(settings.engine, stacks);
    try {
      const auto holder = engine::claim_holder(*connection, settings.run_claim);
      std::cout << (holder ? "a run holds the swarm: " + engine::describe_holder(*holder) : "no run holds the swarm")
                << "\n";
    } catch (const Error& e) {
      warn(fmt::format("the run claim could not be read: {}", e.what()));
    }
  }
  std::cout.flush();
  if (!stale.empty()) {
    std::string names;
    for (const auto& stack : stale) {
      names += (names.empty() ? "" : ", ") + printable(stack);
    }
    std::cerr << fmt::format("ostrell: error: no good backup within {} of: {}", age_text(max_age->count()), names)
              << std::endl;
    return 1;
  }
  return 0;
}

} // namespace ostrell
