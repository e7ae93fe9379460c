// The two restores: volumes picked from the archive store, or whole deployed stacks.
#pragma once

#include "selection.hpp"
#include "startup.hpp"

#include <string>

namespace ostrell::flows {

// Restores stacks ("stacks", from `names`) or volumes ("volumes", chosen in its own
// dialogs); true when every chosen item was restored.
bool restore(const Run& run, const std::string& mode, const Selection& names = {});

} // namespace ostrell::flows
