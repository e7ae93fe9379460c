// The names of restores' state folders, recorded under the backup root (root's alone) before
// each folder is made in its volume: a folder in a volume proves nothing by its name, so only a
// recorded one is ever undone or finished (see RESTORE_SCRIPT).
#pragma once

#include "run.hpp"

#include <filesystem>
#include <string>
#include <utility>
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

// Records, before the first volume of `stack` is swapped, that its restore is not whole yet:
// a marker naming the stack and the recorded `states` of its volumes, kept in their volumes
// once swapped. Returns the marker's name; throws Error when it cannot be recorded.
std::string record_stack_restore(const Run& run, const std::string& stack, const std::vector<std::string>& states);

// Removes the marker `name` of record_stack_restore(): every volume of the stack was swapped,
// or each swapped one was put back.
void forget_stack_restore(const std::string& backup_root, const std::string& name);

// The states named by the markers of stack restores that runs which have ended (as `self`
// tells) left not whole: each is put back, even once swapped, so that no stack comes back
// on a mix of two points in time.
std::vector<std::string> unwhole_stack_states(const std::string& backup_root, const RunId& self);

// `recorded` split into the states to put back even when swapped (those in `unwhole` or in
// `revert`) and the others, each in the order given.
std::pair<std::vector<std::string>, std::vector<std::string>> revert_or_undo(const std::vector<std::string>& recorded,
                                                                              const std::vector<std::string>& unwhole,
                                                                              const std::vector<std::string>& revert = {});

// Removes the markers of stack restores of ended runs none of whose states is recorded any
// more (each was put back or finished).
void forget_ended_stack_restores(const std::string& backup_root, const RunId& self);

} // namespace ostrell::flows
