// The restores of single volumes: picked from the archive store, or named on the command line.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Asks for an application folder and some of its volumes, then restores each from its newest archive after a
// confirmation; true when every chosen volume was restored (nothing chosen: true).
bool restore_volumes(const Run& run);

// Restores one volume from `answers.archive` (else the newest) in `answers.from` (else its name up to the first
// "_"), confirmed unless `answers.yes`; true when it was restored.
bool restore_volume(const Run& run, const std::string& volume, const Answers& answers);

} // namespace ostrell::flows
