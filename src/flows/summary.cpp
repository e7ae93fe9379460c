/*
 * Prints a flow's outcomes and notes and folds the outcomes' ok flags into one result.
 */
#include "flows/summary.hpp"

#include "terminal/tty.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ostrell::flows {

bool print_summary(const std::vector<Outcome>& outcomes, const std::vector<std::string>& notes)
{
  bool all_ok = true;
  if (outcomes.empty()) {
    return true;
  }
  terminal::say("Summary:");
  for (const auto& outcome : outcomes) {
    // A failed item without a time reads "  shop: FAILED - no such stack"; a good one shows only
    // its detail.
    terminal::say(fmt::format("  {}: {}{}{}", outcome.item, outcome.ok ? "" : "FAILED - ", outcome.detail,
                              outcome.took ? ", in " + clock_form(*outcome.took) : ""));
    all_ok = all_ok && outcome.ok;
  }
  for (const auto& note : notes) {
    terminal::say("  " + note);
  }
  return all_ok;
}

} // namespace ostrell::flows
