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

// What every job of a run needs: the engine, the run, the backup root (the exchange folder
// lies under it), the helper image, and how the run tells the operator of a lost node.
struct JobContext {
  engine::Connection connection;
  RunId run;
  std::string backup_root;
  std::string image;
  Say say;
};

// What the run's jobs learned of the other nodes, kept for the run: where each node's engine
// keeps its data, which volumes it has, why it refuses jobs, and which nodes ran a job.
class NodeLedger {
public:
  // The data root a node check on `node` printed on its second line, kept when it is a plain
  // absolute path.
  void remember_data_root(const std::string& node, const std::string& out);
  // The node engine's data root, or "" when not known.
  std::string data_root(const std::string& node) const;
  // Notes that a job of this run ran on `node`; the nodes so noted.
  void used(const std::string& node);
  std::set<std::string> used_nodes() const;

  // A fact asked once a run: whether `volume` is on `node`, and why `node` refuses jobs.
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

// What a command line run as a job gave: its exit status and output (status 125 and the
// reason when it never ran its command), and whether an interrupt cancelled it.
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

class JobHost final : public NodeHost {
public:
  // `context` and `ledger` outlive the host.
  JobHost(const JobContext& context, NodeLedger& ledger, engine::SwarmMember node)
      : context_(context), ledger_(ledger), node_(std::move(node))
  {
  }
  // Runs `helper` as a job on the node, as run_command() runs it with `docker run`: the same
  // log lines, `how.input` through a swarm secret made for it alone, `tick` once a second; an
  // interrupt (unless `how.after_interrupt`) cancels the job and waits until its container has
  // stopped. The job and its secret are removed on every path. True for exit status 0.
  bool run(const archive::HelperCall& helper, const std::string& action_name, const archive::Tick& tick,
           const archive::Execution& how) const override;
  const std::optional<engine::SwarmMember>& node() const override { return node_; }

  // Runs `helper` as run() does, without logging it or its outcome. The wait ends on the
  // job's exit status, on the node seen down or the job's beat silent for a minute (a line
  // through the context's `say` names the node), or within seconds of a cancel.
  RemoteResult run_unlogged(const archive::HelperCall& helper, const archive::Tick& tick,
                            const archive::Execution& how) const override;

  // Why a helper job cannot run on the node (not ready, drained, the image missing there, the
  // backup root not the same folder there), or nothing: one short job, asked once a run.
  std::optional<std::string> refusal() const override;
  // Whether `volume` exists on the node, asked once a run by a short job there that binds its
  // folder (and so makes no volume); nothing when the node's data root is not known (its node
  // check did not find it).
  std::optional<bool> has_volume(const std::string& volume) const override;

private:
  const JobContext& context_;
  NodeLedger& ledger_;
  std::optional<engine::SwarmMember> node_;
};

// A job named `name` that runs `helper` on `node` for `run`: its mounts as they stand (a volume
// by name, an absolute source bound), but a volume only read bound by its folder under
// `data_root` (the node engine's, when known), without the exchange folder. As it is, for the
// clean-ups of start-up, whose job state says enough.
engine::Job job_from(const archive::HelperCall& helper, const std::string& name, const std::string& node,
                     const RunId& run, const std::string& data_root = "");

} // namespace ostrell::host
