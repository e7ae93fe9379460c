// The helper containers of runs on this engine, found by their labels: listing, first process, removal.
#pragma once

#include "engine/connection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::engine {

// A running helper container and the run its label names.
struct HelperContainer {
  std::string id;
  std::string run; // the value of its ostrell.run label
};

// The running containers carrying `label` ("key" or "key=value").
std::vector<HelperContainer> running_helpers(const Connection& connection, const std::string& label);

// The containers carrying `label`, running or (`any_state`) in any state: created, exited...
std::vector<HelperContainer> helpers(const Connection& connection, const std::string& label, bool any_state);

// The host process id of the first process of the running container carrying `label`, or nothing while none runs.
std::optional<int> helper_process(const Connection& connection, const std::string& label);

// Removes every container carrying `label` in any state (killing a running one), also those appearing meanwhile, until
// none is left; throws Error when one is still there 30 s later.
void stop_helpers(const Connection& connection, const std::string& label);

} // namespace ostrell::engine
