// The restores of single volumes: picked from the archive store, or named on the command line.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Asks for one application folder and some of its volume folders, then restores each
// volume from its newest archive after a confirmation; true when every chosen volume was
// restored (nothing chosen: trivially done).
bool restore_volumes(const Run& run);

// Restores one volume from the command line: its folder under the application folder
// `answers.from` (else the name up to its first "_"), the archive `answers.archive` (else the
// newest), after its confirmation line unless `answers.yes`; true when it was restored.
bool restore_volume(const Run& run, const std::string& volume, const Answers& answers);

} // namespace ostrell::flows
