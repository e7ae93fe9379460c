// Stopping services (one at a time, or a whole stack at once under a progress display)
// and scaling them back.
#pragma once

#include "engine/connection.hpp"
#include "engine/inventory.hpp"
#include "util/report.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrell::engine {

// Who stops services, and who hears of each one once it is scaled to 0.
struct StopMark {
  std::string stopped_by;                                      // the run's label (to_label of its RunId)
  std::function<void(const std::string& service)> scaled_down; // called on the calling thread
  std::map<std::string, std::string> homes;                    // service to the node of its volumes, if one
  // The node recorded for `service`, or "".
  std::string home_of(const std::string& service) const
  {
    const auto found = homes.find(service);
    return found == homes.end() ? std::string() : found->second;
  }
};

// Scales the service to 0 (recording its scale and `mark` in its labels) and waits, saying a line per 2-second poll, until none of its
// tasks is running or starting. A missing service says "not found" and returns; a service
// that is not replicated is left running with a line saying so. Throws Interrupted when the
// operator interrupts the wait.
void stop_service(const Connection& docker_client, const std::string& service_name, const StopMark& mark,
                  const Say& say);

// Stops every service at once: one stop task per service (engine requests on worker threads,
// 0.15-second pauses on this thread), one row each in `progress`, changed on this thread only;
// returns when all have stopped or cannot be stopped. The first failure cancels the rest and
// is thrown once requests under way have ended; an interrupt throws Interrupted the same way.
void stop_stack_services_async(const Connection& docker_client, const std::vector<std::string>& services,
                               const StopMark& mark, ProgressRows& progress);

// Scales the service back to its recorded scale, removing the stop labels, and says the
// outcome; a global service or one without a recorded count is left as it is, with a line
// saying so. While the engine does not answer (refused, stalled, 5xx) it tries again with
// growing pauses until `patience_ends`, saying one line the first time; then it throws
// Unavailable.
// With `pin_node`, it is placed on that node for the run `pinned_by` (see restore_replicas()).
void start_service(const Connection& docker_client, const std::string& service_name, const RecordedScale& scale,
                   const Say& say, std::chrono::steady_clock::time_point patience_ends = {},
                   const std::string& pin_node = {}, const std::string& pinned_by = {});

} // namespace ostrell::engine
