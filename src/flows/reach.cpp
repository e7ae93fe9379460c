#include "flows/reach.hpp"

#include "archive/store.hpp"
#include "engine/placement.hpp"
#include "engine/volumes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrell::flows {

namespace {

// Whether a job can run on `member` for `volume`, placing the volume once it can.
std::optional<std::string> reach_through_job(const Run& run, const std::string& volume,
                                             const engine::SwarmMember& member, bool must_exist)
{
  if (const auto why = run.swarm->job_host(member).refusal()) {
    return fmt::format("volume '{}' lives on node {}, and {}", volume, engine::display_name(member), *why);
  }
  if (must_exist && run.swarm->job_host(member).has_volume(volume) == false) {
    return fmt::format("volume '{}' is not on node {} (where the tasks that mount it ran): it was removed there, or "
                       "a job there could not open its folder",
                       volume, engine::display_name(member));
  }
  run.site(volume); // placed now, before anything stops
  return std::nullopt;
}

} // namespace

std::optional<std::string> unreachable(const Run& run, const std::string& volume, bool must_exist)
{
  const auto members = engine::swarm_members(run.docker_client);
  if (const auto item = archive::split_item(volume); item.node) {
    const auto member = engine::member_of_label(members, *item.node);
    if (!member) {
      return fmt::format("the copy '{}' is of node {}, which this swarm does not have", volume, *item.node);
    }
    if (member->id == run.id.node) {
      run.site(volume);
      return std::nullopt;
    }
    return reach_through_job(run, volume, *member, must_exist);
  }
  if (members.size() <= 1) {
    run.site(volume); // placed now, before anything stops
    return std::nullopt; // one node: the volume is here or nowhere
  }
  const auto place = engine::locate_volume(run.docker_client, volume);
  if (place.anywhere || (place.nodes.size() == 1 && *place.nodes.begin() == run.id.node)) {
    run.site(volume); // placed now, before anything stops
    return std::nullopt;
  }
  if (place.nodes.size() == 1) {
    for (const auto& member : members) {
      if (member.id == *place.nodes.begin()) {
        return reach_through_job(run, volume, member, must_exist);
      }
    }
  }
  const bool here = place.nodes.empty() && engine::volume_exists(run.docker_client, volume);
  return engine::out_of_reach(volume, place, run.id.node, members, here);
}

std::vector<std::string> volume_items(const Run& run, const std::string& volume)
{
  const auto members = engine::swarm_members(run.docker_client);
  if (members.size() <= 1) {
    return {volume};
  }
  const auto place = engine::locate_volume(run.docker_client, volume);
  if (place.anywhere || place.nodes.size() <= 1) {
    return {volume};
  }
  std::vector<std::string> items;
  for (const auto& node : place.nodes) {
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&node](const engine::SwarmMember& m) { return m.id == node; });
    // A node that left the swarm keeps its copy out of reach; unreachable() names it.
    items.push_back(archive::copy_name(volume, found == members.end() ? node.substr(0, 12)
                                                                       : engine::node_label(members, *found)));
  }
  std::sort(items.begin(), items.end());
  return items;
}

} // namespace ostrell::flows
