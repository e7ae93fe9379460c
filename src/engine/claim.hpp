// One run at a time in the whole swarm: a config object of a fixed name that the managers let one run create, renewed
// by its holder while it runs and removed at the end. A run starts work only while its last good renewal is younger
// than its lease less a margin, so no two runs ever work at once, whatever their clocks say.
#pragma once

#include "engine/connection.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrell::engine {

// How long a claim lasts without a renewal before a run on another node may take it over.
inline constexpr std::chrono::seconds CLAIM_LEASE{120};

// The labels of the claim's config object.
inline constexpr const char* CLAIM_RUN_LABEL = "ostrell.run";
inline constexpr const char* CLAIM_SINCE_LABEL = "ostrell.since";
inline constexpr const char* CLAIM_LEASE_LABEL = "ostrell.lease";
inline constexpr const char* CLAIM_RENEWED_LABEL = "ostrell.renewed";

// What the swarm says of the node behind the engine.
struct SwarmNode {
  std::string id;       // empty when the engine is not part of a swarm
  bool manager = false; // whether it can answer for the swarm (create configs, update services)
};

// The node behind the engine; throws Error when the engine fails.
SwarmNode swarm_node(const Connection& connection);

// The run that holds a claim, as its config object says.
struct ClaimHolder {
  std::optional<RunId> run;            // nothing when its label does not read
  std::string label;                   // the label as it stands
  std::string since;                   // when it was taken ("2026-12-16 18:00:02 UTC")
  std::chrono::seconds lease{CLAIM_LEASE};
  std::chrono::seconds silent{0};      // since the last renewal, by this host's clock
};

// Whether run `self` may take over the claim `holder` holds, and why; `lease_expired`: it looks stale by this host's
// clock, which the taker confirms by watching it unchanged for a whole lease.
enum class Takeover { no, holder_ended, lease_expired };
Takeover may_take_over(const ClaimHolder& holder, const RunId& self);

// Whether run `other` has ended for run `self`, which holds the swarm's claim: gone from this node, or run elsewhere.
// The one rule for what start-up clears: helpers, jobs, secrets, markers and held services.
bool run_ended(const RunId& other, const RunId& self);

// How long before the end of its lease a run stops starting work when it could not renew.
std::chrono::seconds fence_margin(std::chrono::seconds lease);

// "process 12 on node abc (host h), since ..., renewed 5 s ago", for messages.
std::string describe_holder(const ClaimHolder& holder);

// The holder of the claim `name`, or nothing when no run holds it; throws Error when the engine fails.
std::optional<ClaimHolder> claim_holder(const Connection& connection, const std::string& name);

// The claim of one run, renewed on a thread of its own until it is dropped.
class SwarmClaim {
public:
  // Takes the claim `name` for run `self`, taking over with one line said one whose holder ended on this node or whose
  // lease ran out; throws ClaimHeld naming any other holder, Error when not on a swarm manager or the engine fails.
  static std::unique_ptr<SwarmClaim> take(const Connection& connection, const std::string& name, const RunId& self,
                                          const Say& say, std::chrono::seconds lease = CLAIM_LEASE);
  // Stops renewing and removes the claim when still this run's; while it lives, an exit on a signal removes it too.
  ~SwarmClaim();
  SwarmClaim(const SwarmClaim&) = delete;
  SwarmClaim& operator=(const SwarmClaim&) = delete;

  // Removes the claim at once when still this run's, waiting at most a few seconds for the engine; renewals stop.
  void release_now();

  // Who took the claim over while this run held it (its renewals missed the lease), or nothing.
  std::optional<std::string> lost() const;

  // Why this run may start no more work (the claim was taken over, or its last good renewal is older than the lease
  // less fence_margin()), or nothing while it may. Safe from any thread.
  std::optional<std::string> fence() const;

private:
  SwarmClaim(const Connection& connection, std::string name, std::string id, std::string label,
             std::chrono::seconds lease, std::chrono::steady_clock::time_point taken);
  void renew_until_dropped();
  void stop_renewing();
  void remove_if_mine(const Connection& connection);
  bool renew_once();

  const Connection connection_; // a copy: the claim outlives moves of the run's
  const std::string name_;
  const std::string id_;    // the config object's id
  const std::string label_; // this run's
  const std::chrono::seconds lease_;
  std::mutex join_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool dropping_ = false;
  bool removed_ = false;
  std::optional<std::string> lost_;
  std::chrono::steady_clock::time_point renewed_; // when the last good renewal was sent
  std::thread renewer_;
};

// Another run holds the claim.
class ClaimHeld : public Error {
public:
  using Error::Error;
};

} // namespace ostrell::engine
