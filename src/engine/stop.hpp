// Stopping services (one at a time, or a whole stack at once under a progress display) and scaling them back.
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

// Scales the service to 0 (its scale and `mark` in its labels) and waits, a line per 2-second poll, until no task runs
// or starts; a missing or not replicated one gets a line and is left. Throws Interrupted when the wait is interrupted.
void stop_service(const Connection& docker_client, const std::string& service_name, const StopMark& mark,
                  const Say& say);

// Stops every service at once (requests on worker threads; a row each in `progress`, changed on this thread only); the
// first failure, or Interrupted, cancels the rest and is thrown once requests under way have ended.
void stop_stack_services_async(const Connection& docker_client, const std::vector<std::string>& services,
                               const StopMark& mark, ProgressRows& progress);

// Scales the service back to its recorded scale without the stop labels (with `pin_node`, as restore_replicas() does)
// and says the outcome; a global one or one without a count is left, with a line. While the engine does not answer it
// retries with growing pauses (one line said) until `patience_ends`, then throws Unavailable.
void start_service(const Connection& docker_client, const std::string& service_name, const RecordedScale& scale,
                   const Say& say, std::chrono::steady_clock::time_point patience_ends = {},
                   const std::string& pin_node = {}, const std::string& pinned_by = {});

} // namespace ostrell::engine
