// The clean-ups of start-up, before the run context exists: a helper command line run on
// this node's engine, or as a job pinned to another node, whose state says enough.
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

class CleanupHost {
public:
  // `connection` outlives the object; `self`: the starting run, whose label every helper and
  // job carries (a start cut short leaves nothing the next start cannot find and stop).
  CleanupHost(const engine::Connection& connection, RunId self) : connection_(connection), self_(std::move(self)) {}

  // Whether `node` (an id, or "" for none) is this run's own.
  bool here(const std::string& node) const { return node.empty() || node == self_.node; }
  // Runs `helper` on this node's engine.
  CleanupOutcome run_here(const archive::HelperCall& helper) const;
  // Runs `helper` as a job named for `kind` on `node`, waiting up to two minutes.
  CleanupOutcome run_there(const archive::HelperCall& helper, const std::string& node, const std::string& kind);

private:
  const engine::Connection& connection_;
  RunId self_;
  int count_ = 0; // the jobs made so far, for their names
};

} // namespace ostrell::host
