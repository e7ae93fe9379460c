// The two backups: whole stacks into tar.gz archives, single volumes into zip archives.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Backs up every volume of each stack with its services stopped, after the plan (and the menu's Yes/No); a stack
// whose every volume was written gets the run's manifest. True when every volume was (no stacks: true).
bool backup_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers = {});

// Backs up each volume into a password-protected zip with its services stopped; true when all were (none: true).
// An unused volume's folder: `answers.folder`, else asked in the menu, else its name up to the first "_".
bool backup_volumes(const Run& run, const std::vector<std::string>& volumes, const Answers& answers = {});

} // namespace ostrell::flows
