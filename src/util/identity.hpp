// Who a run is: its swarm node, its host's boot, its process and when that started. Runs leave it on what they stop,
// start and write and on the swarm's claim, so a later run can tell whether the one that left it still goes. The host
// name is for people only: it need not be unique.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrell {

// The label on every helper container: the run that started it (to_label of its RunId).
inline constexpr const char* HELPER_RUN_LABEL = "ostrell.run";

// One run's identity.
struct RunId {
  std::string node;              // the swarm node id; empty in the labels of older versions
  std::string boot;              // the host's boot id (/proc/sys/kernel/random/boot_id)
  std::string ns;                // the process's pid namespace (its inode number)
  pid_t pid = 0;                 // in that namespace
  unsigned long long start = 0;  // the process's start time in clock ticks since boot
  std::string host;              // the host name, for messages
  bool operator==(const RunId&) const = default;
};

// This process's identity on swarm node `node`.
RunId current_run(const std::string& node);

// "node=N boot=B ns=I pid=P start=T host=H", the form labels carry.
std::string to_label(const RunId& run);

// The identity a label names (the form above, or the older "host=H pid=P start=T"), or nothing when it is neither.
std::optional<RunId> parse_run_label(const std::string& text);

// The start time of process `pid` on this host, or nothing when there is none (or only its zombie).
std::optional<unsigned long long> process_start(pid_t pid);

// What `self` can tell of `other`: still going, ended, or out of its sight (another node or pid namespace).
enum class RunState { alive, ended, unknown };

// The state of run `other` seen by `self`: in this node and pid namespace alive while its process (same pid and start)
// exists; ended when from an earlier boot of this node; an older label without a node judged by its host name.
RunState run_state(const RunId& other, const RunId& self);

// "process 123 on node abc (host h)", for messages.
std::string describe_run(const RunId& run);

} // namespace ostrell
