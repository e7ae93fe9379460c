// Services a flow stops, brought back to their scales on every path.
#pragma once

#include "engine/inventory.hpp"
#include "run.hpp"
#include "util/interrupt.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// Services a flow has stopped, with the scales they ran at. restart() brings them back on the
// normal path; should the flow end early (failure, interrupt), the destructor does it instead.
// Once it holds a service, a first interrupt unwinds to that clean-up rather than ending the
// program (until then, say at a prompt, an interrupt ends the program at once).
class ServiceGuard {
public:
  // Restarts go through the run's engine connection.
  explicit ServiceGuard(const Run& run) : run_(run) {}
  ~ServiceGuard();
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

  // Records a service (once) before it is stopped.
  void add(const std::string& service, const engine::RecordedScale& scale);
  // Scales every recorded service back, in the order added, printing a line each.
  void restart();

private:
  void publish() const;
  const Run& run_;
  std::vector<std::pair<std::string, engine::RecordedScale>> services_;
  std::optional<interrupt::CleanupScope> scope_;
};

// Stops the services that use one volume, one after another in the given order, each
// recorded in `guard` with its scale first; a service the engine no longer knows is reported
// by the stop and skipped.
void stop_volume_services(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services);

} // namespace ostrell::flows
