// What start-up does about services and helpers that earlier runs left behind.
#pragma once

#include "engine/connection.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <functional>
#include <set>
#include <string>

namespace ostrell::engine {

// Kills the helper containers of runs that `self` can tell have ended (run_state) and waits
// until they are gone, then scales every service such a run left at 0 back to the scale it
// recorded, saying one line for each. Services held by a run out of this node's sight are
// reported with the command that brings them back and left alone, as are those of a run that
// is still going. Before a service is scaled back,
// `settle_volume` is called once for each named volume it mounts (to put right what an
// interrupted restore left in it); a service with a volume it could not settle stays at 0,
// with a line that says why and what to do. Throws Error when the engine fails.
void recover(const Connection& docker_client, const RunId& self, const Say& say,
             const std::function<bool(const std::string& volume)>& settle_volume = {});

} // namespace ostrell::engine
