// The two backups: whole stacks into tar.gz archives, single volumes into zip archives.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Backs up every named volume of each stack, in order, with the stack's services stopped,
// after the plan (and, from the menu on a terminal, a Yes/No); a stack whose every volume was
// written gets the manifest of the run. True when every volume was backed up (no stacks:
// trivially done).
bool backup_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers = {});

// Backs up each volume, in order, into a password-protected zip with the services that use it
// stopped; true when every volume was backed up (no volumes: trivially done).
// The folder of a volume no service uses: `answers.folder`, else from the menu asked, else the
// name up to its first "_".
bool backup_volumes(const Run& run, const std::vector<std::string>& volumes, const Answers& answers = {});

} // namespace ostrell::flows
