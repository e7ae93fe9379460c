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

// True when `name` fits hash_pattern "^[0-9a-f]{64}$|^runner-" (anonymous and CI runner
// volumes): such volumes are neither offered nor taken by "[Select ALL]".
bool hash_pattern_matches(const std::string& name);

// The volumes of a listing that the menu works with, in the listing's order.
std::vector<std::string> visible_volumes(const std::vector<std::string>& names);

// The volume dialog's items: the visible volumes sorted by character code.
std::vector<std::string> volume_dialog_items(std::vector<std::string> names);

// The volume dialog's entries on a swarm of several nodes ("[Select ALL]" first): each visible
// volume of this node's `listing` and each of `elsewhere` on a node other than `self` (an id),
// labelled "NAME (HOST)" with HOST `self_host` for this node's, valued NAME; sorted by name,
// then host.
terminal::SelectionList node_volume_entries(const std::vector<std::string>& listing, const std::string& self,
                                            const std::string& self_host,
                                            const std::vector<engine::NodeVolume>& elsewhere);

// Shows the action menu, gathers the selection (a ticked "[Select ALL]" becomes every item
// of its kind), runs the chosen flow and logs "Operation complete."; returns the exit status
// (0 when every chosen item was done).
int main(const Run& run);

} // namespace ostrell
