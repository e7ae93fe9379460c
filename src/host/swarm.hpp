// The swarm as the run sees it: where each item's helpers run and its services come back, learned once per run
// (before any stop: the engine forgets the tasks of services at 0), and the host of each node.
#pragma once

#include "host/helper.hpp"
#include "engine/connection.hpp"
#include "engine/placement.hpp"
#include "host/host.hpp"
#include "host/job_host.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

// Where one item (a volume, or a copy "{volume}@{node}") is worked on.
struct Site {
  std::optional<engine::SwarmMember> node; // another node's, where its helpers run; nothing: this node's
  std::optional<std::string> home;         // the node its services use; nothing: any
  std::string where;                       // its node's name on a swarm of several nodes, "any node", or ""
  const Host* helper_host = nullptr;       // where its helpers run

  // Whether its helpers run on another node than this run's.
  bool elsewhere() const { return node.has_value(); }
  // The host its helpers run on.
  const Host& host() const { return *helper_host; }
};

// What the swarm asks of the engine, and the hosts it runs helpers on: this run's engine and jobs, or a test's.
class SwarmEngine {
public:
  virtual ~SwarmEngine() = default;
  // The swarm's nodes; throws Error when the engine fails.
  virtual std::vector<engine::SwarmMember> members() const = 0;
  // Where `volume` lives, from the tasks that mount it.
  virtual engine::VolumePlace place(const std::string& volume) const = 0;
  // Whether this node's engine has `volume`.
  virtual bool exists_here(const std::string& volume) const = 0;
  // The host of this run's own node.
  virtual const Host& local() const = 0;
  // A new host on `node` (another node than this run's), whose jobs note their node in `ledger`.
  virtual std::unique_ptr<NodeHost> host_on(const engine::SwarmMember& node, NodeLedger& ledger) const = 0;
};

// The run's swarm; safe to share between threads.
class Swarm {
public:
  // `local`: the helper on this run's own engine; `context`: what jobs on other nodes need.
  Swarm(host::Helper local, JobContext context);
  // The swarm as `engine` tells it, seen from node `self` (an id).
  Swarm(std::unique_ptr<SwarmEngine> engine, std::string self) : engine_(std::move(engine)), self_(std::move(self)) {}
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // What the swarm asks of the engine.
  const SwarmEngine& engine() const { return *engine_; }

  // The site of `item`, asked of the engine once; several volumes in one name are this node's. Throws Error when a
  // volume lives on several nodes (each copy is an item of its own) or a copy's node is gone.
  const Site& site(const std::string& item) const;
  // Places `item`'s helpers and services on `node` (an id) for the rest of the run, whatever the engine says; throws
  // Error when the swarm has no such node.
  void place(const std::string& item, const std::string& node) const;

  // Whether `item` exists where its helpers run (true when that cannot be told).
  bool present(const std::string& item) const;

  // The host of `node`: this run's own for its own node, else a job host there.
  const Host& host_of(const engine::SwarmMember& node) const;
  // The host of `node`, another node than this run's.
  const NodeHost& job_host(const engine::SwarmMember& node) const;

  // Removes the containers of this run's ended jobs on each node up, by a `sweep` job there (a warning where that
  // fails); throws Error when the engine fails.
  void sweep_job_containers(const archive::HelperCall& sweep) const;

private:
  Site locate(const std::string& item) const;

  std::unique_ptr<SwarmEngine> engine_;
  std::string self_;
  mutable NodeLedger ledger_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Site> sites_;                       // per item, for the whole run
  mutable std::map<std::string, std::unique_ptr<NodeHost>> jobs_;  // per node id
};

} // namespace ostrell::host
