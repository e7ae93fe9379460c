// The frame both stack flows share: stop a stack, work on its volumes, bring it back.
#pragma once

#include "flows/plan.hpp"
#include "flows/service_guard.hpp"
#include "flows/summary.hpp"
#include "run.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Called once a stack's services are stopped, before `work`, with the volumes to work on.
using StackPrepare = std::function<void(const std::string& stack, const std::vector<std::string>& volumes)>;

// Does the work on one volume of a stopped stack; `guard` holds the stack's stopped services.
using VolumeWork = std::function<Outcome(const std::string& stack, const std::string& volume, ServiceGuard& guard)>;

// The items of one of the stack's volumes that the later steps take: itself, or its copies' names (archive::copy_name).
using VolumeItems = std::function<std::vector<std::string>(const std::string& stack, const std::string& volume)>;

// Before the stop: nothing when a volume can be worked on, else the outcome that skips it.
using VolumeCheck = std::function<std::optional<Outcome>(const std::string& stack, const std::string& volume)>;

// Before the stop, shown the services' scales and the volumes that passed: true to go on, false to leave it running.
using StackGate = std::function<bool(const std::string& stack, const std::vector<ServiceScale>& services,
                                     const std::vector<std::string>& volumes)>;

// After the work, before the restart, with the outcomes so far (fewer on an interrupt, which goes on once it
// returns); may change them, and hold services with `guard`.
using StackWorked =
    std::function<void(const std::string& stack, std::vector<Outcome>& outcomes, ServiceGuard& guard)>;

// After the restart, for each outcome: finishes what `work` left and returns the final outcome, or nothing to keep it.
using VolumeFinish = std::function<std::optional<Outcome>(const std::string& stack, const Outcome& done)>;

// After the restart, with all outcomes: the outcome of a failed last step of the stack's own, or nothing.
using StackEnd =
    std::function<std::optional<Outcome>(const std::string& stack, const std::vector<Outcome>& outcomes)>;

// What a flow makes of a stack no service carries: the volumes to work on (each then as `items` gives it), or, when
// it refuses the stack (having said why), the detail of its outcome.
struct Undeployed {
  std::vector<std::string> volumes;
  std::optional<std::string> refusal;
};

// The steps of a stack flow; all but `work` may be left empty.
struct StackSteps {
  std::string action;  // "backup" or "restore", as the run's journal names it
  std::string heading; // printed before the stack's name
  bool dry_run = false; // the gate shows the plan, then the stack is left as it is
  // After the checks: true when one refused the whole stack (left untouched, its other volumes failed).
  std::function<bool(const std::string& stack)> refused;
  // A stack no service carries, asked before its checks; empty: it is refused as not deployed. Nothing is stopped
  // or started for it, and no hook runs.
  std::function<Undeployed(const std::string& stack)> undeployed;
  VolumeItems items; // empty: each volume is one item
  VolumeCheck check;
  StackGate gate;
  StackPrepare before_stop; // once the gate said yes and the hooks before ran, before the stop
  StackPrepare prepare;
  VolumeWork work;
  StackWorked worked;
  VolumeFinish finish;
  StackEnd end;
};

// For each stack: checks, gate, before_stop, stop, prepare, work per item, worked, restart, finish, end, then the
// summary with its downtime; a stack with no item passing or held back by the gate is not stopped (skipped, no
// failure). True when every item was done; each stack and item worked on is a journal attempt of `steps.action`.
bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const StackSteps& steps);

// Runs `work` on `volume` (of the store folder `stack`) as one journal attempt of `action`; one that throws stays
// open (counted as interrupted).
Outcome journaled(const Run& run, const std::string& action, const std::string& stack, const std::string& volume,
                  const std::function<Outcome()>& work);

} // namespace ostrell::flows
