// The tasks of a service: their listing and how many are in given states.
#pragma once

#include "engine/connection.hpp"

#include <string>
#include <vector>

namespace ostrell::engine {

// Every task of the service (ID or name), history included; NotFound for an unknown service.
Json list_tasks(const Connection& connection, const std::string& service);

// How many tasks have Status.State equal to one of `states`.
int count_tasks(const Json& tasks, const std::vector<std::string>& states);

} // namespace ostrell::engine
