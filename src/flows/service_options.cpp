#include "flows/service_options.hpp"

#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrell::flows {

using engine::Json;

namespace {

bool flag(const std::string& service, const std::string& label, const std::string& value)
{
  if (value != "true" && value != "false") {
    throw Error(fmt::format("service '{}' has the label {}={}: it takes true or false", service, label, printable(value)));
  }
  return value == "true";
}

// The container of a running task of `service`, and the node of that task; empty when none runs.
std::pair<std::string, std::string> running_task(const Run& run, const std::string& service, bool& elsewhere)
{
  elsewhere = false;
  for (const auto& task : engine::list_tasks(run.docker_client, service)) {
    const Json status = task.value("Status", Json::object());
    if (status.value("State", "") != "running" || task.value("DesiredState", "") != "running") {
      continue;
    }
    const std::string container = status.value("ContainerStatus", Json::object()).value("ContainerID", "");
    if (task.value("NodeID", "") == run.id.node && !container.empty()) {
      return {container, run.id.node};
    }
    elsewhere = true;
  }
  return {};
}

} // namespace

ServiceOptions options_from_labels(const std::string& service, const std::map<std::string, std::string>& labels)
{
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
      if (value.find_first_not_of(" \t\n") == std::string::npos) {
        throw Error(fmt::format("service '{}' has an empty {} label: it takes a shell command", service, label));
      }
      (label == BACKUP_PRE_LABEL ? options.backup_pre : label == BACKUP_POST_LABEL ? options.backup_post
                                                                                   : options.restore_post) = value;
    } else {
      throw Error(fmt::format("service '{}' has the label {}, which ostrell does not know (it knows {}, {}, {}, {} "
                              "and {})",
                              service, printable(label), BACKUP_PRE_LABEL, BACKUP_POST_LABEL, RESTORE_POST_LABEL,
                              STOP_LABEL, EXCLUDE_LABEL));
    }
  }
  return options;
}

std::vector<ServiceOptions> service_options(const engine::Connection& connection,
                                            const std::vector<std::string>& services)
{
  std::vector<ServiceOptions> all;
  for (const auto& service : services) {
    const Json labels = engine::inspect_service(connection, service).value("Spec", Json::object()).value("Labels", Json::object());
    std::map<std::string, std::string> map;
    if (labels.is_object()) {
      for (const auto& [key, value] : labels.items()) {
        map[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
    all.push_back(options_from_labels(service, map));
  }
  return all;
}

bool stack_excluded(const engine::Connection& connection, const std::string& stack)
{
  const auto services = engine::get_stack_services(connection, stack);
  if (services.empty()) {
    return false;
  }
  try {
    const auto options = service_options(connection, services);
    return std::all_of(options.begin(), options.end(), [](const ServiceOptions& o) { return o.exclude; });
  } catch (const Error&) {
    return false; // a label in error: the stack's own run says so
  }
}

bool run_hook(const Run& run, const std::string& service, const std::string& label, const std::string& command)
{
  std::pair<std::string, std::string> task;
  bool elsewhere = false;
  for (int wait = 0; wait < 120; ++wait) {
    task = running_task(run, service, elsewhere);
    if (!task.first.empty() || elsewhere) {
      break;
    }
    interrupt::check();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (task.first.empty()) {
    spdlog::error("The {} hook of service '{}' did not run: {}.", label, service,
                  elsewhere ? "its tasks run on other nodes, and hooks run only in tasks on this node"
                            : "no task of it ran within a minute");
    return false;
  }
  spdlog::info("Running the {} hook of service '{}' in its task: {}", label, service, printable(command));
  ProcessOptions options;
  options.forward_interrupt = true;
  const ProcessResult result =
      run_process(engine::docker_command(run.docker_client, {"exec", task.first, "sh", "-c", command}), options);
  for (const auto& line : split_lines(result.out + result.err)) {
    spdlog::info("  {}", printable(line));
  }
  interrupt::check();
  if (result.status != 0) {
    spdlog::error("The {} hook of service '{}' failed with status {}.", label, service, result.status);
    return false;
  }
  return true;
}

} // namespace ostrell::flows
