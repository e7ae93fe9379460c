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

// What the flow works on of one of the stack's volumes: the volume itself, or the names of its
// copies on several nodes (see archive::copy_name). The steps below take these names.
using VolumeItems = std::function<std::vector<std::string>(const std::string& stack, const std::string& volume)>;

// Decides, before the stack is stopped, whether one of its volumes can be worked on: nothing
// when it can, else the outcome that skips it.
using VolumeCheck = std::function<std::optional<Outcome>(const std::string& stack, const std::string& volume)>;

// Shown the stack's services with their present scales and the volumes that passed their
// checks, before anything is stopped: true to go on, false to leave the stack running.
using StackGate = std::function<bool(const std::string& stack, const std::vector<ServiceScale>& services,
                                     const std::vector<std::string>& volumes)>;

// Called once the work on a stack's volumes has ended, before its services are scaled back, with
// the outcomes of the items worked on (fewer than the items when the work was interrupted: the
// interrupt goes on once it returns); may change them, and hold services with `guard`.
using StackWorked =
    std::function<void(const std::string& stack, std::vector<Outcome>& outcomes, ServiceGuard& guard)>;

// Called for each volume's outcome once the stack's services are back: finishes what `work`
// left for then and returns the final outcome, or nothing to keep the outcome as it is.
using VolumeFinish = std::function<std::optional<Outcome>(const std::string& stack, const Outcome& done)>;

// Called once a stack's services are back, with the outcomes of its volumes: the outcome of a
// last step of the stack's own that failed (which fails the stack), or nothing.
using StackEnd =
    std::function<std::optional<Outcome>(const std::string& stack, const std::vector<Outcome>& outcomes)>;

// The steps of a stack flow; all but `work` may be left empty.
struct StackSteps {
  std::string action;  // "backup" or "restore", as the run's journal names it
  std::string heading; // printed before the stack's name
  bool dry_run = false; // the gate shows the plan, then the stack is left as it is
  // After the checks: true when one of them refused the whole stack, which is then left untouched.
  std::function<bool(const std::string& stack)> refused;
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

// For each stack in order: prints "{heading}{stack}", checks each of the stack's volumes
// (names must be valid; then `items` and `check` of each item; a stack that `refused` names is left untouched and its
// other volumes count as failed), records every service's scale, asks `gate`, calls
// `before_stop`, stops the services all at once under a progress display, calls `prepare` and then `work` for each
// volume that passed and `worked` (also on an interrupt), scales the services back, calls `finish` for each outcome and then `end` (whose
// failure is one more outcome); then
// prints the summary with each stack's downtime beside its whole time. A stack whose
// volumes all failed their checks, or that the gate holds back, is not stopped (its volumes
// are reported as skipped, which is no failure). True when every item was done.
// Each stack and each item worked on is an attempt of `steps.action` in the run's journal (one
// the gate holds back is none).
bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const StackSteps& steps);

// Runs `work` on `volume` (of the store folder `stack`) as one attempt of `action` in the run's
// journal; one that throws stays open (the journal counts it as interrupted).
Outcome journaled(const Run& run, const std::string& action, const std::string& stack, const std::string& volume,
                  const std::function<Outcome()>& work);

} // namespace ostrell::flows
