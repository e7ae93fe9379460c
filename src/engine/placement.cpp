/*
 * Works out which swarm nodes hold a volume's data by joining three engine listings: services tell
 * who mounts it, tasks tell which nodes those services ran on, and nodes give the names to show.
 * The functions that take a connection fetch the listings and hand them to ones that work on the
 * JSON alone. The VolumePlace that locate_volume returns is what out_of_reach and restore_node
 * expect, to decide whether a helper on this node can get at the data and where a restore may go.
 * Node ids are used for comparing; host names serve for messages, labels and lookups by name.
 */
#include "engine/placement.hpp"

#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace ostrell::engine {

namespace {

// Lets lookups be chained without checks: a missing key or a parent that is no object gives an
// empty object, so the next member() or value() falls back to its default.
Json member(const Json& object, const char* key)
{
  return object.is_object() ? object.value(key, Json::object()) : Json::object();
}

// Whether a volume mount declares another driver than "local", or driver options.
bool declares_driver(const Json& mount)
{
  const Json driver = member(member(mount, "VolumeOptions"), "DriverConfig");
  const std::string name = driver.value("Name", "");
  const Json options = driver.value("Options", Json::object());
  // The "local" driver with options counts as declared, since its options can point to storage off
  // the node: {"Name":"local","Options":{"type":"nfs"}} gives true, {"Name":"local"} alone gives
  // false.
  return (!name.empty() && name != "local") || (options.is_object() && !options.empty());
}

// Whether a ContainerSpec's Mounts mount `volume`; `anywhere` is set when one declares driver
// options.
bool mounts_volume(const Json& mounts, const std::string& volume, bool& anywhere)
{
  bool found = false;
  if (!mounts.is_array()) {
    return false;
  }
  for (const auto& mount : mounts) {
    if (!mount.is_object() || mount.value("Type", "") != "volume" || mount.value("Source", "") != volume) {
      continue;
    }
    found = true;
    // The flag is only ever raised, so a caller can pass the same one for many services. The loop
    // does not stop at the first match, because a later mount of the same volume may be the one
    // with options.
    anywhere = anywhere || declares_driver(mount);
  }
  return found;
}

// A node's host name, or the first 12 characters of its id when it has none or is not listed.
std::string name_of(const std::vector<SwarmMember>& members, const std::string& id)
{
  const auto found = std::find_if(members.begin(), members.end(), [&id](const SwarmMember& m) { return m.id == id; });
  return found == members.end() ? id.substr(0, 12) : display_name(*found);
}

bool is_helper_job(const Json& service)
{
  // The label's presence decides; its value, which tells the run, does not matter here.
  return member(member(service, "Spec"), "Labels").contains(HELPER_RUN_LABEL);
}

} // namespace

std::vector<SwarmMember> parse_members(const Json& nodes)
{
  std::vector<SwarmMember> members;
  if (!nodes.is_array()) {
    return members;
  }
  for (const auto& node : nodes) {
    SwarmMember one;
    // Missing fields fall back to empty strings, so a node without a Status or Spec counts as
    // neither ready, active nor manager.
    one.id = node.value("ID", "");
    one.hostname = member(node, "Description").value("Hostname", "");
    one.ready = member(node, "Status").value("State", "") == "ready";
    one.active = member(node, "Spec").value("Availability", "") == "active";
    one.manager = member(node, "Spec").value("Role", "") == "manager";
    members.push_back(std::move(one));
  }
  return members;
}

std::vector<SwarmMember> swarm_members(const Connection& connection)
{
  return parse_members(request(connection, "GET", "/nodes"));
}

bool node_ready(const Connection& connection, const std::string& id)
{
  try {
    // The answer for one node is wrapped in an array so that parse_members reads it by the same
    // rules as the full list.
    const auto members = parse_members(Json::array({request(connection, "GET", "/nodes/" + id)}));
    return !members.empty() && members.front().ready;
  } catch (const NotFound&) {
    return false;
  }
}

std::string display_name(const SwarmMember& node)
{
  return node.hostname.empty() ? node.id.substr(0, 12) : node.hostname;
}

std::string node_label(const std::vector<SwarmMember>& members, const SwarmMember& node)
{
  // The count includes `node` itself when it is listed, hence the test for more than 1. With two
  // nodes named "db", both get their short ids as labels, so a label does not depend on which of
  // them is asked about.
  const auto same = std::count_if(members.begin(), members.end(),
                                  [&node](const SwarmMember& m) { return m.hostname == node.hostname; });
  return node.hostname.empty() || same > 1 ? node.id.substr(0, 12) : node.hostname;
}

std::optional<SwarmMember> member_of_label(const std::vector<SwarmMember>& members, const std::string& label)
{
  if (label.empty()) {
    return std::nullopt;
  }
  for (const auto& m : members) {
    // A host name shared by two nodes matches neither, because node_label gives each its short id:
    // "db" then finds nothing instead of an arbitrary one of the two.
    if (node_label(members, m) == label || m.id == label) {
      return m;
    }
  }
  return std::nullopt;
}

VolumePlace place_of(const std::string& volume, const Json& services, const Json& tasks)
{
  VolumePlace place;
  std::set<std::string> users; // service ids
  if (services.is_array()) {
    for (const auto& service : services) {
      const Json definition = member(member(service, "Spec"), "TaskTemplate");
      // place.anywhere gathers over the services: one mount with driver options is enough to set
      // it for the volume.
      if (mounts_volume(member(definition, "ContainerSpec").value("Mounts", Json::array()), volume, place.anywhere)) {
        users.insert(service.value("ID", ""));
      }
    }
  }
  if (!tasks.is_array()) {
    return place;
  }
  // Every node a task of theirs ran on may hold a copy: the ones running now, and those in the
  // task history (a service that moved left its copy behind; one at 0 has only its history).
  for (const auto& task : tasks) {
    const std::string node = task.value("NodeID", "");
    if (users.count(task.value("ServiceID", "")) > 0 && !node.empty()) {
      place.nodes.insert(node);
    }
  }
  return place;
}

std::vector<std::string> tasks_using(const std::string& volume, const std::string& node, const Json& services,
                                     const Json& tasks, const std::vector<std::string>& excluded)
{
  // Tasks carry just the ServiceID, so the names are kept by id for the join below.
  std::map<std::string, std::string> users; // id to name
  if (services.is_array()) {
    for (const auto& service : services) {
      const Json definition = member(service, "Spec");
      const std::string name = definition.value("Name", "");
      // Required by mounts_volume but not used: a task using the volume counts whatever its
      // driver.
      bool anywhere = false;
      if (!is_helper_job(service) &&
          std::find(excluded.begin(), excluded.end(), name) == excluded.end() &&
          mounts_volume(member(member(definition, "TaskTemplate"), "ContainerSpec").value("Mounts", Json::array()),
                        volume, anywhere)) {
        users[service.value("ID", "")] = name;
      }
    }
  }
  // A set, so three replicas of "web" on the node give "web" once, and the names come out sorted.
  std::set<std::string> names;
  if (tasks.is_array()) {
    for (const auto& task : tasks) {
      const auto user = users.find(task.value("ServiceID", ""));
      // The desired state is tested, not the current one, so a task that is still being prepared
      // counts as a user, while one being shut down does not.
      if (user != users.end() && task.value("NodeID", "") == node && task.value("DesiredState", "") == "running") {
        names.insert(user->second);
      }
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> services_using_on(const Connection& connection, const std::string& volume,
                                           const std::string& node, const std::vector<std::string>& excluded)
{
  // Narrows the listing at the engine; tasks_using checks node and state again, since it must also
  // hold for unfiltered tasks.
  const Json filters = {{"node", {node}}, {"desired-state", {"running"}}};
  return tasks_using(volume, node, request(connection, "GET", "/services"),
                     request(connection, "GET", "/tasks?filters=" + http::url_encode(filters.dump())), excluded);
}

VolumePlace locate_volume(const Connection& connection, const std::string& volume)
{
  const Json services = request(connection, "GET", "/services");
  Json filters = {{"service", Json::array()}};
  bool any = false;
  for (const auto& service : services) {
    if (is_helper_job(service)) {
      continue; // a helper job, not a user of the volume
    }
    bool anywhere = false;
    const Json definition = member(member(service, "Spec"), "TaskTemplate");
    if (mounts_volume(member(definition, "ContainerSpec").value("Mounts", Json::array()), volume, anywhere)) {
      filters["service"].push_back(service.value("ID", ""));
      any = true;
    }
  }
  // With no service mounting it there are no tasks to ask for: the result has no nodes and
  // `anywhere` false, and the caller must find out by itself whether the volume exists here.
  if (!any) {
    return {};
  }
  const Json tasks = request(connection, "GET", "/tasks?filters=" + http::url_encode(filters.dump()));
  // `services` still includes the helper jobs, but `tasks` holds only those of the services picked
  // above, so a node where just a helper ran is not taken for a holder.
  return place_of(volume, services, tasks);
}

std::optional<std::string> out_of_reach(const std::string& volume, const VolumePlace& place, const std::string& self,
                                        const std::vector<SwarmMember>& members, bool exists_here)
{
  if (members.size() <= 1 || place.anywhere) {
    return std::nullopt;
  }
  // The engine:: prefix is needed: inside the lambda a plain name_of would mean this variable, not
  // the function.
  const auto name_of = [&members](const std::string& id) { return engine::name_of(members, id); };
  std::vector<std::string> elsewhere;
  for (const auto& node : place.nodes) {
    if (node != self) {
      elsewhere.push_back(name_of(node));
    }
  }
  // No task tells where the volume is, so its presence on this node decides.
  if (place.nodes.empty()) {
    if (exists_here) {
      return std::nullopt;
    }
    return fmt::format("volume '{}' is on none of this swarm's nodes that ostrell can tell (no task mounts it and "
                       "this node, {}, has no such volume)",
                       volume, name_of(self));
  }
  // The set is not empty here, so `self` is the one holder. With holders {A, B} seen from A,
  // `elsewhere` is {B} and the call goes on to a refusal, although A has a copy too.
  if (elsewhere.empty()) {
    return std::nullopt;
  }
  std::string nodes;
  for (const auto& node : place.nodes) {
    nodes += (nodes.empty() ? "" : ", ") + name_of(node);
  }
  if (place.nodes.size() > 1) {
    // A global service, or one that moved: each node kept its own copy, and one archive
    // (from before its copies were kept one by one) belongs to which of them cannot be told.
    return fmt::format("volume '{}' has a copy on each of the nodes {} (where the tasks that mount it ran), and an "
                       "archive of one copy cannot say which copy it is for (a backup now keeps each copy apart)",
                       volume, nodes);
  }
  return fmt::format("volume '{}' lives on node {} (where the tasks that mount it run), which this node ({}) cannot "
                     "reach",
                     volume, nodes, name_of(self));
}

std::vector<NodeVolume> volumes_on_nodes(const Json& services, const Json& tasks, const Json& nodes)
{
  // Tasks of removed services and of helper jobs are dropped by not being in this set.
  std::set<std::string> present; // service ids
  if (services.is_array()) {
    for (const auto& service : services) {
      if (!is_helper_job(service)) {
        present.insert(service.value("ID", ""));
      }
    }
  }
  const auto members = parse_members(nodes);
  std::vector<NodeVolume> found;
  std::set<std::pair<std::string, std::string>> seen; // volume, node
  if (!tasks.is_array()) {
    return found;
  }
  for (const auto& task : tasks) {
    const std::string node = task.value("NodeID", "");
    if (node.empty() || present.count(task.value("ServiceID", "")) == 0) {
      continue; // not given a node yet, or a helper job's
    }
    // The task's own mounts: the service may mount other volumes since.
    const Json mounts = member(member(task, "Spec"), "ContainerSpec").value("Mounts", Json::array());
    if (!mounts.is_array()) {
      continue;
    }
    for (const auto& mount : mounts) {
      if (!mount.is_object() || mount.value("Type", "") != "volume" || declares_driver(mount)) {
        continue;
      }
      const std::string volume = mount.value("Source", "");
      // An empty Source is an anonymous volume, which has no name to list. emplace reports false
      // for a pair already seen, so several tasks of a service on one node give one entry.
      if (!volume.empty() && seen.emplace(volume, node).second) {
        found.push_back({volume, node, name_of(members, node)});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const NodeVolume& a, const NodeVolume& b) {
    // The node id breaks ties between nodes that share a host name, which keeps the order the same
    // whatever order the tasks came in.
    return std::tie(a.volume, a.hostname, a.node) < std::tie(b.volume, b.hostname, b.node);
  });
  return found;
}

std::vector<NodeVolume> list_node_volumes(const Connection& connection)
{
  // Three separate reads, not one snapshot: a service created after the first has its tasks left
  // out, as its id is not among the services.
  const Json services = request(connection, "GET", "/services");
  const Json tasks = request(connection, "GET", "/tasks");
  return volumes_on_nodes(services, tasks, request(connection, "GET", "/nodes"));
}

std::vector<SwarmMember> members_named(const std::vector<SwarmMember>& members, const std::string& name)
{
  std::vector<SwarmMember> named;
  // Every id begins with "", so without this an empty name could select the whole swarm.
  if (name.empty()) {
    return named;
  }
  for (const auto& m : members) {
    if (m.id == name) {
      // An exact id wins at once, even if another node has that text as its host name.
      return {m};
    }
  }
  std::copy_if(members.begin(), members.end(), std::back_inserter(named),
               [&name](const SwarmMember& m) { return m.hostname == name; });
  // Id prefixes are tried only when no host name fits. Either search may return several nodes, so
  // the caller has to handle an ambiguous name.
  if (named.empty()) {
    std::copy_if(members.begin(), members.end(), std::back_inserter(named),
                 [&name](const SwarmMember& m) { return m.id.starts_with(name); });
  }
  return named;
}

RestoreNode restore_node(const std::string& volume, const VolumePlace& place, const std::string& self,
                         const std::vector<SwarmMember>& members, bool exists_here,
                         const std::optional<std::string>& named)
{
  // Left as it is, the answer means no objection: nothing to ask, no node to create the volume on
  // and no refusal.
  RestoreNode answer;
  if (members.size() <= 1 || place.anywhere) {
    return answer;
  }
  // The volume is nowhere to be found, so it has to be made: a named node becomes the place,
  // otherwise `ask` is set. Exactly one of the two applies.
  if (place.nodes.empty() && !exists_here) {
    answer.place = named;
    answer.ask = !named;
    return answer;
  }
  // No nodes here means that exists_here is true, as the case before has returned; the volume is
  // then on this node with no task to show it.
  const std::set<std::string> holders = place.nodes.empty() ? std::set<std::string>{self} : place.nodes;
  // Ids are compared, so `named` must already be resolved from a host name. With holders {A, B},
  // naming B or nothing passes, while naming C gives the refusal below.
  if (!named || holders.count(*named) > 0) {
    return answer;
  }
  std::string where;
  for (const auto& node : holders) {
    where += (where.empty() ? "" : ", ") + name_of(members, node);
  }
  answer.refusal = fmt::format("volume '{}' is on node{} {}, not on node {} (--node must name where it is)", volume,
                               holders.size() == 1 ? "" : "s", where, name_of(members, *named));
  return answer;
}

} // namespace ostrell::engine
