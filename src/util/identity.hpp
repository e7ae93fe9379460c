// Who a run is: the swarm node and the boot of the host it runs on, its process, and when
// that process started. A run leaves this on the services it stops, the helpers it starts, the
// partial files it writes and the swarm's run claim, so a later run can tell whether the run
// that left them is still going. The host name is carried for people only: a swarm does not
// need it to be unique, and inside a container it is the container's id.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrell {

// The label on every helper container: the run that started it (to_label of its RunId).
inline constexpr const char* HELPER_RUN_LABEL = "ostrell.run";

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

// The identity a label names (the form above, or the older "host=H pid=P start=T"), or
// nothing when it is neither.
std::optional<RunId> parse_run_label(const std::string& text);

// The start time of process `pid` on this host, or nothing when there is no such process (or
// only its zombie).
std::optional<unsigned long long> process_start(pid_t pid);

// What `self` can tell of `other`: still going, ended, or out of its sight (another node, or
// another pid namespace of this host).
enum class RunState { alive, ended, unknown };

// The state of run `other` as seen by run `self`. A run on this node in this pid namespace is
// alive while its process (same pid, same start) exists; one from an earlier boot of this node
// has ended. An older label without a node is judged by its host name.
RunState run_state(const RunId& other, const RunId& self);

// "process 123 on node abc (host h)", for messages.
std::string describe_run(const RunId& run);

} // namespace ostrell
