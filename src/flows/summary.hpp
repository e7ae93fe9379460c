// The per-item outcomes of a flow and the summary printed at its end.
#pragma once

#include <string>
#include <vector>

namespace ostrell::flows {

// The result of one chosen item, for the summary.
struct Outcome {
  std::string item;
  bool ok = false;
  std::string detail; // the archive and its size, or what failed
};

// Prints "Summary:" and one line per outcome (nothing when there are none); true when every
// outcome is ok.
bool print_summary(const std::vector<Outcome>& outcomes);

} // namespace ostrell::flows
