// What a service's own labels (deploy.labels in a stack file) ask of the stack flows: hooks run in one of its
// tasks, whether it is stopped for a backup, whether its volumes are left out.
#pragma once

#include "engine/connection.hpp"
#include "run.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ostrell::flows {

// The labels a service may carry.
inline constexpr const char* BACKUP_PRE_LABEL = "ostrell.backup.pre";
inline constexpr const char* BACKUP_POST_LABEL = "ostrell.backup.post";
inline constexpr const char* RESTORE_POST_LABEL = "ostrell.restore.post";
inline constexpr const char* STOP_LABEL = "ostrell.stop";
inline constexpr const char* EXCLUDE_LABEL = "ostrell.exclude";
inline constexpr const char* HOOK_TIMEOUT_LABEL = "ostrell.hook.timeout";
inline constexpr const char* BACKUP_EXCLUDE_LABEL = "ostrell.backup.exclude";

// How long each hook of a service may run without ostrell.hook.timeout.
inline constexpr std::chrono::seconds DEFAULT_HOOK_TIMEOUT{1800};
// The longest ostrell.hook.timeout: a week.
inline constexpr std::chrono::seconds LONGEST_HOOK_TIMEOUT{604800};

// What one service's labels ask.
struct ServiceOptions {
  std::string service;
  bool stop = true;     // stopped while its volumes are archived
  bool exclude = false; // its volumes are left out of backups
  std::string backup_pre;   // shell commands run in one of its tasks; empty: none
  std::string backup_post;
  std::string restore_post;
  std::chrono::seconds hook_timeout = DEFAULT_HOOK_TIMEOUT; // each hook's, after which it is ended
  std::vector<std::string> backup_exclude; // paths relative to each of its volumes left out of backups, kept by restores
};

// The paths ostrell.backup.exclude=`value` gives (comma-separated, each a path relative to the volume's top, taken
// literally: no wildcards; white space around each and a trailing '/' dropped, "./" in front dropped); throws Error
// naming the service for an empty list or item, an absolute path, a ".." or "." part, or a line break.
std::vector<std::string> backup_exclude_paths(const std::string& service, const std::string& value);

// The kind of run a service may be stopped for.
enum class Work { backup, restore };

// The one rule of which services a run stops: never one that carries ostrell.exclude=true (a restore refuses a volume
// that one mounts, as any container it would not stop); for a backup, not one with ostrell.stop=false either.
bool stops(const ServiceOptions& options, Work work);

// The services of `options` that a run of `work` stops (stops()), in order.
std::vector<std::string> stopped_services(const std::vector<ServiceOptions>& options, Work work);

// The options `labels` give; throws Error naming the service and label for an unknown "ostrell." label or a bad
// value (stop, exclude: "true"/"false"; a hook: not empty; the timeout: whole seconds, 1 to LONGEST_HOOK_TIMEOUT;
// backup.exclude: as backup_exclude_paths()).
ServiceOptions options_from_labels(const std::string& service, const std::map<std::string, std::string>& labels);

// The options of each of `services`, in order; throws Error as options_from_labels() does, or when the engine fails.
std::vector<ServiceOptions> service_options(const engine::Connection& connection,
                                            const std::vector<std::string>& services);

// Whether every service of `stack` carries ostrell.exclude=true; false for a stack without services.
bool stack_excluded(const engine::Connection& connection, const std::string& stack);

// Runs `command`, the hook `label` of `service`, in one of its tasks (waiting up to a minute for one), ended there
// after `limit` or an interrupt; false after an ERROR saying why; throws Interrupted once ended after an interrupt.
bool run_hook(const Run& run, const std::string& service, const std::string& label, const std::string& command,
              std::chrono::seconds limit = DEFAULT_HOOK_TIMEOUT);

// Runs the hook `label` of each of `options` that has one and is not excluded, in order (with `until_failure`,
// none after the first failure); returns the services whose hook failed.
std::vector<std::string> run_hooks(const Run& run, const std::vector<ServiceOptions>& options, const std::string& label,
                                   bool until_failure);

// Says, before a backup, which of `options` keep running and which hooks run before the stop.
void say_backup_options(const std::vector<ServiceOptions>& options);

} // namespace ostrell::flows
