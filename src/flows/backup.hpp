// The two backups: whole stacks into tar.gz archives, single volumes into zip archives.
#pragma once

#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Backs up every named volume of each stack, in order, with the stack's services stopped;
// true when every volume was backed up (no stacks: trivially done).
bool backup_stacks(const Run& run, const std::vector<std::string>& stacks);

// Backs up each volume, in order, into a password-protected zip with the services that use it
// stopped; true when every volume was backed up (no volumes: trivially done).
bool backup_volumes(const Run& run, const std::vector<std::string>& volumes);

} // namespace ostrell::flows
