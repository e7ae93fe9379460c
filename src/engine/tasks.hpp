// The tasks of a service: their listing and how many are in given states.
#pragma once

#include "engine/connection.hpp"

#include <string>
#include <vector>

namespace ostrell::engine {

// Every task of the service (ID or name), history included; NotFound for an unknown service.
Json list_tasks(const Connection& connection, const std::string& service);

// A task that runs and is meant to: its container and its node.
struct RunningTask {
  std::string container;
  std::string node;
  bool operator==(const RunningTask&) const = default;
};

// The tasks of a `list_tasks()` answer that run and are meant to, with a container.
std::vector<RunningTask> running_tasks(const Json& tasks);

// How many tasks have Status.State equal to one of `states`.
int count_tasks(const Json& tasks, const std::vector<std::string>& states);

} // namespace ostrell::engine
