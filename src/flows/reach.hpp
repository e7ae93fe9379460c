// Whether this run's helpers reach a volume: they run on the node of the engine the run talks
// to, so a local volume that lives on another node of the swarm is out of their reach.
#pragma once

#include "run.hpp"

#include <optional>
#include <string>

namespace ostrell::flows {

// Why this run's helpers cannot reach `volume` (it lives on another node, or on none that can
// be told), or nothing when they can. Asked before anything stops: a helper on the wrong node
// would make an empty volume of that name and report success on it. Throws Error when the
// engine fails.
std::optional<std::string> unreachable(const Run& run, const std::string& volume);

} // namespace ostrell::flows
