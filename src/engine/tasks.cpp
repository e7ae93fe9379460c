/*
 * Fetches a service's tasks from the engine and reads the answer. The two readers take the JSON,
 * not a connection, so a caller can filter the list first, as the stop code does for nodes that
 * are away. Both treat an answer that is no array as no tasks.
 */
#include "engine/tasks.hpp"

namespace ostrell::engine {

Json list_tasks(const Connection& connection, const std::string& service)
{
  return request(connection, "GET", "/tasks" + filter_query("service", service));
}

std::vector<RunningTask> running_tasks(const Json& tasks)
{
  std::vector<RunningTask> running;
  if (!tasks.is_array()) {
    return running;
  }
  for (const auto& task : tasks) {
    const Json status = task.value("Status", Json::object());
    const std::string container = status.value("ContainerStatus", Json::object()).value("ContainerID", "");
    // A task told to shut down can still report running until its container ends, so the desired
    // state must agree.
    if (status.value("State", "") == "running" && task.value("DesiredState", "") == "running" && !container.empty()) {
      running.push_back({container, task.value("NodeID", "")});
    }
  }
  return running;
}

int count_tasks(const Json& tasks, const std::vector<std::string>& states)
{
  int count = 0;
  if (!tasks.is_array()) {
    return 0;
  }
  for (const auto& task : tasks) {
    if (!task.is_object() || !task.contains("Status") || !task["Status"].is_object()) {
      continue;
    }
    const Json& status = task["Status"];
    if (!status.contains("State") || !status["State"].is_string()) {
      continue;
    }
    const auto state = status["State"].get<std::string>();
    for (const auto& wanted : states) {
      if (state == wanted) {
        ++count;
        // A state named twice in `states` still counts the task once.
        break;
      }
    }
  }
  return count;
}

} // namespace ostrell::engine
