// The two restores: volumes picked from the archive store, or whole deployed stacks.
#pragma once

#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Asks for one application folder and some of its volume folders, then restores each
// volume from its newest archive after a confirmation; true when every chosen volume was
// restored (nothing chosen: trivially done).
bool restore_volumes(const Run& run);

// Restores every named volume of each stack, in order, from its newest archive with the
// stack's services stopped; true when every volume was restored (no stacks: trivially done).
bool restore_stacks(const Run& run, const std::vector<std::string>& stacks);

} // namespace ostrell::flows
