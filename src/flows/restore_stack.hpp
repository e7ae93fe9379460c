// The restore of whole deployed stacks, from one backup run each.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Restores every named volume of each stack, in order, from one backup run (chosen from the
// menu, newest first, or the newest at or before the command line's time; a stack without
// runs takes each volume's newest archive), after the plan and the confirmation, with the
// stack's services stopped; true when every volume was restored (no stacks: trivially done).
bool restore_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers = {});

} // namespace ostrell::flows
