// The action menu: one action, its selection dialog, one flow, "Operation complete.".
#pragma once

#include "selection.hpp"
#include "startup.hpp"

#include <string>
#include <vector>

namespace ostrell {

// The menu's actions, in the order shown (value, label).
const SelectionList& actions();

// Shows the action menu, gathers the selection, runs the chosen flow and logs
// "Operation complete."; returns the exit status (0 when every chosen item was done).
int main(const Run& run);

} // namespace ostrell
