#include "flows/reach.hpp"

#include "engine/operations.hpp"
#include "engine/placement.hpp"

namespace ostrell::flows {

std::optional<std::string> unreachable(const Run& run, const std::string& volume)
{
  const auto members = engine::swarm_members(run.docker_client);
  if (members.size() <= 1) {
    return std::nullopt; // one node: the volume is here or nowhere
  }
  const auto place = engine::locate_volume(run.docker_client, volume);
  const bool here = !place.anywhere && place.nodes.empty() && engine::volume_exists(run.docker_client, volume);
  return engine::out_of_reach(volume, place, run.id.node, members, here);
}

} // namespace ostrell::flows
