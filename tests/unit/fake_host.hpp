// Stand-ins for the hosts a run's helpers run on and for what the swarm asks of the engine:
// a FakeHost runs nothing, notes each helper it is given and answers as it was told; a
// FakeSwarmEngine gives the swarm plain values and a FakeHost for each node; FakeCleanups do
// for start-up's clean-ups what a FakeHost does for a run's helpers.
#pragma once

#include "archive/runner.hpp"
#include "engine/placement.hpp"
#include "host/cleanup.hpp"
#include "host/job_host.hpp"
#include "host/swarm.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A host that runs nothing.
class FakeHost final : public ostrell::host::NodeHost {
public:
  // One helper it was asked to run: the call, its action name ("" for an unlogged one),
  // whether it was handed the run's password (never the text) and whether it goes on after an interrupt.
  struct Call {
    ostrell::archive::HelperCall helper;
    std::string action;
    bool had_password = false;
    bool after_interrupt = false;
  };
  // How one helper ends: its exit status and outputs.
  struct Answer {
    int status = 0;
    std::string out;
    std::string err;
  };
  // What it answers: the helpers' ends in turn (status 0 and no output once they run out),
  // its refusal, and which volumes it has (one not named cannot be told).
  struct Script {
    std::deque<Answer> answers;
    std::optional<std::string> refusal;
    std::map<std::string, bool> volumes;
  };

  // A host on `node` (nothing: this run's own), noting its jobs in `ledger` when given.
  explicit FakeHost(std::optional<ostrell::engine::SwarmMember> node = {}, Script script = {},
                    ostrell::host::NodeLedger* ledger = nullptr)
      : node_(std::move(node)), script_(std::move(script)), ledger_(ledger)
  {
  }

  bool run(const ostrell::archive::HelperCall& helper, const std::string& action_name, const ostrell::archive::Tick&,
           const ostrell::archive::Execution& how) const override
  {
    const Answer answer = take(helper, action_name, how);
    if (how.on_end) {
      how.on_end();
    }
    if (how.output) {
      *how.output = answer.out;
    }
    return answer.status == 0;
  }
  const std::optional<ostrell::engine::SwarmMember>& node() const override { return node_; }
  ostrell::host::RemoteResult run_unlogged(const ostrell::archive::HelperCall& helper, const ostrell::archive::Tick&,
                                           const ostrell::archive::Execution& how) const override
  {
    const Answer answer = take(helper, "", how);
    return {{answer.status, answer.out, answer.err}, false};
  }
  std::optional<std::string> refusal() const override { return script_.refusal; }
  std::optional<bool> has_volume(const std::string& volume) const override
  {
    const auto found = script_.volumes.find(volume);
    return found == script_.volumes.end() ? std::nullopt : std::optional<bool>(found->second);
  }

  // Every helper it was asked to run, in turn.
  const std::vector<Call>& calls() const { return calls_; }

private:
  Answer take(const ostrell::archive::HelperCall& helper, const std::string& action_name,
              const ostrell::archive::Execution& how) const
  {
    calls_.push_back({helper, action_name, how.secret != nullptr, how.after_interrupt});
    if (ledger_ && node_) {
      ledger_->used(node_->id);
    }
    if (script_.answers.empty()) {
      return {};
    }
    Answer answer = script_.answers.front();
    script_.answers.pop_front();
    return answer;
  }

  std::optional<ostrell::engine::SwarmMember> node_;
  mutable Script script_;
  ostrell::host::NodeLedger* ledger_;
  mutable std::vector<Call> calls_;
};

// The engine as a swarm sees it, from plain values, with a FakeHost on every node.
class FakeSwarmEngine final : public ostrell::host::SwarmEngine {
public:
  std::vector<ostrell::engine::SwarmMember> nodes;                // the swarm's nodes
  std::map<std::string, ostrell::engine::VolumePlace> places;    // by volume; one not named is on no node
  std::set<std::string> here;                                     // the volumes this node's engine has
  std::map<std::string, FakeHost::Script> scripts;                // what the host of each node (by id) answers
  FakeHost local_host;                                            // this run's own
  mutable std::map<std::string, const FakeHost*> made;            // the hosts made, by node id
  mutable int members_asked = 0;                                  // how often the nodes were asked for
  mutable std::vector<std::string> places_asked;                  // the volumes whose place was asked

  std::vector<ostrell::engine::SwarmMember> members() const override
  {
    ++members_asked;
    return nodes;
  }
  ostrell::engine::VolumePlace place(const std::string& volume) const override
  {
    places_asked.push_back(volume);
    const auto found = places.find(volume);
    return found == places.end() ? ostrell::engine::VolumePlace{} : found->second;
  }
  bool exists_here(const std::string& volume) const override { return here.count(volume) > 0; }
  const ostrell::host::Host& local() const override { return local_host; }
  std::unique_ptr<ostrell::host::NodeHost> host_on(const ostrell::engine::SwarmMember& node,
                                                   ostrell::host::NodeLedger& ledger) const override
  {
    const auto script = scripts.find(node.id);
    auto host = std::make_unique<FakeHost>(node, script == scripts.end() ? FakeHost::Script{} : script->second, &ledger);
    made[node.id] = host.get();
    return host;
  }

  // The host made for node `id`, or null.
  const FakeHost* host(const std::string& id) const
  {
    const auto found = made.find(id);
    return found == made.end() ? nullptr : found->second;
  }
};

// Start-up's clean-ups on a swarm seen from node `self`: nothing runs.
class FakeCleanups final : public ostrell::host::CleanupHost {
public:
  // One clean-up it was asked to run: the call, its node ("" for this one) and its job's kind.
  struct Call {
    ostrell::archive::HelperCall helper;
    std::string node;
    std::string kind;
  };

  explicit FakeCleanups(std::string self) : CleanupHost(std::move(self)) {}

  std::set<std::string> volumes;                                 // this node's engine's
  std::map<std::string, FakeHost::Answer> answers; // how a helper that mounts a volume (by name) ends; else status 0
  mutable std::vector<Call> calls;                 // in turn

  bool has_volume(const std::string& volume) const override { return volumes.count(volume) > 0; }
  ostrell::host::CleanupOutcome run_here(const ostrell::archive::HelperCall& helper) const override
  {
    const FakeHost::Answer answer = take(helper, "", "");
    return {answer.status == 0, {answer.status, answer.out, answer.err}, {}};
  }
  ostrell::host::CleanupOutcome run_there(const ostrell::archive::HelperCall& helper, const std::string& node,
                                          const std::string& kind) override
  {
    const FakeHost::Answer answer = take(helper, node, kind);
    ostrell::engine::JobState state;
    state.any = state.ended = true;
    state.state = answer.status == 0 ? "complete" : "failed";
    state.exit_code = answer.status;
    state.error = answer.err;
    return {answer.status == 0, {}, state};
  }

private:
  FakeHost::Answer take(const ostrell::archive::HelperCall& helper, const std::string& node,
                        const std::string& kind) const
  {
    calls.push_back({helper, node, kind});
    for (const auto& mount : helper.mounts) {
      if (const auto found = answers.find(mount.source); found != answers.end()) {
        return found->second;
      }
    }
    return {};
  }
};

} // namespace testing_support
