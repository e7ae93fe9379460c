// Where a helper runs: on this run's own engine (`docker run`), or as a swarm job pinned to another node; the
// flows ask an item's site for its host and never learn which kind it is.
#pragma once

#include "host/helper.hpp"
#include "archive/runner.hpp"
#include "engine/placement.hpp"

#include <optional>
#include <string>

namespace ostrell::host {

// A place that runs helpers.
class Host {
public:
  virtual ~Host() = default;
  // Runs `helper` to its end as run_command() does (logged masked, `how.input` in, `how.output` out, `tick` each
  // second, an interrupt passed on unless `how.after_interrupt`); true for exit status 0.
  virtual bool run(const archive::HelperCall& helper, const std::string& action_name, const archive::Tick& tick,
                   const archive::Execution& how) const = 0;
  // The node it runs on: nothing for this run's own node.
  virtual const std::optional<engine::SwarmMember>& node() const = 0;
};

// The run's own engine: `docker run` with the helper's engine options and the run's label.
class LocalHost final : public Host {
public:
  explicit LocalHost(host::Helper helper) : helper_(std::move(helper)) {}
  bool run(const archive::HelperCall& helper, const std::string& action_name, const archive::Tick& tick,
           const archive::Execution& how) const override
  {
    return helper_.run(helper, action_name, tick, how);
  }
  const std::optional<engine::SwarmMember>& node() const override { return none_; }

private:
  host::Helper helper_;
  std::optional<engine::SwarmMember> none_;
};

} // namespace ostrell::host
