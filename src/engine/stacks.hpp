// Stacks as `docker stack ls` lists them: their records and their names.
#pragma once

#include "engine/connection.hpp"

#include <string>
#include <vector>

namespace ostrell::engine {

// The stack records of `docker stack ls --format {{json .}}`; throws Error on failure.
std::vector<Json> get_stacks(const Connection& connection);

// The Name of every stack record of the listing, in its order.
std::vector<std::string> get_stack_names(const Connection& connection);

// The records of a stack listing's output: one JSON object per non-empty line.
std::vector<Json> parse_stack_listing(const std::string& output);

} // namespace ostrell::engine
