// A helper on another node of the swarm: the same command line a local helper runs, as a
// replicated job pinned to that node, reporting back through the exchange folder.
#pragma once

#include "archive/runner.hpp"
#include "engine/connection.hpp"
#include "engine/job.hpp"
#include "engine/placement.hpp"
#include "host/host.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace ostrell::host {

// What every job of a run needs: the engine, the run, the backup root (holding the exchange folder), the helper
// image, and how the run tells the operator of a lost node.
struct JobContext {
  engine::Connection connection;
  RunId run;
  std::string backup_root;
  std::string image;
  Say say;
};

// What the run's jobs learned of the other nodes, kept for the run; safe to share between threads.
class NodeLedger {
public:
  // Keeps the data root on the second line of `node`'s node check output `out`, when a plain absolute path.
  void remember_data_root(const std::string& node, const std::string& out);
  // The node engine's data root, or "" when not known.
  std::string data_root(const std::string& node) const;
  // Notes that a job of this run ran on `node`; the nodes so noted.
  void used(const std::string& node);
  std::set<std::string> used_nodes() const;

  // Facts asked once a run (nothing: not asked yet): whether `volume` is on `node`, why `node` refuses jobs.
  std::optional<bool> presence(const std::string& node, const std::string& volume) const;
  void remember_presence(const std::string& node, const std::string& volume, bool present);
  std::optional<std::optional<std::string>> refusal(const std::string& node) const;
  void remember_refusal(const std::string& node, const std::optional<std::string>& why);

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> data_roots_;
  std::set<std::string> used_;
  std::map<std::pair<std::string, std::string>, bool> presence_;
  std::map<std::string, std::optional<std::string>> refusals_;
};

// What a job gave: its status and output (125 and the reason when its command never ran), and whether an interrupt
// cancelled it.
struct RemoteResult {
  ProcessResult result;
  bool interrupted = false;
};

// A host on another node of the swarm: a helper there, and what the run asks of that node.
class NodeHost : public Host {
public:
  // Runs `helper` as run() does, without logging it or its outcome.
  virtual RemoteResult run_unlogged(const archive::HelperCall& helper, const archive::Tick& tick,
                                    const archive::Execution& how) const = 0;
  // Why a helper cannot run on the node, or nothing.
  virtual std::optional<std::string> refusal() const = 0;
  // Whether `volume` exists on the node; nothing when that cannot be told.
  virtual std::optional<bool> has_volume(const std::string& volume) const = 0;
};

// A node's helpers run as swarm jobs pinned to it.
class JobHost final : public NodeHost {
public:
  // `context` and `ledger` outlive the host.
  JobHost(const JobContext& context, NodeLedger& ledger, engine::SwarmMember node)
      : context_(context), ledger_(ledger), node_(std::move(node))
  {
  }
  // Runs `helper` as a job on the node, as Host::run() says (`how.input` through a secret of its own); an interrupt
  // (unless `how.after_interrupt`) cancels it and waits for its container to stop; job and secret never outlive it.
  bool run(const archive::HelperCall& helper, const std::string& action_name, const archive::Tick& tick,
           const archive::Execution& how) const override;
  const std::optional<engine::SwarmMember>& node() const override { return node_; }

  // Runs `helper` as run() does, unlogged; ends on its status, within seconds of a cancel, or on the node lost (down
  // or its beat silent for a minute, said through the context's `say`).
  RemoteResult run_unlogged(const archive::HelperCall& helper, const archive::Tick& tick,
                            const archive::Execution& how) const override;

  // Why a helper job cannot run on the node (not ready, drained, no image, another backup root), or nothing; asked
  // once a run.
  std::optional<std::string> refusal() const override;
  // Whether `volume` exists on the node, asked once a run without making it; nothing when its data root is unknown.
  std::optional<bool> has_volume(const std::string& volume) const override;

private:
  const JobContext& context_;
  NodeLedger& ledger_;
  std::optional<engine::SwarmMember> node_;
};

// The job `name` that runs `helper` on `node` for `run`, without the exchange folder (start-up's clean-ups); a
// read-only volume is bound by its folder under `data_root` when given, so that no job makes it.
engine::Job job_from(const archive::HelperCall& helper, const std::string& name, const std::string& node,
                     const RunId& run, const std::string& data_root = "");

} // namespace ostrell::host
