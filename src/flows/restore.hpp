// The two restores: volumes picked from the archive store, or whole deployed stacks.
#pragma once

#include "flows/plan.hpp"
#include "run.hpp"

#include <string>
#include <vector>

namespace ostrell::flows {

// Asks for one application folder and some of its volume folders, then restores each
// volume from its newest archive after a confirmation; true when every chosen volume was
// restored (nothing chosen: trivially done).
bool restore_volumes(const Run& run);

// Restores one volume from the command line: its folder under the application folder
// `answers.from` (else the name up to its first "_"), the archive `answers.archive` (else the
// newest), after its confirmation line unless `answers.yes`; true when it was restored.
bool restore_volume(const Run& run, const std::string& volume, const Answers& answers);

// Restores every named volume of each stack, in order, from one backup run (chosen from the
// menu, newest first, or the newest at or before the command line's time; a stack without
// runs takes each volume's newest archive), after the plan and the confirmation, with the
// stack's services stopped; true when every volume was restored (no stacks: trivially done).
bool restore_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers = {});

// Puts back a volume that holds a restore an ended run left unfinished (its state folder seen
// in the volume's host folder; a volume with driver options is not looked into), so that
// nothing reads it half restored; true when there was none or it was put back, false after
// an ERROR naming the volume.
bool settle_unfinished_restore(const Run& run, const std::string& volume);

} // namespace ostrell::flows
