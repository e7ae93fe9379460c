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

// Whether the manager sees node `id` as ready now (false for a node that is down, unknown or
// gone); throws Error when the engine fails.
bool node_ready(const Connection& connection, const std::string& id);

// A node as people read it: its host name, or the first 12 characters of its id when it has none.
std::string display_name(const SwarmMember& node);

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

// A named local volume that a task of the swarm mounts, with the node the task ran on.
struct NodeVolume {
  std::string volume;
  std::string node;     // the node's id
  std::string hostname; // its host name (the id's first 12 characters when the swarm does not name it)
  bool operator==(const NodeVolume&) const = default;
};

// Every named local volume (no driver options) that the tasks of the services (GET /services,
// helper jobs left out), running or in their history (GET /tasks), mount, once per node they
// ran on, named by the nodes of GET /nodes; sorted by volume, then host name: pure.
std::vector<NodeVolume> volumes_on_nodes(const Json& services, const Json& tasks, const Json& nodes);

// volumes_on_nodes() of the engine's present services, their tasks and the swarm's nodes.
std::vector<NodeVolume> list_node_volumes(const Connection& connection);

// The members that `name` names: the one whose id it is, else those of that host name, else
// those whose id begins with it (none for an empty name).
std::vector<SwarmMember> members_named(const std::vector<SwarmMember>& members, const std::string& name);

// What a volume restore does about the node of `volume`.
struct RestoreNode {
  bool ask = false;                   // it is on no node and none was named: the node must be chosen
  std::optional<std::string> place;   // it is on no node: the named node, where it is made
  std::optional<std::string> refusal; // the named node is not where it is
};

// Where a restore of `volume` in `place` goes when node `named` (an id) is asked for or not,
// on a swarm of `members` seen from node `self` (`exists_here`: this node's engine has it). A
// swarm of one node and a volume with driver options take any node; a volume on no node is made
// on the named one, or asks for one; any other only takes a node where it is.
RestoreNode restore_node(const std::string& volume, const VolumePlace& place, const std::string& self,
                         const std::vector<SwarmMember>& members, bool exists_here,
                         const std::optional<std::string>& named);

} // namespace ostrell::engine
