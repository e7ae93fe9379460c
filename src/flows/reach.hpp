// Whether this run's helpers reach a volume: on the run's engine's node or as jobs on the volume's node; a volume
// with a copy on each of several nodes is worked on copy by copy.
#pragma once

#include "run.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Why this run's helpers cannot reach `volume` (or a copy's name): its node takes no job, cannot be told, or is
// gone; with `must_exist`, also one missing there; nothing when they can. Ask before anything stops (a helper on
// the wrong node makes an empty volume and succeeds on it). Throws Error when the engine fails.
std::optional<std::string> unreachable(const Run& run, const std::string& volume, bool must_exist = false);

// What a backup keeps of `volume`: itself, or one copy name per node when its tasks ran on several (in the order
// of the nodes' labels). Throws Error when the engine fails.
std::vector<std::string> volume_items(const Run& run, const std::string& volume);

} // namespace ostrell::flows
