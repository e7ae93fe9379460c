// Where a volume's data lives in the swarm. A local volume lives on the node that runs the
// task mounting it (the manager cannot see another node's volumes); one declared with driver
// options is read the same from any node.
#pragma once

#include "engine/connection.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::engine {

// One node of the swarm, as the manager lists it.
struct SwarmMember {
  std::string id;
  std::string hostname;
  bool ready = false;   // Status.State "ready"
  bool active = false;  // Spec.Availability "active"
  bool manager = false; // Spec.Role "manager"
};

// The swarm's nodes from a GET /nodes answer, in its order.
std::vector<SwarmMember> parse_members(const Json& nodes);

// The swarm's nodes; throws Error when the engine fails.
std::vector<SwarmMember> swarm_members(const Connection& connection);

// How a node is named in the store (a copy's "{volume}@{node}"): its host name, or the first
// 12 characters of its id when its host name is empty or another node's too.
std::string node_label(const std::vector<SwarmMember>& members, const SwarmMember& node);

// The node that `label` names (a host name only one node has, or an id or its first 12
// characters), or nothing.
std::optional<SwarmMember> member_of_label(const std::vector<SwarmMember>& members, const std::string& label);

// Where one volume lives.
struct VolumePlace {
  bool anywhere = false;       // a mount declares driver options: its data is not on a node
  std::set<std::string> nodes; // the nodes its services' tasks ran on (now or in their history)
};

// Where `volume` lives, from the service records (GET /services) and their tasks (GET /tasks)
// of the services that mount it: pure.
VolumePlace place_of(const std::string& volume, const Json& services, const Json& tasks);

// place_of() with the engine's present services that mount `volume` and their tasks.
VolumePlace locate_volume(const Connection& connection, const std::string& volume);

// The services, other than `excluded` (names), with a task that runs or is to run on `node`
// and mounts `volume`, from the service records and the tasks: pure.
std::vector<std::string> tasks_using(const std::string& volume, const std::string& node, const Json& services,
                                     const Json& tasks, const std::vector<std::string>& excluded);

// tasks_using() with the engine's services and the tasks on `node`.
std::vector<std::string> services_using_on(const Connection& connection, const std::string& volume,
                                           const std::string& node, const std::vector<std::string>& excluded);

// Why a helper on node `self` (the manager this run talks to) cannot reach `volume` in
// `place` by itself, or nothing when it can. On a swarm of one node nothing is ever out of
// reach (the volume is here or nowhere); on a larger one a local volume must be held by `self`
// alone, or by no task at all and present on this engine (`exists_here`). A volume of one
// other node is out of reach here (a job there reaches it); copies on several nodes are (each
// copy is reached as an item of its own, see archive::copy_name).
std::optional<std::string> out_of_reach(const std::string& volume, const VolumePlace& place, const std::string& self,
                                        const std::vector<SwarmMember>& members, bool exists_here);

} // namespace ostrell::engine
