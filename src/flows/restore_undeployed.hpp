// A stack that is not deployed, restored from one backup run: its volumes made first as `docker stack deploy` names
// and labels them, on the node each goes to, and removed again when the restore fails.
#pragma once

#include "archive/catalog.hpp"
#include "flows/plan.hpp"
#include "run.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::flows {

// The volumes of a stack that is not deployed, as one backup run holds them, and what this run made of them.
struct UndeployedStack {
  std::string stack;
  std::vector<std::string> volumes;            // the engine volumes, sorted, without repeats
  std::vector<std::string> items;              // the run's items ("{volume}" or a copy "{volume}@{node}"), sorted
  std::map<std::string, std::string> drivers;  // item to the driver it is made with
  std::set<std::string> existing;              // items there before the restore: restored over, never made or removed
  std::vector<std::string> made;               // items this run made, in order
  std::optional<std::string> refusal;          // why the stack is not restored (nothing was made), when so
};

// Why `item` of a backup run of `stack` is not one the restore of the stack that is not deployed may make or restore
// over (no volume name, or one not named "{stack}_..." as `docker stack deploy` names the stack's); nothing when it is.
std::optional<std::string> foreign_volume(const std::string& stack, const std::string& item);

// What the restore of `stack` from `backup` (its items and their archives' paths) makes, each item placed where it
// goes (a copy on the node of its name, else `answers.node` or this node), checked before anything is made: a
// copy's node in the swarm, a node that runs helpers, a driver made without options, every item the stack's by its name
// (foreign_volume()) and, when there already, by its stack label, and no item there already unless `answers.yes` or
// the menu (which asks). A refusal has one ERROR line naming what refuses it.
UndeployedStack plan_undeployed(const Run& run, const std::string& stack, const archive::BackupRun& backup,
                                const Answers& answers);

// The plan's words for `item` of `stack`: "made on node NODE with the label ..." (or "here"), or "there already".
std::string making_step(const Run& run, const UndeployedStack& stack, const std::string& item);

// Makes every item of `stack` that was not there, on its node with the stack's label; false after an ERROR naming
// the one that could not be made, those made before it removed again. Throws Interrupted (those made removed).
bool make_volumes(const Run& run, UndeployedStack& stack);

// Removes the volumes `stack` made (never one that was there before) with what their restores recorded, and says
// so; those it cannot remove are named in an ERROR. The items removed.
std::vector<std::string> remove_made(const Run& run, UndeployedStack& stack);

} // namespace ostrell::flows
