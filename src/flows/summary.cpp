#include "flows/summary.hpp"

#include "terminal/tty.hpp"

#include <fmt/format.h>

namespace ostrell::flows {

bool print_summary(const std::vector<Outcome>& outcomes)
{
  bool all_ok = true;
  if (outcomes.empty()) {
    return true;
  }
  terminal::say("Summary:");
  for (const auto& outcome : outcomes) {
    terminal::say(fmt::format("  {}: {}{}", outcome.item, outcome.ok ? "" : "FAILED - ", outcome.detail));
    all_ok = all_ok && outcome.ok;
  }
  return all_ok;
}

} // namespace ostrell::flows
