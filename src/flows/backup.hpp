// The two backups: whole stacks into tar.gz archives, single volumes into zip archives.
#pragma once

#include "selection.hpp"
#include "startup.hpp"

#include <string>

namespace ostrell::flows {

// Backs up the stacks ("stacks") or volumes ("volumes") that `names` asks for; true when
// every item was backed up (an empty selection is trivially done).
bool backup(const Run& run, const std::string& mode, const Selection& names);

} // namespace ostrell::flows
