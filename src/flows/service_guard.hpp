// Services a flow stops, brought back to their scales on every path.
#pragma once

#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "engine/stop.hpp"
#include "run.hpp"
#include "util/interrupt.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// How long the restarts wait for an engine that does not answer.
inline constexpr std::chrono::minutes RESTART_PATIENCE{5};

// Services a flow stops, with their scales: restart() brings them back, else the destructor does. Once it holds
// a service, a first interrupt unwinds to that clean-up instead of ending the program.
class ServiceGuard {
public:
  // Restarts go through the run's engine connection.
  explicit ServiceGuard(const Run& run) : run_(run) {}
  ~ServiceGuard();
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

  // Records a service (once) before it is stopped.
  void add(const std::string& service, const engine::RecordedScale& scale);
  // Keeps those of `services` it holds at 0 (`volume` could not be put back), each named; their stop labels stay
  // for the next start.
  void hold(const std::vector<std::string>& services, const std::string& volume);
  // Brings those of `services` it holds back on `node` (an id) unless their own constraints place them; the
  // placement is taken away once a task runs there.
  void pin(const std::vector<std::string>& services, const std::string& node);
  // Records, before the stop, the node of the local volume each service that mounts one of `volumes` comes back
  // on (on a swarm of several nodes; none when that is not one node); kept in the stop labels.
  void locate(const std::vector<std::string>& volumes);
  // What the stops leave on each service (this run), and how they report one scaled to 0.
  engine::StopMark mark();
  // Scales every service back in the order added (on locate()'s node; held at 0 when it is down), a line each;
  // throws Unavailable, naming what it leaves at 0, when the engine stays away for RESTART_PATIENCE.
  void restart();

private:
  struct Entry {
    std::string service;
    engine::RecordedScale scale;
    bool stopped = false; // scaled to 0 by this run and not back yet
    bool held = false;    // kept at 0 on purpose: its volume is half restored
    std::string pin;      // the node it comes back on, when not ""
  };
  // Restarts every entry; rethrows the first failure once all were tried (at once when the engine stays away).
  void restart_all();
  // Places `entry` back on locate()'s node; false, held at 0 with a line naming the node, when that node is down.
  bool place_back(Entry& entry, std::optional<std::vector<engine::SwarmMember>>& members);
  // The services at 0 by this run and not back yet, with their scales.
  std::vector<std::pair<std::string, std::uint64_t>> stopped_now() const;
  void publish() const;
  const Run& run_;
  std::vector<Entry> services_;
  std::map<std::string, std::string> homes_; // see locate()
  std::optional<interrupt::CleanupScope> scope_;
};

// "shop_db=3, shop_web=1": the services scaled to 0 and not back, with their scales.
std::string left_stopped(const std::vector<std::pair<std::string, std::uint64_t>>& services);

// Throws Error when one of `services` carries another run's stop label (call before anything is stopped).
void refuse_held_services(const Run& run, const std::vector<std::string>& services);

// Stops `services`, one after another, each recorded in `guard` first; one the engine no longer knows is skipped.
void stop_volume_services(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services);

// Stops `services` all at once (a progress row each), each recorded in `guard` first.
void stop_services_together(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services);

} // namespace ostrell::flows
