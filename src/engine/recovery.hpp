// What start-up does about services and helpers that earlier runs left behind.
#pragma once

#include "engine/connection.hpp"
#include "util/report.hpp"

#include <string>

namespace ostrell::engine {

// Kills the helper containers of runs on `this_host` that have ended and waits until they are
// gone, then scales every service such a run left at 0 back to the scale it recorded, saying
// one line for each. Services held by a run on another host are reported and left alone, as
// are those of a run on this host that is still going. Throws Error when the engine fails.
void recover(const Connection& docker_client, const std::string& this_host, const Say& say);

} // namespace ostrell::engine
