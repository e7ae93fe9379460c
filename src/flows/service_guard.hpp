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

// Services a flow stops, with the scales they ran at. restart() brings them back on the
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
  // Keeps those of `services` it holds at 0 whatever happens next, each named with the reason
  // (`volume` could not be put back after a restore); their stop labels stay, so the next
  // start puts the volume back before it brings them back.
  void hold(const std::vector<std::string>& services, const std::string& volume);
  // Brings those of `services` it holds back on node `node` (where their volume was restored),
  // unless their own constraints place them already; once a task runs there, the placement is
  // taken away again.
  void pin(const std::vector<std::string>& services, const std::string& node);
  // Records, before the stop, the node each service that mounts one of `volumes` comes back
  // on: that of its local volume, on a swarm of several nodes (none for a copy, a volume with
  // driver options, or a service whose volumes live on different nodes). The stop labels keep
  // it for a run that does not get to the restart.
  void locate(const std::vector<std::string>& volumes);
  // What the stops leave on each service (this run), and how they report one scaled to 0.
  engine::StopMark mark();
  // Scales every recorded service back, in the order added, printing a line each, each on the
  // node of its volume where locate() found one (held at 0 when that node is down); waits out
  // an engine that does not answer for RESTART_PATIENCE, then names what it leaves at 0 and
  // throws Unavailable.
  void restart();

private:
  struct Entry {
    std::string service;
    engine::RecordedScale scale;
    bool stopped = false; // scaled to 0 by this run and not back yet
    bool held = false;    // kept at 0 on purpose: its volume is half restored
    std::string pin;      // the node it comes back on, when not ""
  };
  // Restarts every entry; rethrows the first failure once the others have been tried, or at
  // once when the engine stays away, after saying what is left at 0 and how to bring it back.
  void restart_all();
  // Places `entry` back on the node of its volume recorded by locate() (unless a restore placed
  // it, or its own constraints do); false, the service held at 0 with a line naming the node,
  // when that node is down.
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

// Throws Error, before anything is stopped, when one of `services` carries another run's stop
// label: that run brings it back, and this one must neither stop it nor adopt its scale.
void refuse_held_services(const Run& run, const std::vector<std::string>& services);

// Stops the services that use one volume, one after another in the given order, each
// recorded in `guard` with its scale first; a service the engine no longer knows is reported
// by the stop and skipped.
void stop_volume_services(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services);

// Stops the services that use one volume all at once, as the stack flows do (a progress row
// each), each recorded in `guard` with its scale first.
void stop_services_together(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services);

} // namespace ostrell::flows
