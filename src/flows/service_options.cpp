/*
 * Reads the "ostrell." labels of services into ServiceOptions, decides from them which services a
 * run stops, and runs their hooks. service_options() fetches the labels and options_from_labels()
 * checks them; stopped_services(), run_hooks() and say_backup_options() work on the result.
 * run_hook() waits for a running task and executes the command directly if the task is on this
 * node, else through a helper job on the task's node. Both ways give back a process result and a
 * time-up flag, which run_hook() turns into log lines and true or false, while an interrupt is
 * thrown.
 */
#include "flows/service_options.hpp"

#include "archive/runner.hpp"
#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "engine/services.hpp"
#include "engine/tasks.hpp"
#include "host/calls.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>

namespace ostrell::flows {


namespace {

bool flag(const std::string& service, const std::string& label, const std::string& value)
{
  // Only the exact lower-case words pass; "True", "1" or "false " is an error rather than a silent
  // default.
  if (value != "true" && value != "false") {
    throw Error(fmt::format("service '{}' has the label {}={}: it takes true or false", service, label, printable(value)));
  }
  return value == "true";
}

using Clock = std::chrono::steady_clock;

std::string trimmed(const std::string& text)
{
  const auto first = text.find_first_not_of(" \t");
  // For " a b " the first kept character is at 1 and the last at 3, so 3 characters from 1 give "a
  // b". Line breaks are not trimmed.
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whole seconds from 1 to the longest hook timeout.
std::chrono::seconds seconds(const std::string& service, const std::string& label, const std::string& value)
{
  // Seven digits are enough for the longest timeout, 604800, and keep std::stoll from overflowing.
  // Anything else, such as "+5", "1.5" or an empty value, becomes 0 and fails the range test
  // below; "0090" passes as 90.
  const bool digits = !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
  const long long number = digits ? std::stoll(value) : 0;
  if (number < 1 || number > LONGEST_HOOK_TIMEOUT.count()) {
    throw Error(fmt::format("service '{}' has the label {}={}: it takes whole seconds from 1 to {}", service, label,
                            printable(value), LONGEST_HOOK_TIMEOUT.count()));
  }
  return std::chrono::seconds(number);
}

using engine::RunningTask;

// A running task of `service`, one on this node first.
std::optional<RunningTask> running_task(const Run& run, const std::string& service)
{
  const auto tasks = engine::running_tasks(engine::list_tasks(run.docker_client, service));
  // A task on this node is preferred because its hook needs no helper job; otherwise the first one
  // listed is taken.
  const auto here = std::find_if(tasks.begin(), tasks.end(), [&](const auto& task) { return task.node == run.id.node; });
  if (here != tasks.end()) {
    return *here;
  }
  return tasks.empty() ? std::nullopt : std::optional<RunningTask>(tasks.front());
}

// Runs the hook in `task` on this node with `docker exec`. When `limit` has passed or an
// interrupt came, kills that client and ends the hook's processes in the task (a `docker exec`
// client that ends leaves them running); `timed_out` says whether its time was up.
ProcessResult run_hook_here(const Run& run, const RunningTask& task, const std::string& id, const std::string& command,
                            std::chrono::seconds limit, bool& timed_out)
{
  // The clock starts before the client is spawned, so its start-up counts towards the limit.
  const auto deadline = Clock::now() + limit;
  ProcessOptions options;
  options.tick = std::chrono::milliseconds(250);
  Spawned spawned =
      spawn(engine::docker_command(run.docker_client, host::hook_exec_args(task.container, id, command)), options);
  bool ending = false;
  // Set after spawn() because it needs the child's pid; pump() receives the completed options. The
  // `ending` flag makes the kill happen once.
  options.on_tick = [&] {
    if (!ending && (interrupt::requested() || Clock::now() >= deadline)) {
      ending = true;
      // If an interrupt and the deadline coincide, the interrupt wins, and run_hook() does not
      // report a timeout.
      timed_out = !interrupt::requested();
      ::kill(-spawned.child.pid(), SIGKILL); // its own process group: the client alone
    }
  };
  ProcessResult result;
  // The output is drained before the wait: a child blocked on a full pipe would never exit.
  pump(spawned, options, result);
  result.status = spawned.child.wait();
  if (ending) {
    // A second command in the same container, which finds the hook's processes by the id they were
    // started with. If it fails, that is logged and the hook's own result still stands.
    const auto ended =
        run_process(engine::docker_command(run.docker_client, host::hook_end_args(task.container, id)));
    if (ended.status != 0) {
      spdlog::warn("The hook's processes in container {} could not be ended: {}", task.container.substr(0, 12),
                   printable_lines(ended.err));
    }
  }
  return result;
}

// Runs the hook in `task` on another node: a helper job there asks that node's engine to exec
// and ends the hook there after `limit` (or when the job is cancelled on an interrupt).
ProcessResult run_hook_there(const Run& run, const RunningTask& task, const std::string& id, const std::string& command,
                             std::chrono::seconds limit, bool& timed_out)
{
  const auto members = engine::swarm_members(run.docker_client);
  const auto node = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.id == task.node; });
  if (node == members.end()) {
    // The reason travels as error output, so run_hook() prints it like a line of the hook and then
    // reports status 125 as a failure.
    return {125, "", "its task's node has left the swarm"};
  }
  spdlog::info("  (in its task on node {}, through a helper job there)", engine::display_name(*node));
  // The limit is part of the helper's command, so the time is kept on the other node and not here.
  const auto hook = host::hook_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket, task.container,
                                          id, limit.count(), command);
  archive::Execution how;
  ProcessResult result = run.swarm->job_host(*node).run_unlogged(hook, {}, how).result;
  // A hook may exit with 124 by itself, so the helper's own message must be there too before it
  // counts as a timeout.
  timed_out = result.status == 124 && result.err.find(host::HOOK_TIME_UP) != std::string::npos;
  return result;
}

} // namespace

// For "./cache/ , cache,logs//" the first item is trimmed to "./cache/", loses "./" and then "/",
// and becomes "cache"; the second is a duplicate and dropped; the third becomes "logs". The result
// is "cache", "logs".
std::vector<std::string> backup_exclude_paths(const std::string& service, const std::string& value)
{
  const auto bad = [&](const std::string& why) {
    return Error(fmt::format("service '{}' has the label {}={}: {}", service, BACKUP_EXCLUDE_LABEL, printable(value),
                             why));
  };
  // Tested on the whole value first, since trimming leaves line breaks in place; even one at the
  // very end is refused.
  if (value.find_first_of("\n\r") != std::string::npos) {
    throw bad("a path in it holds a line break");
  }
  std::vector<std::string> paths;
  std::size_t start = 0;
  // The bound includes the size itself, so that an empty last item is seen: "a," gives "a" and
  // then "", which is refused, as is an empty value.
  while (start <= value.size()) {
    const auto comma = std::min(value.find(',', start), value.size());
    std::string path = trimmed(value.substr(start, comma - start));
    start = comma + 1;
    // Repeated, so "././a" becomes "a". A bare "./" ends up empty and is refused as an empty item.
    while (path.starts_with("./")) {
      path.erase(0, 2);
    }
    // A lone "/" is kept, so that it is reported as absolute and not as empty.
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    if (path.empty()) {
      throw bad("it takes paths relative to the volume, separated by commas, and one of them is empty");
    }
    if (path.front() == '/') {
      throw bad(fmt::format("'{}' is absolute; it takes paths relative to the volume", printable(path)));
    }
    // Checks the path part by part: "a/../b" fails on "..", and "a//b" on the empty part between
    // its slashes. Names that merely contain dots, such as "a..b", pass.
    for (std::size_t from = 0; from <= path.size();) {
      const auto slash = std::min(path.find('/', from), path.size());
      const std::string part = path.substr(from, slash - from);
      from = slash + 1;
      if (part == ".." || part == "." || part.empty()) {
        throw bad(fmt::format("'{}' holds a '{}' part; it takes paths inside the volume", printable(path),
                              part.empty() ? "//" : part));
      }
    }
    // Compared after the clean-up above, so "a" and "./a/" count as the same path.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(path);
    }
  }
  return paths;
}

ServiceOptions options_from_labels(const std::string& service, const std::map<std::string, std::string>& labels)
{
  // Labels that record a stop, a pin or a helper run, not wishes of the user. They are skipped,
  // because a service still carrying one would otherwise be at risk of failing as having an
  // unknown label.
  static const std::vector<std::string> own = {engine::STOPPED_SCALE_LABEL, engine::STOPPED_BY_LABEL,
                                               engine::STOPPED_ON_LABEL, engine::PINNED_BY_LABEL,
                                               engine::PINNED_ON_LABEL, HELPER_RUN_LABEL};
  ServiceOptions options;
  options.service = service;
  for (const auto& [label, value] : labels) {
    if (!label.starts_with("ostrell.") || std::find(own.begin(), own.end(), label) != own.end()) {
      continue;
    }
    if (label == STOP_LABEL) {
      options.stop = flag(service, label, value);
    } else if (label == EXCLUDE_LABEL) {
      options.exclude = flag(service, label, value);
    } else if (label == BACKUP_PRE_LABEL || label == BACKUP_POST_LABEL || label == RESTORE_POST_LABEL) {
      // A command of nothing but white space is refused; any other is stored as written,
      // untrimmed.
      if (value.find_first_not_of(" \t\n") == std::string::npos) {
        throw Error(fmt::format("service '{}' has an empty {} label: it takes a shell command", service, label));
      }
      (label == BACKUP_PRE_LABEL ? options.backup_pre : label == BACKUP_POST_LABEL ? options.backup_post
                                                                                   : options.restore_post) = value;
    } else if (label == HOOK_TIMEOUT_LABEL) {
      options.hook_timeout = seconds(service, label, value);
    } else if (label == BACKUP_EXCLUDE_LABEL) {
      options.backup_exclude = backup_exclude_paths(service, value);
    } else {
      // An unknown name is an error, so that a typo such as "ostrell.stopp=false" does not quietly
      // let the service be stopped.
      throw Error(fmt::format("service '{}' has the label {}, which ostrell does not know (it knows {}, {}, {}, {}, "
                              "{}, {} and {})",
                              service, printable(label), BACKUP_PRE_LABEL, BACKUP_POST_LABEL, RESTORE_POST_LABEL,
                              HOOK_TIMEOUT_LABEL, STOP_LABEL, EXCLUDE_LABEL, BACKUP_EXCLUDE_LABEL));
    }
  }
  return options;
}

bool stops(const ServiceOptions& options, Work work)
{
  // With stop=false and exclude=false, a backup leaves the service running but a restore stops it;
  // with exclude=true neither does.
  return !options.exclude && (work == Work::restore || options.stop);
}

std::vector<std::string> stopped_services(const std::vector<ServiceOptions>& options, Work work)
{
  std::vector<std::string> services;
  for (const auto& option : options) {
    if (stops(option, work)) {
      services.push_back(option.service);
    }
  }
  return services;
}

std::vector<ServiceOptions> service_options(const engine::Connection& connection,
                                            const std::vector<std::string>& services)
{
  std::vector<ServiceOptions> all;
  for (const auto& service : services) {
    // The first service with a bad label throws, so callers get options for the whole list or
    // none.
    all.push_back(options_from_labels(service, engine::service_labels(connection, service)));
  }
  return all;
}

bool stack_excluded(const engine::Connection& connection, const std::string& stack)
{
  const auto services = engine::get_stack_services(connection, stack);
  // std::all_of is true for an empty range, which would report a stack without services as
  // excluded.
  if (services.empty()) {
    return false;
  }
  // The service list is read outside this block, so a failure there reaches the caller, while one
  // in reading the options counts as not excluded.
  try {
    const auto options = service_options(connection, services);
    return std::all_of(options.begin(), options.end(), [](const ServiceOptions& o) { return o.exclude; });
  } catch (const Error&) {
    return false; // a label in error: the stack's own run says so
  }
}

bool run_hook(const Run& run, const std::string& service, const std::string& label, const std::string& command,
              std::chrono::seconds limit)
{
  std::optional<RunningTask> task;
  // The first look comes at once, and the other 119 each follow a pause of half a second, 59.5
  // seconds in all besides the requests. An interrupt ends the wait by throwing.
  for (int wait = 0; wait < 120 && !task; ++wait) {
    if (wait > 0) {
      interrupt::check();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    task = running_task(run, service);
  }
  if (!task) {
    spdlog::error("The {} hook of service '{}' did not run: no task of it ran within a minute.", label, service);
    return false;
  }
  spdlog::info("Running the {} hook of service '{}' in its task: {}", label, service, printable(command));
  const std::string id = random_hex_id(); // its processes' mark in the task
  bool timed_out = false;
  // A first signal unwinds through here, so that the hook is ended in its task before the run
  // ends (its `docker exec` client alone would leave it running there).
  std::optional<interrupt::CleanupScope> scope(std::in_place);
  // A task that names no node is treated as being on this one.
  const ProcessResult result = task->node == run.id.node || task->node.empty()
                                   ? run_hook_here(run, *task, id, command, limit, timed_out)
                                   : run_hook_there(run, *task, id, command, limit, timed_out);
  scope.reset();
  // Printed before the checks below, so the output is also seen when the hook failed, timed out or
  // was interrupted. Standard output comes first, then the errors, not in the order they were
  // written.
  for (const auto& line : split_lines(result.out + result.err)) {
    spdlog::info("  {}", printable(line));
  }
  // Comes before the result is judged, since the status of a hook cut off by an interrupt would be
  // logged as its own failure.
  interrupt::check();
  // Tested ahead of the status, because a hook that was ended also leaves a failing status and
  // would get the less useful message.
  if (timed_out) {
    spdlog::error("The {} hook of service '{}' did not end within {} s ({}); it was ended in its task.", label,
                  service, limit.count(), HOOK_TIMEOUT_LABEL);
    return false;
  }
  if (result.status != 0) {
    spdlog::error("The {} hook of service '{}' failed with status {}.", label, service, result.status);
    return false;
  }
  return true;
}

std::vector<std::string> run_hooks(const Run& run, const std::vector<ServiceOptions>& options, const std::string& label,
                                   bool until_failure)
{
  std::vector<std::string> failed;
  for (const auto& option : options) {
    // Any label other than the two backup ones selects the restore hook.
    const std::string& command = label == BACKUP_PRE_LABEL    ? option.backup_pre
                                 : label == BACKUP_POST_LABEL ? option.backup_post
                                                              : option.restore_post;
    if (command.empty() || option.exclude) {
      continue;
    }
    if (!run_hook(run, option.service, label, command, option.hook_timeout)) {
      failed.push_back(option.service);
      // Without until_failure the remaining hooks still run, and the caller gets the names of all
      // that failed.
      if (until_failure) {
        break;
      }
    }
  }
  return failed;
}

void say_backup_options(const std::vector<ServiceOptions>& options)
{
  for (const auto& option : options) {
    if (!option.stop && !option.exclude) {
      terminal::say(fmt::format("Service '{}' keeps running: its volumes are archived while it runs ({}=false).",
                                option.service, STOP_LABEL));
    }
  }
  // A loop of its own, so that the lines on services that keep running come before those on hooks.
  for (const auto& option : options) {
    if (!option.exclude && !option.backup_pre.empty()) {
      terminal::say(fmt::format("Before the stop, service '{}' runs its {} hook: {}", option.service, BACKUP_PRE_LABEL,
                                printable(option.backup_pre)));
    }
  }
}

} // namespace ostrell::flows
