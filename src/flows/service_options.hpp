// What a service's own labels (deploy.labels in a stack file) ask of the stack flows: hooks run
// in one of its tasks, whether it is stopped for a backup, whether its volumes are left out.
#pragma once

#include "engine/connection.hpp"
#include "run.hpp"

#include <map>
#include <string>
#include <vector>

namespace ostrell::flows {

inline constexpr const char* BACKUP_PRE_LABEL = "ostrell.backup.pre";
inline constexpr const char* BACKUP_POST_LABEL = "ostrell.backup.post";
inline constexpr const char* RESTORE_POST_LABEL = "ostrell.restore.post";
inline constexpr const char* STOP_LABEL = "ostrell.stop";
inline constexpr const char* EXCLUDE_LABEL = "ostrell.exclude";

struct ServiceOptions {
  std::string service;
  bool stop = true;     // stopped while its volumes are archived
  bool exclude = false; // its volumes are left out of backups
  std::string backup_pre;   // shell commands run in one of its tasks; empty: none
  std::string backup_post;
  std::string restore_post;
};

// The options the labels of `service` give. Throws Error naming the service and the label for
// an "ostrell." label that is neither an option nor one the runs write themselves, and for a
// value an option cannot take (stop and exclude: "true" or "false"; a hook: not empty).
ServiceOptions options_from_labels(const std::string& service, const std::map<std::string, std::string>& labels);

// The options of each of `services`, in order, from the engine; throws Error as
// options_from_labels() does, or when the engine fails.
std::vector<ServiceOptions> service_options(const engine::Connection& connection,
                                            const std::vector<std::string>& services);

// Whether every service of `stack` carries ostrell.exclude=true (a stack --all-stacks and
// status leave out); false for a stack without services.
bool stack_excluded(const engine::Connection& connection, const std::string& stack);

// Runs the hook `label` of `service` (its shell command `command`) in one running task of it,
// waiting up to a minute for a task to run: `docker exec` for a task on this node, else a helper
// job on the task's node that asks that node's engine (OSTRELL_NODE_ENGINE_SOCKET there) to
// exec. Its output goes to the log. False, with an ERROR naming the service, the label and
// why, when it failed or could not run.
bool run_hook(const Run& run, const std::string& service, const std::string& label, const std::string& command);

// Runs the hook `label` of each of `options` that has one (an excluded service's never), in
// order, with run_hook(); with `until_failure`, none after the first that failed. The services
// whose hook failed.
std::vector<std::string> run_hooks(const Run& run, const std::vector<ServiceOptions>& options, const std::string& label,
                                   bool until_failure);

// Says, before a backup, which of `options` keep running and which hooks run before the stop.
void say_backup_options(const std::vector<ServiceOptions>& options);

} // namespace ostrell::flows
