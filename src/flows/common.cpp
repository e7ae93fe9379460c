/*
 * Brings stopped services back, runs helpers with a live line, and turns their results into
 * archives and outcomes. for_each_stopped_stack ties the service side together: it fills a
 * ServiceGuard before the stop, lets the caller's `work` handle each volume, restarts through the
 * guard, and hands the collected outcomes to print_summary. The guard's list is the record of what
 * is still owed a restart, shared by restart() and the destructor, so a service has to be in it
 * before it is stopped. finish_archive takes a helper's result and gives the partial file its
 * final name only on success.
 */
#include "flows/common.hpp"

#include "archive/store.hpp"
#include "engine/operations.hpp"
#include "engine/stop.hpp"
#include "errors.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace ostrell::flows {

using terminal::say;

ServiceGuard::ServiceGuard(const engine::Connection* connection) : connection_(connection) {}

ServiceGuard::~ServiceGuard()
{
  // Empty after a complete restart() or when nothing was added, so the normal path ends here in
  // silence.
  if (services_.empty()) {
    return;
  }
  // The flow ended early: nothing may stay stopped.
  say("Bringing stopped services back to their scales...");
  for (const auto& [service, scale] : services_) {
    // Each service has its own try: an exception leaving a destructor ends the program, and one
    // failed service must not keep the next from being scaled back.
    try {
      if (connection_) {
        engine::start_service(*connection_, service, scale);
      } else {
        engine::start_service(service, scale);
      }
    } catch (const std::exception& e) {
      say(fmt::format("Service '{}' could not be scaled back: {}", service, e.what()));
    }
  }
  interrupt::set_left_behind("");
}

void ServiceGuard::add(const std::string& service, const engine::RecordedScale& scale)
{
  // The first scale recorded wins, so a second add() made after the service was stopped cannot
  // overwrite the scale to return to.
  for (const auto& entry : services_) {
    if (entry.first == service) {
      return;
    }
  }
  // Made with the first service and kept as long as the guard; a member outlives the destructor's
  // body, so the scaling back there still runs within the scope.
  if (!scope_) {
    scope_.emplace();
  }
  services_.emplace_back(service, scale);
  publish();
}

void ServiceGuard::restart()
{
  // The loop walks a local list because services_ is rewritten on each pass. With A, B and C
  // recorded and B failing, services_ holds B and C when the exception leaves, and the destructor
  // tries B again before C.
  auto services = std::move(services_);
  services_.clear();
  for (size_t i = 0; i < services.size(); ++i) {
    // Should a restart fail, the ones not yet restarted are still owed a restart.
    services_.assign(services.begin() + static_cast<long>(i), services.end());
    const auto& [service, scale] = services[i];
    if (connection_) {
      engine::start_service(*connection_, service, scale);
    } else {
      engine::start_service(service, scale);
    }
  }
  services_.clear();
  publish();
}

// Runs after an add and after a full restart, not between restarts, so the text still names the
// whole list while restart() is under way.
void ServiceGuard::publish() const
{
  std::string names;
  for (const auto& entry : services_) {
    names += (names.empty() ? "" : ", ") + entry.first;
  }
  interrupt::set_left_behind(names);
}

// An empty list prints no heading and counts as success; a failed outcome makes the result false,
// yet the remaining lines are still printed.
bool print_summary(const std::vector<Outcome>& outcomes)
{
  bool all_ok = true;
  if (outcomes.empty()) {
    return true;
  }
  say("Summary:");
  for (const auto& outcome : outcomes) {
    say(fmt::format("  {}: {}{}", outcome.item, outcome.ok ? "" : "FAILED - ", outcome.detail));
    all_ok = all_ok && outcome.ok;
  }
  return all_ok;
}

std::string human_size(std::uintmax_t bytes)
{
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 gives "1.5 KiB"; 1023 never enters
  // the loop and is printed from the integer as "1023 B".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

// The size only decorates the outcome's text, so a failed lookup becomes 0 instead of an exception
// that would hide an archive already renamed.
std::uintmax_t file_size_or_zero(const std::string& path)
{
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

} // namespace

std::uintmax_t folder_size(const std::string& path)
{
  std::uintmax_t total = 0;
  std::error_code error;
  // Subfolders are not entered. The folder may change while it is polled: a file gone between
  // listing and measuring adds 0, and a listing error ends the loop with the total so far.
  for (fs::directory_iterator it(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) {
      const auto size = it->file_size(ignored);
      total += ignored ? 0 : size;
    }
  }
  return total;
}

bool run_helper(const archive::CommandLine& command, const std::string& action_name, const std::string& volume,
                const std::string& watch_folder)
{
  // Taken before the helper starts, so that files already in the folder do not count as written.
  const std::uintmax_t size_before = watch_folder.empty() ? 0 : folder_size(watch_folder);
  interrupt::CleanupScope scope; // an interrupt stops the helper rather than abandoning it
  const bool live = terminal::stdout_is_terminal();
  bool shown = false;
  archive::Tick tick;
  if (live) {
    tick = [&](std::chrono::seconds elapsed) {
      const auto s = elapsed.count();
      std::string text = fmt::format("{} {}: {}:{:02}:{:02}", action_name, volume, s / 3600, s / 60 % 60, s % 60);
      if (!watch_folder.empty()) {
        const auto size = folder_size(watch_folder);
        // The sizes are unsigned and would wrap if the folder shrank: from 500 bytes before, 700
        // now shows 200 and 400 now shows 0.
        text += ", " + human_size(size > size_before ? size - size_before : 0) + " written";
      }
      std::cout << "\r\x1b[2K" << text << std::flush;
      shown = true;
    };
  }
  const bool ok = archive::run_command(command, action_name, tick);
  // Cleared before check() can throw, so that later output does not land on the live line.
  if (shown) {
    std::cout << "\r\x1b[2K" << std::flush;
  }
  interrupt::check();
  return ok;
}

Outcome finish_archive(const std::string& volume, bool helper_ok, const std::string& archive_path)
{
  const std::string partial = archive_path + archive::PARTIAL;
  if (!helper_ok) {
    spdlog::error("The archive of volume '{}' is incomplete; it was left at {}", volume, partial);
    return {volume, false, "helper failed; incomplete archive left at " + partial};
  }
  std::error_code error;
  // Both names lie in the same folder, so this renames without copying, and the final name appears
  // only for an archive whose helper succeeded.
  fs::rename(partial, archive_path, error);
  if (error) {
    spdlog::error("The archive of volume '{}' could not be moved from {} to {}: {}", volume, partial, archive_path,
                  error.message());
    return {volume, false, "archive left at " + partial + ": " + error.message()};
  }
  return {volume, true, fmt::format("{} ({})", archive_path, human_size(file_size_or_zero(archive_path)))};
}

bool for_each_stopped_stack(const Run& run, const Selection& names, const std::string& heading,
                            const std::function<Outcome(const std::string& stack, const std::string& volume)>& work)
{
  if (names.empty()) {
    return true;
  }
  std::vector<Outcome> outcomes;
  for (const auto& stack : resolve_selection(names, engine::get_stack_names)) {
    // A bad name becomes a failed outcome before anything is stopped, and the stacks after it are
    // still handled.
    if (!archive::valid_name(stack)) {
      spdlog::error("'{}' is not a valid stack name; it was skipped.", stack);
      outcomes.push_back({stack, false, "not a valid stack name"});
      continue;
    }
    say(heading + stack);
    say("Stopping services in the stack...");
    const auto services_in_stack = engine::get_stack_services(stack);
    // One guard per stack: should the stop or `work` throw, unwinding scales this stack back, and
    // on the normal path it is restarted before the next one is stopped.
    ServiceGuard service_scales(nullptr);
    for (const auto& service : services_in_stack) {
      service_scales.add(service, engine::get_service_scale(run.docker_client, service));
    }
    engine::stop_stack_services_async(run.docker_client, services_in_stack);
    for (const auto& volume : engine::get_stack_volumes(stack)) {
      outcomes.push_back(work(stack, volume));
    }
    say("Starting services in the stack...");
    service_scales.restart();
    say("Services started.");
  }
  return print_summary(outcomes);
}

std::map<std::string, std::vector<std::string>> volume_services(const engine::Connection& docker_client)
{
  std::map<std::string, std::vector<std::string>> mounts;
  for (const auto& record : engine::get_services_using_volumes(docker_client)) {
    for (const auto& mount : record.mounts) {
      // Bind mounts are passed over, as are volume mounts without a string Source, which have no
      // name to be filed under.
      if (mount.value("Type", "") == "volume" && mount.contains("Source") && mount["Source"].is_string()) {
        mounts[mount["Source"].get<std::string>()].push_back(record.service_name);
      }
    }
  }
  return mounts;
}

std::string volume_data_path(const std::string& volume)
{
  return "/var/lib/docker/volumes/" + volume + "/_data";
}

bool volume_data_present(const std::string& volume)
{
  std::error_code error;
  return fs::is_directory(volume_data_path(volume), error);
}

} // namespace ostrell::flows
