/*
 * Keeps the record of what runs achieved and tells the outside about it. After an action,
 * report_action merges the journal's attempts into the status book, writes the book and its
 * metrics, and then runs the operator's notify command. show_status reads the same book beside the
 * engine's present state and turns backups that are too old into an exit status. refresh_metrics
 * and forget_status rewrite the record between runs, through the same write_record. Trouble with
 * reporting after an action or a refresh is only warned of, while the two status commands let
 * errors from the store reach their caller.
 */
#include "monitoring.hpp"

#include "commands.hpp"
#include "engine/claim.hpp"
#include "engine/inventory.hpp"
#include "engine/recovery.hpp"
#include "engine/services.hpp"
#include "engine/stacks.hpp"
#include "flows/backup_staging.hpp"
#include "flows/plan.hpp"
#include "flows/service_options.hpp"
#include "terminal/tty.hpp"
#include "util/atomic_file.hpp"
#include "util/credentials.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <set>

#include <unistd.h>

namespace ostrell {

namespace {

// The metrics text's copy under the backup root, beside the record.
constexpr const char* METRICS_COPY = ".ostrell-metrics.prom";

void warn(const std::string& text)
{
  terminal::say_error("ostrell: warning: " + sanitize_utf8(text));
}

// The text takes 19 characters for a four-digit year, well within the buffer.
std::string local_time(std::int64_t epoch)
{
  const std::time_t time = static_cast<std::time_t>(epoch);
  std::tm parts{};
  ::localtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::int64_t now_epoch()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* status_result(int status)
{
  // Follows the shell's convention of 128 plus the signal number: 130, an interrupt by SIGINT,
  // gives "interrupted", while 1 and 128 itself give "failed".
  return status == 0 ? "ok" : status > 128 ? "interrupted" : "failed";
}

// The services held at 0 that nothing brings back once `self` has ended: what runs that have ended left, and `self`'s
// own holds; nothing when the engine cannot say.
std::optional<std::size_t> services_held(const engine::Connection& connection, const RunId& self)
{
  try {
    const auto held = engine::held_services(connection);
    const std::string own = to_label(self);
    // The run's own holds are counted separately, by the label in stopped_by: it is about to end,
    // so whatever it still holds stays at 0 like the leftovers of earlier runs.
    return engine::left_by_ended_runs(held, self).size() +
           static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&own](const engine::HeldService& service) {
             return service.stopped_by == own;
           }));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The record with its metrics: the copy under the backup root and OSTRELL_METRICS_FILE; throws Error when one fails.
void write_record(const archive::Store& store, const MonitorSettings& monitor, const archive::StatusBook& book,
                  std::optional<std::size_t> held = std::nullopt)
{
  // The book goes first because the metrics are derived from it. If a later write fails, the
  // record is already stored and only the metrics lag behind.
  archive::write_status(store, book);
  const std::string metrics = archive::prometheus_text(book, held);
  store.write_file(store.root() + METRICS_COPY, metrics, "the metrics");
  if (!monitor.metrics_file.empty()) {
    write_file_atomically(monitor.metrics_file, metrics, {0644}); // a node exporter's to read
  }
}

// Whether a failed attempt names what neither the engine nor the store ever had (a name mistyped): no record is kept
// of it, else an alert would stand for ever. When the engine cannot say, the attempt is kept.
bool never_had(const Run& run, const archive::Attempt& attempt)
{
  // Off-site attempts are kept whatever they name; the checks below look only at this store and
  // the engine.
  if (attempt.result == archive::Result::ok || attempt.action == "offsite") {
    return false;
  }
  // This check also comes before the name is used to build a path below the backup root.
  if (!archive::valid_name(attempt.stack) || (!attempt.volume.empty() && !archive::valid_item_name(attempt.volume))) {
    return true; // no store folder nor engine object carries such a name
  }
  std::error_code error;
  const std::string folder = attempt.volume.empty() ? run.store().root() + attempt.stack
                                                    : run.store().volume_folder(attempt.stack, attempt.volume);
  // An error while looking counts as found: the attempt is dropped only when its absence is
  // certain.
  if (std::filesystem::exists(folder, error) || error) {
    return false;
  }
  // The engine is asked last, once the store is known to hold nothing. A stack without services,
  // or a volume the flows do not know, then counts as mistyped.
  try {
    return attempt.volume.empty() ? engine::get_stack_services(run.docker_client, attempt.stack).empty()
                                  : !flows::volume_known(run, attempt.volume);
  } catch (const std::exception&) {
    return false;
  }
}

// A time on record as the listing shows it: a backup run's time key, else the local time of `epoch`.
std::string record_time(const std::optional<std::string>& run, std::int64_t epoch)
{
  return run ? flows::time_text(*run) : local_time(epoch);
}

} // namespace

std::string outcome_text(const std::vector<archive::Attempt>& attempts, int status, const std::string& error)
{
  // The array starts zeroed and gethostname gets one byte less than its size, so the text stays
  // NUL-ended even when a long name is cut.
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  std::string text = fmt::format("ostrell on {}: {} (exit status {})\n", host, status_result(status), status);
  if (!error.empty()) {
    // An error text may quote a command or an address with a password in it, so credentials are
    // masked before it goes out to the notify command.
    text += "error: " + printable_lines(mask_credentials(error)) + "\n";
  }
  for (const auto& attempt : attempts) {
    // A stack's attempt reads "backup stack web: ...", a volume's "backup web/data: ...".
    // Durations are cut to whole seconds, so 59.9 counts as 59.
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
  // Only the record leaves out mistyped names; the notification below is built from all attempts,
  // so the operator still hears of them.
  std::vector<archive::Attempt> kept;
  std::copy_if(attempts.begin(), attempts.end(), std::back_inserter(kept),
               [&run](const archive::Attempt& attempt) { return !never_had(run, attempt); });
  if (!kept.empty()) {
    try {
      archive::StatusBook book;
      // A book that cannot be read must not stop this run from being recorded, so an empty one
      // takes its place and the earlier entries are lost when it is written.
      try {
        book = archive::read_status(run.store());
      } catch (const Error& e) {
        warn(fmt::format("{}; it starts again from this run", e.what()));
      }
      for (const auto& attempt : kept) {
        archive::enter(book, attempt);
      }
      // The held services are counted now, at the end of the action, so the metrics show what it
      // left at 0.
      write_record(run.store(), run.settings.monitor, book, services_held(run.docker_client, run.id));
    } catch (const std::exception& e) {
      warn(fmt::format("the status of this run was not recorded: {}", e.what()));
    }
  }
  // Outside the block above, so the message goes out even when nothing was kept or the record
  // could not be written.
  notify(run.settings.monitor, outcome_text(attempts, status, error), status);
}

void notify(const MonitorSettings& settings, const std::string& text, int status)
{
  // Success is silent unless notify_always is set; a failure or an interrupt is always told when
  // there is a command.
  if (settings.notify_command.empty() || (status == 0 && !settings.notify_always)) {
    return;
  }
  try {
    ProcessOptions options;
    options.input = text;
    // How often on_tick gets its turn while the command runs, and so about how late past the
    // deadline the kill can come.
    options.tick = std::chrono::milliseconds(200);
    // The Vault token stays with the run (the process runner withholds it): the operator's command may well print its
    // environment.
    options.environment = {fmt::format("OSTRELL_RESULT={}", status_result(status)),
                           fmt::format("OSTRELL_EXIT_STATUS={}", status)};
    // The outcome text is the command's standard input; the two variables let a script branch on
    // the result without parsing it.
    Spawned spawned = spawn({"/bin/sh", "-c", settings.notify_command}, options);
    const auto deadline = std::chrono::steady_clock::now() + settings.notify_timeout;
    bool killed = false;
    // Set only after the spawn because it needs the child's pid. It refers to local variables, so
    // it must not be called once this block has ended.
    options.on_tick = [&] {
      // The flag makes the kill happen once and later tells a timeout from a command that failed
      // by itself.
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        ::kill(-spawned.child.pid(), SIGKILL); // its whole process group
        killed = true;
      }
    };
    ProcessResult result;
    pump(spawned, options, result);
    // The child is waited for after pump has dealt with its output, and also after a kill, so that
    // no zombie is left.
    result.status = spawned.child.wait();
    if (killed) {
      warn(fmt::format("the notify command did not end within {} s; it was killed", settings.notify_timeout.count()));
    } else if (result.status != 0) {
      // Only the last line of the command's error output is quoted, the one most likely to name
      // the cause.
      const auto lines = split_lines(result.err);
      warn(fmt::format("the notify command ended with status {}{}", result.status,
                       lines.empty() ? "" : ": " + printable(lines.back())));
    }
  } catch (const std::exception& e) {
    warn(fmt::format("the notify command could not run: {}", e.what()));
  }
}

void refresh_metrics(const Settings& settings, std::size_t held)
{
  try {
    const archive::Store store(settings.backup_dir, {}, {settings.backup_group});
    store.check_root();
    // The book is written back as it was read; what changes is the number of held services in the
    // metrics.
    write_record(store, settings.monitor, archive::read_status(store), held);
  } catch (const std::exception& e) {
    warn(fmt::format("the metrics were not written again: {}", e.what()));
  }
}

int forget_status(const Settings& settings, const std::string& name)
{
  const archive::Store store(settings.backup_dir, {}, {settings.backup_group});
  store.check_root();
  archive::StatusBook book = archive::read_status(store);
  const auto removed = archive::forget(book, name);
  // Thrown before anything is written, so a mistyped name leaves the record and the metrics
  // untouched.
  if (removed.empty()) {
    throw Error(fmt::format("the status record holds nothing of '{}' (a stack, or STACK/VOLUME)", printable(name)));
  }
  // No count of held services is given, since this command does not ask the engine.
  write_record(store, settings.monitor, book);
  for (const auto& key : removed) {
    std::cout << "removed from the status record: " << printable(archive::describe(key)) << "\n";
  }
  std::cout.flush();
  return 0;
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
    // The connection is set before the stacks are listed, so a failure of the listing has to reset
    // it as well. From here on, a set connection means that deployed is complete.
    connection = engine::open_connection(settings.engine);
    const auto names = engine::get_stack_names(*connection);
    deployed.insert(names.begin(), names.end());
  } catch (const Error& e) {
    warn(fmt::format("the engine was not reached ({}): the stacks on record are shown", e.what()));
    connection.reset();
  }
  // Without an engine the deployed stacks are passed as unknown rather than as an empty set, which
  // would say that none is deployed.
  refuse_unknown_stacks(stacks, connection ? std::optional(deployed) : std::nullopt, store,
                        [&book](const std::string& stack) {
                          return std::any_of(book.begin(), book.end(),
                                             [&stack](const auto& entry) { return entry.first.stack == stack; });
                        });
  std::vector<std::string> shown = stacks;
  if (shown.empty()) {
    // Without names asked for, the deployed stacks are joined with those that have a whole-stack
    // backup on record; a stack known only by single-volume backups is not added. The set sorts
    // them and drops doubles.
    std::set<std::string> all = deployed;
    for (const auto& [key, entry] : book) {
      if (key.action == "backup" && key.volume.empty()) {
        all.insert(key.stack);
      }
    }
    shown.assign(all.begin(), all.end());
  }
  const std::int64_t now = now_epoch();
  // The last good one and its age, and the last attempt when it failed.
  const auto describe_entry = [&](archive::StatusBook::const_iterator entry) {
    std::string text;
    if (entry == book.end() || !entry->second.last_success) {
      text = "none on record";
    } else {
      // A success stamped later than now, after the clock was set back, shows as an age of 0
      // instead of a negative one.
      const std::int64_t age = std::max<std::int64_t>(0, now - *entry->second.last_success);
      text = fmt::format("{} ({} ago)", record_time(entry->second.run, *entry->second.last_success),
                         compact_duration(std::chrono::seconds(age)));
    }
    if (entry != book.end() && entry->second.result != archive::Result::ok) {
      text += fmt::format("; last attempt {}: {}", local_time(entry->second.last_attempt),
                          archive::result_name(entry->second.result));
    }
    return text;
  };
  // Reads max_age without a check, so callers must test it first. With 86400 seconds, an age of
  // 86400 is still good and 86401 is too old; no success on record is too old at any age.
  const auto too_old = [&](archive::StatusBook::const_iterator entry) {
    return entry == book.end() || !entry->second.last_success || now - *entry->second.last_success > max_age->count();
  };
  std::vector<std::string> stale;
  std::cout << "last good backup of each stack:\n";
  for (const auto& stack : shown) {
    const auto found = book.find({"backup", stack, "", ""});
    const bool here = connection && deployed.count(stack);
    // A stack whose services all carry ostrell.exclude=true is never backed up.
    const bool counted = !stacks.empty() || !connection || (here && !flows::stack_excluded(*connection, stack));
    std::vector<std::string> copies;
    bool offsite_stale = false;
    for (const auto& remote : settings.remotes) {
      const auto copy = book.find({"offsite", stack, "", remote::shown(remote)});
      copies.push_back("    off-site " + remote::shown(remote) + ": " + describe_entry(copy));
      offsite_stale = offsite_stale || (max_age && too_old(copy));
    }
    // One copy that is too old is enough, even when the backup in the store is fresh.
    bool due = max_age && counted && (too_old(found) || offsite_stale);
    bool young = false;
    if (due && here) {
      // Deployed after the age asked for began: no backup could be due yet.
      const auto created = engine::oldest_created(engine::list_services(*connection, stack));
      // With a limit of 24 hours, a stack whose oldest service is 3 hours old is not due yet. When
      // no creation time is known it stays due.
      young = created && std::chrono::system_clock::now() - *created < *max_age;
      due = !young;
    }
    std::string line = "  " + printable(stack) + ": " + describe_entry(found);
    if (connection && !deployed.count(stack)) {
      line += " (not deployed)";
    }
    if (young) {
      line += " (new, not due yet)";
    }
    std::cout << line << "\n";
    for (const auto& copied : copies) {
      std::cout << copied << "\n";
    }
    if (due) {
      // The suffix tells the operator that the backup itself is recent and only a remote lacks a
      // new copy.
      stale.push_back(too_old(found) ? stack : stack + " (its off-site copy)");
    }
  }
  std::vector<engine::HeldService> left;
  if (connection) {
    left = list_held_services(settings.engine, stacks);
    // The claim is shown for information; failing to read it does not change the exit status.
    try {
      const auto holder = engine::claim_holder(*connection, settings.run_claim);
      std::cout << (holder ? "a run holds the swarm: " + engine::describe_holder(*holder) : "no run holds the swarm")
                << "\n";
    } catch (const Error& e) {
      warn(fmt::format("the run claim could not be read: {}", e.what()));
    }
  }
  // Standard output is flushed before the errors go to the other stream, so on a terminal they
  // follow the listing.
  std::cout.flush();
  // Names get here only when max_age is set, which is why it can be read below.
  if (!stale.empty()) {
    std::string names;
    for (const auto& stack : stale) {
      names += (names.empty() ? "" : ", ") + printable(stack);
    }
    std::cerr << fmt::format("ostrell: error: no good backup within {} of: {}", compact_duration(*max_age), names)
              << std::endl;
  }
  if (max_age && !left.empty()) {
    std::cerr << fmt::format("ostrell: error: services held at 0 by runs that have ended: {}; ostrell recover brings "
                             "them back",
                             printable(engine::held_names(left)))
              << std::endl;
  }
  // Without max_age this only reports and gives 0. With it, a stale stack or a service left at 0
  // gives 1, so a scheduler can raise an alert.
  return stale.empty() && (!max_age || left.empty()) ? 0 : 1;
}

} // namespace ostrell
