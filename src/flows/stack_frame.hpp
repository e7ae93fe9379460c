// The frame both stack flows share: stop a stack, work on its volumes, bring it back.
#pragma once

#include "flows/summary.hpp"
#include "run.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Does the work on one volume of a stopped stack.
using VolumeWork = std::function<Outcome(const std::string& stack, const std::string& volume)>;

// For each stack in order: prints "{heading}{stack}", records every service's scale, stops
// them all at once under a progress display, runs `work` for each of the stack's volumes, and
// scales the services back; then prints the summary. True when every item was done.
bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const std::string& heading,
                            const VolumeWork& work);

} // namespace ostrell::flows
