#include "flows/reach.hpp"

#include "archive/store.hpp"
#include "engine/placement.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrell::flows {

namespace {

// Whether a helper can run on `member` for `volume` (a job there, for another node than this
// run's), placing the volume once it can.
std::optional<std::string> reach_on(const Run& run, const std::string& volume, const engine::SwarmMember& member,
                                    bool must_exist)
{
  if (member.id != run.id.node) {
    if (const auto why = run.swarm->job_host(member).refusal()) {
      return fmt::format("volume '{}' lives on node {}, and {}", volume, engine::display_name(member), *why);
    }
    if (must_exist && run.swarm->job_host(member).has_volume(volume) == false) {
      return fmt::format("volume '{}' is not on node {} (where the tasks that mount it ran): it was removed there, or "
                         "a job there could not open its folder",
                         volume, engine::display_name(member));
    }
  }
  run.site(volume); // placed now, before anything stops
  return std::nullopt;
}

} // namespace

std::optional<std::string> unreachable(const Run& run, const std::string& volume, bool must_exist)
{
  const host::SwarmEngine& swarm = run.swarm->engine();
  const auto members = swarm.members();
  if (const auto item = archive::split_item(volume); item.node) {
    const auto member = engine::member_of_label(members, *item.node);
    if (!member) {
      return fmt::format("the copy '{}' is of node {}, which this swarm does not have", volume, *item.node);
    }
    return reach_on(run, volume, *member, must_exist);
  }
  // One node: the volume is here or nowhere; one with driver options is read from any node.
  const auto place = members.size() <= 1 ? engine::VolumePlace{true, {}} : swarm.place(volume);
  if (place.anywhere) {
    run.site(volume); // placed now, before anything stops
    return std::nullopt;
  }
  if (place.nodes.size() == 1) {
    for (const auto& member : members) {
      if (member.id == *place.nodes.begin()) {
        return reach_on(run, volume, member, must_exist);
      }
    }
  }
  const bool here = place.nodes.empty() && swarm.exists_here(volume);
  return engine::out_of_reach(volume, place, run.id.node, members, here);
}

std::vector<std::string> volume_items(const Run& run, const std::string& volume)
{
  const auto members = run.swarm->engine().members();
  if (members.size() <= 1) {
    return {volume};
  }
  const auto place = run.swarm->engine().place(volume);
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
