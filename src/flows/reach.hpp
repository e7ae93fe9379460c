// Whether this run's helpers reach a volume: they run on the node of the engine the run talks
// to, or as jobs on the node that holds the volume; a volume with a copy on each of several
// nodes is worked on copy by copy.
#pragma once

#include "run.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Why this run's helpers cannot reach `volume` (a volume's name or a copy's, see
// archive::copy_name): it lives on a node where no job can run, on no node that can be told,
// or its copy's node is gone; nothing when they can. Asked before anything stops: a helper on
// the wrong node would make an empty volume of that name and report success on it. Throws
// Error when the engine fails. With `must_exist` (a backup), a volume of another node that is
// not there is out of reach too (a job would make it empty there).
std::optional<std::string> unreachable(const Run& run, const std::string& volume, bool must_exist = false);

// What a backup keeps of `volume`: the volume itself, or on a swarm of several nodes one copy
// name per node when the tasks that mount it ran on several (a global service, or one that
// moved), in the order of the nodes' labels. Throws Error when the engine fails.
std::vector<std::string> volume_items(const Run& run, const std::string& volume);

} // namespace ostrell::flows
