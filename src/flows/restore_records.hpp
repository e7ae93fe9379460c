// The names of restores' state folders, recorded under the backup root (root's alone) before each is made in its
// volume: only a recorded one is ever undone or finished (see RESTORE_SCRIPT).
#pragma once

#include "run.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// The records' folder in the exchange folder under `backup_root` (not made here).
std::filesystem::path records_folder(const std::string& backup_root);

// Draws and records the name of a new state folder for a restore of `volume`; throws Error when it cannot record it.
std::string record_restore_state(const Run& run, const std::string& volume);

// The state folders any run recorded for the item `volume`, in name order; with `every_copy`, also those of each of
// its copies ("{volume}@{node}").
std::vector<std::string> recorded_states(const std::string& backup_root, const std::string& volume,
                                         bool every_copy = false);

// Removes the records of `states` (once gone from their volume, or left as not ours).
void forget_restore_states(const std::string& backup_root, const std::vector<std::string>& states);

// Records, before `stack`'s first swap, that its restore of `states` is not whole yet; returns the marker's name.
// Throws Error when it cannot be recorded.
std::string record_stack_restore(const Run& run, const std::string& stack, const std::vector<std::string>& states);

// Removes record_stack_restore()'s marker `name`, once every volume was swapped or each swapped one put back.
void forget_stack_restore(const std::string& backup_root, const std::string& name);

// The states of stack restores that ended runs (as `self` tells) left not whole: each to be put back even once
// swapped, so that no stack comes back on a mix of two points in time.
std::vector<std::string> unwhole_stack_states(const std::string& backup_root, const RunId& self);

// `recorded` split into those in `unwhole` or `revert` (put back even when swapped) and the others, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> revert_or_undo(const std::vector<std::string>& recorded,
                                                                              const std::vector<std::string>& unwhole,
                                                                              const std::vector<std::string>& revert = {});

// Removes ended runs' stack restore markers none of whose states is still recorded.
void forget_ended_stack_restores(const std::string& backup_root, const RunId& self);

} // namespace ostrell::flows
