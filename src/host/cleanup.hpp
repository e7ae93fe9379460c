// The clean-ups of start-up, before the run context exists: a helper on this node's engine, or a job pinned to
// another node, whose state says enough.
#pragma once

#include "archive/runner.hpp"
#include "engine/connection.hpp"
#include "engine/job.hpp"
#include "util/identity.hpp"
#include "util/process.hpp"

#include <string>

namespace ostrell::host {

// How one clean-up ended.
struct CleanupOutcome {
  bool ok = false;        // exit status 0
  ProcessResult here;     // on this node: its status and both outputs
  engine::JobState there; // on another node: how its job ended
};

// Where start-up's clean-ups run: this node's engine, or a job pinned to another node.
class CleanupHost {
public:
  // `node`: this run's own (an id).
  explicit CleanupHost(std::string node) : node_(std::move(node)) {}
  virtual ~CleanupHost() = default;

  // Whether `node` (an id, or "" for none) is this run's own.
  bool here(const std::string& node) const { return node.empty() || node == node_; }
  // Whether this node's engine has `volume`.
  virtual bool has_volume(const std::string& volume) const = 0;
  // Runs `helper` on this node's engine.
  virtual CleanupOutcome run_here(const archive::HelperCall& helper) const = 0;
  // Runs `helper` as a job named for `kind` on `node`, waiting up to two minutes.
  virtual CleanupOutcome run_there(const archive::HelperCall& helper, const std::string& node,
                                   const std::string& kind) = 0;

private:
  std::string node_;
};

// The clean-ups on the run's engine, whose state says enough of a job.
class EngineCleanups final : public CleanupHost {
public:
  // `connection` outlives the object; every helper and job carries the label of `self`, the starting run.
  EngineCleanups(const engine::Connection& connection, RunId self)
      : CleanupHost(self.node), connection_(connection), self_(std::move(self))
  {
  }
  bool has_volume(const std::string& volume) const override;
  CleanupOutcome run_here(const archive::HelperCall& helper) const override;
  CleanupOutcome run_there(const archive::HelperCall& helper, const std::string& node,
                           const std::string& kind) override;

private:
  const engine::Connection& connection_;
  RunId self_;
  int count_ = 0; // the jobs made so far, for their names
};

} // namespace ostrell::host
