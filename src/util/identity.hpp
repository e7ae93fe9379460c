// Who a run is: this host, this process, and when the process started. A run leaves this on
// the services it stops and the helpers it starts, so a later run can tell whether the run
// that left them is still going.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrell {

// The label on every helper container: the run that started it (to_label of its RunId).
inline constexpr const char* HELPER_RUN_LABEL = "ostrell.run";

struct RunId {
  std::string host;
  pid_t pid = 0;
  unsigned long long start = 0; // the process's start time in clock ticks since boot
  bool operator==(const RunId&) const = default;
};

// This process's identity.
RunId current_run();

// "host=H pid=P start=T", the form labels carry.
std::string to_label(const RunId& run);

// The identity a label names, or nothing when it is not of that form.
std::optional<RunId> parse_run_label(const std::string& text);

// The start time of process `pid` on this host, or nothing when there is no such process.
std::optional<unsigned long long> process_start(pid_t pid);

// True when `run` names a run on this host whose process still exists (same pid, same start).
bool alive_here(const RunId& run, const std::string& this_host);

} // namespace ostrell
