// The names of restores' state folders, recorded under the backup root (root's alone) before
// each folder is made in its volume: a folder in a volume proves nothing by its name, so only a
// recorded one is ever undone or finished (see RESTORE_SCRIPT).
#pragma once

#include "run.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ostrell::flows {

// The folder of the records in the exchange folder under the backup root `backup_root` (not
// made here).
std::filesystem::path records_folder(const std::string& backup_root);

// Draws the name of a new state folder for a restore of `volume` and records it (a marker
// naming the volume's node, the volume and the run) before anything makes the folder; throws
// Error when it cannot be recorded.
std::string record_restore_state(const Run& run, const std::string& volume);

// The state folders recorded for `volume` (an item's name) under the backup root
// `backup_root`, by any run, in name order; none when there is no record. With `every_copy`,
// also those of each copy of that engine volume ("{volume}@{node}").
std::vector<std::string> recorded_states(const std::string& backup_root, const std::string& volume,
                                         bool every_copy = false);

// Removes the records of `states` (once they are gone from their volume, or left as not ours).
void forget_restore_states(const std::string& backup_root, const std::vector<std::string>& states);

} // namespace ostrell::flows
