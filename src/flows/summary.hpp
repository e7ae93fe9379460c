// The per-item outcomes of a flow and the summary printed at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// The result of one chosen item, for the summary.
struct Outcome {
  std::string item;
  bool ok = false;
  std::string detail;                       // the archive and its size, or what failed
  std::optional<std::chrono::seconds> took = std::nullopt; // how long its work took, when it ran
  std::optional<std::uintmax_t> bytes = std::nullopt;      // the archive written, when one was
};

// Prints "Summary:", a line per outcome (with its time when known), then `notes`; nothing without outcomes.
// True when every outcome is ok.
bool print_summary(const std::vector<Outcome>& outcomes, const std::vector<std::string>& notes = {});

} // namespace ostrell::flows
