// The frame both stack flows share: stop a stack, work on its volumes, bring it back.
#pragma once

#include "flows/summary.hpp"
#include "run.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Does the work on one volume of a stopped stack.
using VolumeWork = std::function<Outcome(const std::string& stack, const std::string& volume)>;

// Decides, before the stack is stopped, whether one of its volumes can be worked on: nothing
// when it can, else the outcome that skips it.
using VolumeCheck = std::function<std::optional<Outcome>(const std::string& stack, const std::string& volume)>;

// For each stack in order: prints "{heading}{stack}", checks each of the stack's volumes
// (names must be valid; then `check`, when given), records every service's scale, stops them
// all at once under a progress display, runs `work` for each volume that passed, and scales
// the services back; then prints the summary. A stack whose volumes all failed their checks
// is not stopped. True when every item was done.
bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const std::string& heading,
                            const VolumeCheck& check, const VolumeWork& work);

} // namespace ostrell::flows
