// The restore of whole deployed stacks, from one backup run each.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Restores every volume of each stack from one backup run (the menu's choice, else the newest up to
// `answers.at`; none: each volume's newest archive) with its services stopped, after the plan and the
// confirmation; true when every volume was restored (no stacks: true).
bool restore_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers = {});

} // namespace ostrell::flows
