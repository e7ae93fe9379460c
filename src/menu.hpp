// The action menu: one action, its selection dialog, one flow, "Operation complete.".
#pragma once

#include "engine/placement.hpp"
#include "run.hpp"
#include "terminal/selection.hpp"

#include <string>
#include <vector>

namespace ostrell {

// The menu's actions, in the order shown (value, label).
const terminal::SelectionList& actions();

// True for "^[0-9a-f]{64}$|^runner-" (anonymous and CI runner volumes): never offered nor taken by "[Select ALL]".
bool hash_pattern_matches(const std::string& name);

// The volumes of a listing that the menu works with, in the listing's order.
std::vector<std::string> visible_volumes(const std::vector<std::string>& names);

// The volume dialog's items: the visible volumes sorted by character code.
std::vector<std::string> volume_dialog_items(std::vector<std::string> names);

// The volume dialog's entries on several nodes ("[Select ALL]" first): the visible volumes of `listing` (on `self`,
// host `self_host`) and of `elsewhere` on other nodes, labelled "NAME (HOST)", valued NAME, sorted by name and host.
terminal::SelectionList node_volume_entries(const std::vector<std::string>& listing, const std::string& self,
                                            const std::string& self_host,
                                            const std::vector<engine::NodeVolume>& elsewhere);

// The stack restore's dialog entries ("[Select ALL]" first): the `deployed` stacks in their order, then those of
// `backed_up` (the store's stacks with a backup run) that are not deployed, labelled "NAME (not deployed)", valued NAME.
terminal::SelectionList restore_stack_entries(const std::vector<std::string>& deployed,
                                              const std::vector<std::string>& backed_up);

// Shows the action menu, gathers the selection, runs the chosen flow and logs "Operation complete."; the exit
// status (0 when every chosen item was done). A stack restore from a remote sets the run's fetched copies for it.
int main(Run& run);

} // namespace ostrell
