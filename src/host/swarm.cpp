#include "host/swarm.hpp"

#include "archive/store.hpp"
#include "engine/volumes.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

namespace ostrell::host {

namespace {

// The site of `item` on node `home` (an id) of `members`, seen from node `self`; throws Error
// when the swarm has no such node.
Site site_on(const std::vector<engine::SwarmMember>& members, const std::string& home, const std::string& self,
             const std::string& item)
{
  const auto member =
      std::find_if(members.begin(), members.end(), [&home](const engine::SwarmMember& m) { return m.id == home; });
  if (member == members.end()) {
    throw Error(fmt::format("volume '{}' lives on node {}, which is no longer in the swarm", item, home.substr(0, 12)));
  }
  Site site;
  site.home = home;
  if (home != self) {
    site.node = *member;
  }
  site.where = engine::node_label(members, *member);
  return site;
}

// This run's engine, and jobs on the other nodes.
class RunEngine final : public SwarmEngine {
public:
  RunEngine(host::Helper local, JobContext context) : local_(std::move(local)), context_(std::move(context)) {}
  std::vector<engine::SwarmMember> members() const override { return engine::swarm_members(context_.connection); }
  engine::VolumePlace place(const std::string& volume) const override { return engine::locate_volume(context_.connection, volume); }
  bool exists_here(const std::string& volume) const override { return engine::volume_exists(context_.connection, volume); }
  const Host& local() const override { return local_; }
  std::unique_ptr<NodeHost> host_on(const engine::SwarmMember& node, NodeLedger& ledger) const override
  {
    return std::make_unique<JobHost>(context_, ledger, node);
  }

private:
  LocalHost local_;
  JobContext context_;
};

} // namespace

Swarm::Swarm(host::Helper local, JobContext context)
    : Swarm(std::make_unique<RunEngine>(std::move(local), context), context.run.node)
{
}

Site Swarm::locate(const std::string& volume) const
{
  Site placement;
  if (!archive::valid_item_name(volume)) {
    return placement; // several volumes in one helper (the staging copy): this node's
  }
  const auto members = engine_->members();
  if (const auto item = archive::split_item(volume); item.node) {
    // One copy of several, on the node its name says. Its services are not placed: a global
    // service runs on every node, and one that moved may come back on any node that keeps a
    // copy.
    const auto member = engine::member_of_label(members, *item.node);
    if (!member) {
      throw Error(fmt::format("the copy '{}' is of a node {} that the swarm does not have", volume, *item.node));
    }
    if (member->id != self_) {
      placement.node = *member;
    }
    placement.where = engine::node_label(members, *member);
  } else if (members.size() > 1) {
    const auto place = engine_->place(volume);
    if (!place.anywhere && place.nodes.size() > 1) {
      throw Error(fmt::format("volume '{}' has copies on several nodes", volume));
    }
    if (!place.anywhere) {
      return site_on(members, place.nodes.empty() ? self_ : *place.nodes.begin(), self_, volume);
    }
    placement.where = "any node";
  }
  return placement;
}

const Site& Swarm::site(const std::string& item) const
{
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = sites_.find(item); found != sites_.end()) {
      return found->second;
    }
  }
  // Asked without the lock: the engine's answer may take a while, and a second look-up of
  // the same item meanwhile only asks it again.
  Site site = locate(item);
  site.helper_host = site.node ? static_cast<const Host*>(&job_host(*site.node)) : &engine_->local();
  const std::lock_guard lock(mutex_);
  return sites_.try_emplace(item, std::move(site)).first->second;
}

void Swarm::place(const std::string& item, const std::string& node) const
{
  Site site = site_on(engine_->members(), node, self_, item);
  site.helper_host = site.node ? static_cast<const Host*>(&job_host(*site.node)) : &engine_->local();
  const std::lock_guard lock(mutex_);
  sites_.insert_or_assign(item, std::move(site));
}

bool Swarm::present(const std::string& item) const
{
  if (const Site& where = site(item); where.node) {
    return job_host(*where.node).has_volume(item).value_or(true);
  }
  return engine_->exists_here(archive::volume_of(item));
}

const Host& Swarm::host_of(const engine::SwarmMember& node) const
{
  return node.id == self_ ? engine_->local() : job_host(node);
}

const NodeHost& Swarm::job_host(const engine::SwarmMember& node) const
{
  const std::lock_guard lock(mutex_);
  auto& host = jobs_[node.id];
  if (!host) {
    host = engine_->host_on(node, ledger_);
  }
  return *host;
}

void Swarm::sweep_job_containers(const archive::HelperCall& sweep) const
{
  const std::set<std::string> nodes = ledger_.used_nodes();
  if (nodes.empty()) {
    return;
  }
  for (const auto& member : engine_->members()) {
    if (!nodes.count(member.id)) {
      continue;
    }
    if (!member.ready) {
      spdlog::warn("The containers of this run's helper jobs on node {} stay there: the node is down.",
                   engine::display_name(member));
      continue;
    }
    const auto ended = job_host(member).run_unlogged(sweep, {}, archive::Execution{});
    if (ended.result.status != 0) {
      spdlog::warn("The containers of helper jobs on node {} could not be removed: {}", engine::display_name(member),
                   printable_lines(archive::output_tail(ended.result.err)));
    } else {
      spdlog::debug("Helper job containers on node {}: {}", engine::display_name(member), printable(ended.result.out));
    }
  }
}

} // namespace ostrell::host
