#include "flows/reach.hpp"

#include "engine/operations.hpp"
#include "engine/placement.hpp"
#include "flows/remote_helper.hpp"

#include <fmt/format.h>

namespace ostrell::flows {

std::optional<std::string> unreachable(const Run& run, const std::string& volume)
{
  const auto members = engine::swarm_members(run.docker_client);
  if (members.size() <= 1) {
    volume_home(run, volume); // placed now, before anything stops
    return std::nullopt; // one node: the volume is here or nowhere
  }
  const auto place = engine::locate_volume(run.docker_client, volume);
  if (place.anywhere || (place.nodes.size() == 1 && *place.nodes.begin() == run.id.node)) {
    volume_home(run, volume); // placed now, before anything stops
    return std::nullopt;
  }
  if (place.nodes.size() == 1) {
    for (const auto& member : members) {
      if (member.id == *place.nodes.begin()) {
        const auto why = job_refusal(run, member);
        if (!why) {
          volume_home(run, volume); // placed now, before anything stops
        }
        return why ? std::optional(fmt::format("volume '{}' lives on node {}, and {}", volume,
                                               member.hostname.empty() ? member.id.substr(0, 12) : member.hostname,
                                               *why))
                   : std::nullopt;
      }
    }
  }
  const bool here = place.nodes.empty() && engine::volume_exists(run.docker_client, volume);
  return engine::out_of_reach(volume, place, run.id.node, members, here);
}

} // namespace ostrell::flows
