// Where a volume's data lives in the swarm: a local one on the node running the task that mounts it (the manager cannot
// see another node's volumes); one declared with driver options is read the same from any node.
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

// Whether the manager sees node `id` as ready now (not when down, unknown or gone); throws Error when the engine fails.
bool node_ready(const Connection& connection, const std::string& id);

// A node as people read it: its host name, or the first 12 characters of its id when it has none.
std::string display_name(const SwarmMember& node);

// How a node is named in the store (a copy's "{volume}@{node}"): its host name, or its id's first 12 characters when
// that is empty or another node's too.
std::string node_label(const std::vector<SwarmMember>& members, const SwarmMember& node);

// The node that `label` names (a host name only one node has, an id or its first 12 characters), or nothing.
std::optional<SwarmMember> member_of_label(const std::vector<SwarmMember>& members, const std::string& label);

// Where one volume lives.
struct VolumePlace {
  bool anywhere = false;       // a mount declares driver options: its data is not on a node
  std::set<std::string> nodes; // the nodes its services' tasks ran on (now or in their history)
};

// Where `volume` lives, from the GET /services and GET /tasks answers of the services that mount it: pure.
VolumePlace place_of(const std::string& volume, const Json& services, const Json& tasks);

// place_of() with the engine's present services that mount `volume` and their tasks.
VolumePlace locate_volume(const Connection& connection, const std::string& volume);

// The services but `excluded` (names) with a task that runs or is to run on `node` and mounts `volume`: pure.
std::vector<std::string> tasks_using(const std::string& volume, const std::string& node, const Json& services,
                                     const Json& tasks, const std::vector<std::string>& excluded);

// tasks_using() with the engine's services and the tasks on `node`.
std::vector<std::string> services_using_on(const Connection& connection, const std::string& volume,
                                           const std::string& node, const std::vector<std::string>& excluded);

// Why a helper on `self` (this run's manager) cannot reach `volume` in `place` by itself, or nothing when it can: on a
// swarm of one node, with driver options, or when held by `self` alone or by no task and `exists_here`.
std::optional<std::string> out_of_reach(const std::string& volume, const VolumePlace& place, const std::string& self,
                                        const std::vector<SwarmMember>& members, bool exists_here);

// A named local volume that a task of the swarm mounts, with the node the task ran on.
struct NodeVolume {
  std::string volume;
  std::string node;     // the node's id
  std::string hostname; // its host name (the id's first 12 characters when the swarm does not name it)
  bool operator==(const NodeVolume&) const = default;
};

// Every named local volume (no driver options) that the services' tasks, running or past, mount (helper jobs left out),
// once per node they ran on, named by GET /nodes; sorted by volume, then host name: pure.
std::vector<NodeVolume> volumes_on_nodes(const Json& services, const Json& tasks, const Json& nodes);

// volumes_on_nodes() of the engine's present services, their tasks and the swarm's nodes.
std::vector<NodeVolume> list_node_volumes(const Connection& connection);

// The member whose id `name` is, else those of that host name, else those whose id begins with it (none for "").
std::vector<SwarmMember> members_named(const std::vector<SwarmMember>& members, const std::string& name);

// What a volume restore does about the node of `volume`.
struct RestoreNode {
  bool ask = false;                   // it is on no node and none was named: the node must be chosen
  std::optional<std::string> place;   // it is on no node: the named node, where it is made
  std::optional<std::string> refusal; // the named node is not where it is
};

// Where a restore of `volume` in `place` goes, node `named` (an id) asked for or not, seen from `self`: any node on a
// swarm of one or with driver options; one on no node is made on the named node or asks; any other only where it is.
RestoreNode restore_node(const std::string& volume, const VolumePlace& place, const std::string& self,
                         const std::vector<SwarmMember>& members, bool exists_here,
                         const std::optional<std::string>& named);

} // namespace ostrell::engine
