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

// The member of `members` whose id is `node`; throws Error naming `volume` when there is none.
engine::SwarmMember member_of(const std::vector<engine::SwarmMember>& members, const std::string& node,
                              const std::string& volume)
{
  const auto member =
      std::find_if(members.begin(), members.end(), [&node](const engine::SwarmMember& m) { return m.id == node; });
  if (member == members.end()) {
    throw Error(fmt::format("volume '{}' lives on node {}, which is no longer in the swarm", volume, node.substr(0, 12)));
  }
  return *member;
}

} // namespace

Site Swarm::locate(const std::string& volume) const
{
  Site placement;
  if (!archive::valid_item_name(volume)) {
    return placement; // several volumes in one helper (the staging copy): this node's
  }
  const auto members = engine::swarm_members(context_.connection);
  if (const auto item = archive::split_item(volume); item.node) {
    // One copy of several, on the node its name says. Its services are not placed: a global
    // service runs on every node, and one that moved may come back on any node that keeps a
    // copy.
    const auto member = engine::member_of_label(members, *item.node);
    if (!member) {
      throw Error(fmt::format("the copy '{}' is of a node {} that the swarm does not have", volume, *item.node));
    }
    if (member->id != context_.run.node) {
      placement.node = *member;
    }
    placement.where = engine::node_label(members, *member);
  } else if (members.size() > 1) {
    const auto place = engine::locate_volume(context_.connection, volume);
    if (!place.anywhere && place.nodes.size() > 1) {
      throw Error(fmt::format("volume '{}' has copies on several nodes", volume));
    }
    if (!place.anywhere) {
      placement.home = place.nodes.empty() ? context_.run.node : *place.nodes.begin();
    }
    if (placement.home && *placement.home != context_.run.node) {
      placement.node = member_of(members, *placement.home, volume);
    }
    placement.where = "any node";
    for (const auto& member : members) {
      if (placement.home && member.id == *placement.home) {
        placement.where = engine::node_label(members, member);
      }
    }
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
  site.helper_host = site.node ? static_cast<const Host*>(&job_host(*site.node)) : &local_;
  const std::lock_guard lock(mutex_);
  return sites_.try_emplace(item, std::move(site)).first->second;
}

void Swarm::place(const std::string& item, const std::string& node) const
{
  const auto members = engine::swarm_members(context_.connection);
  const auto member = member_of(members, node, item);
  Site site;
  site.home = node;
  if (node != context_.run.node) {
    site.node = member;
  }
  site.where = engine::node_label(members, member);
  site.helper_host = site.node ? static_cast<const Host*>(&job_host(*site.node)) : &local_;
  const std::lock_guard lock(mutex_);
  sites_.insert_or_assign(item, std::move(site));
}

bool Swarm::present(const std::string& item) const
{
  if (const Site& where = site(item); where.node) {
    return job_host(*where.node).has_volume(item).value_or(true);
  }
  return engine::volume_exists(context_.connection, archive::volume_of(item));
}

const Host& Swarm::host_of(const engine::SwarmMember& node) const
{
  return node.id == context_.run.node ? static_cast<const Host&>(local_) : job_host(node);
}

const JobHost& Swarm::job_host(const engine::SwarmMember& node) const
{
  const std::lock_guard lock(mutex_);
  auto& host = jobs_[node.id];
  if (!host) {
    host = std::make_unique<JobHost>(context_, ledger_, node);
  }
  return *host;
}

void Swarm::sweep_job_containers(const archive::HelperCall& sweep) const
{
  const std::set<std::string> nodes = ledger_.used_nodes();
  if (nodes.empty()) {
    return;
  }
  for (const auto& member : engine::swarm_members(context_.connection)) {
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
                   printable(archive::output_tail(ended.result.err)));
    } else {
      spdlog::debug("Helper job containers on node {}: {}", engine::display_name(member), printable(ended.result.out));
    }
  }
}

} // namespace ostrell::host
