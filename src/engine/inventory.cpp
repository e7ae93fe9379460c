/*
 * Answers questions about services, scales, volumes and mounts from the JSON records the engine
 * returns. Functions taking a Connection fetch the records and hand them to functions that work on
 * the data alone, so the rules can be exercised without an engine. The chained member() lookups
 * turn missing or null levels into empty objects, which lets partly filled records pass without a
 * check at every step. Nothing is changed on the engine, and nothing is cached between calls.
 */
#include "engine/inventory.hpp"

#include "engine/services.hpp"
#include "util/http.hpp"
#include "util/identity.hpp"

#include <algorithm>
#include <set>

namespace ostrell::engine {

namespace {

// obj[key] when obj is an object holding key, else an empty object.
const Json& member(const Json& obj, const char* key)
{
  // Static because a reference to it is returned. The other result points into obj, so it must not
  // be kept longer than obj lives.
  static const Json empty = Json::object();
  if (obj.is_object()) {
    const auto it = obj.find(key);
    // A null counts as missing, so a "Mounts": null reads as an empty object and then fails the
    // callers' is_array() tests.
    if (it != obj.end() && !it->is_null()) {
      return *it;
    }
  }
  return empty;
}

void add_volume_sources(const Json& mounts, std::set<std::string>& names)
{
  if (!mounts.is_array()) {
    return;
  }
  for (const auto& mount : mounts) {
    // A volume mount without a Source is anonymous and has no name to collect.
    if (mount.is_object() && mount.value("Type", "") == "volume" && mount.contains("Source")
        && mount["Source"].is_string()) {
      names.insert(mount["Source"].get<std::string>());
    }
  }
}

} // namespace

RecordedScale recorded_scale(const Json& service)
{
  const Json& mode = member(member(service, "Spec"), "Mode");
  // Matches the exact key, so a job service, whose mode key is "ReplicatedJob", ends at the last
  // return with Kind::none.
  if (mode.contains("Replicated")) {
    // A service an earlier run left at 0 is recorded at the scale that run recorded.
    if (const auto held = stopped_scale(service)) {
      return {RecordedScale::Kind::replicas, *held};
    }
    const Json& replicated = member(mode, "Replicated");
    const auto it = replicated.find("Replicas");
    // The parser stores non-negative integers as unsigned; a negative or non-numeric count is
    // therefore taken as 0.
    return {RecordedScale::Kind::replicas,
            it != replicated.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0};
  }
  if (mode.contains("Global")) {
    return {RecordedScale::Kind::global, 0};
  }
  return {};
}

std::vector<std::string> stack_volume_names(const Json& services)
{
  std::set<std::string> names; // std::string orders by character code
  for (const auto& service : services) {
    const Json& task_template = member(member(service, "Spec"), "TaskTemplate");
    add_volume_sources(member(member(task_template, "ContainerSpec"), "Mounts"), names);
    // Mounts directly under TaskTemplate are read too; the set merges a volume named in both
    // places.
    add_volume_sources(member(task_template, "Mounts"), names);
  }
  return {names.begin(), names.end()};
}

std::vector<Mount> parse_mounts(const Json& mounts)
{
  std::vector<Mount> list;
  if (!mounts.is_array()) {
    return list;
  }
  for (const auto& entry : mounts) {
    if (!entry.is_object()) {
      continue;
    }
    Mount mount;
    mount.type = entry.value("Type", "");
    // The source stays unset when the engine gives none, as for a tmpfs mount, which keeps that
    // apart from an empty string.
    if (entry.contains("Source") && entry["Source"].is_string()) {
      mount.source = entry["Source"].get<std::string>();
    }
    mount.target = entry.value("Target", "");
    list.push_back(std::move(mount));
  }
  return list;
}

VolumeServices volume_services(const std::vector<MountRecord>& records)
{
  VolumeServices map;
  for (const auto& record : records) {
    for (const auto& mount : record.mounts) {
      // Bind mounts have a source as well, a host path, so the type must be tested before the
      // source can serve as a volume name.
      if (mount.type == "volume" && mount.source) {
        map[*mount.source].push_back(record.service_name);
      }
    }
  }
  return map;
}

std::vector<MountRecord> get_services_using_volumes(const Connection& docker_client)
{
  std::vector<MountRecord> records;
  for (const auto& service : list_services(docker_client)) {
    const Json& definition = member(service, "Spec");
    // Matches the service label that job_service_body sets.
    if (member(member(service, "Spec"), "Labels").contains(HELPER_RUN_LABEL)) {
      continue; // a helper of a run on another node, not a user of the volume
    }
    auto mounts = parse_mounts(member(member(member(definition, "TaskTemplate"), "ContainerSpec"), "Mounts"));
    // A service with only bind mounts is recorded too; volume_services() does the narrowing to
    // named volumes.
    if (!mounts.empty()) {
      records.push_back({definition.value("Name", ""), std::move(mounts)});
    }
  }
  return records;
}

VolumeServices get_volume_services(const Connection& docker_client)
{
  return volume_services(get_services_using_volumes(docker_client));
}

RecordedScale get_service_scale(const Connection& docker_client, const std::string& service_name)
{
  return recorded_scale(inspect_service(docker_client, service_name));
}

std::vector<std::string> get_stack_services(const Connection& docker_client, const std::string& stack_name)
{
  std::vector<std::string> names;
  for (const auto& service : list_services(docker_client, stack_name)) {
    names.push_back(member(service, "Spec").value("Name", ""));
  }
  return names;
}

std::map<std::string, VolumeDriver> volume_drivers(const Json& services)
{
  std::map<std::string, VolumeDriver> drivers;
  if (!services.is_array()) {
    return drivers;
  }
  for (const auto& service : services) {
    const Json& task_template = member(member(service, "Spec"), "TaskTemplate");
    const Json& mounts = member(member(task_template, "ContainerSpec"), "Mounts");
    if (!mounts.is_array()) {
      continue;
    }
    for (const auto& mount : mounts) {
      if (!mount.is_object() || mount.value("Type", "") != "volume" || !mount.contains("Source") ||
          !mount["Source"].is_string()) {
        continue;
      }
      // Creates the entry on first sight with the defaults "local" and false, so a volume whose
      // mounts declare no driver is still listed.
      VolumeDriver& driver = drivers[mount["Source"].get<std::string>()];
      const Json& config = member(member(mount, "VolumeOptions"), "DriverConfig");
      const auto name = config.find("Name");
      // Replaces the name only while it is "local". Mounts of one volume naming no driver, then
      // "local", "nfs" and "cifs" give "nfs".
      if (driver.name == "local" && name != config.end() && name->is_string() && !name->get<std::string>().empty()) {
        driver.name = name->get<std::string>();
      }
      const Json& options = member(config, "Options");
      // Gathered over all mounts of the volume, so the options may come from a different mount
      // than the driver name.
      driver.options = driver.options || (options.is_object() && !options.empty());
    }
  }
  return drivers;
}

std::map<std::string, VolumeDriver> get_stack_volume_drivers(const Connection& docker_client,
                                                             const std::string& stack_name)
{
  return volume_drivers(list_services(docker_client, stack_name));
}

std::vector<std::string> get_stack_volumes(const Connection& docker_client, const std::string& stack_name)
{
  return stack_volume_names(list_services(docker_client, stack_name));
}

std::vector<std::string> foreign_containers(const Json& containers, const std::vector<std::string>& services)
{
  std::vector<std::string> names;
  if (!containers.is_array()) {
    return names;
  }
  for (const auto& container : containers) {
    const Json& labels = member(container, "Labels");
    const auto service = labels.find("com.docker.swarm.service.name");
    // Tasks carry the name of their swarm service in this label. One of a listed service is
    // skipped; a task of another service, or a plain container without the label, goes on to the
    // next test.
    if (service != labels.end() && service->is_string() &&
        std::find(services.begin(), services.end(), service->get<std::string>()) != services.end()) {
      continue;
    }
    if (labels.contains(HELPER_RUN_LABEL)) {
      continue;
    }
    // The short id, the first 12 characters, stands in when the engine gives no usable name.
    std::string name = container.value("Id", "").substr(0, 12);
    const Json& given = container.contains("Names") ? container["Names"] : Json();
    if (given.is_array() && !given.empty() && given[0].is_string()) {
      name = given[0].get<std::string>();
      // The engine puts a slash before container names: "/web" becomes "web".
      name = name.starts_with("/") ? name.substr(1) : name;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> get_other_volume_users(const Connection& docker_client, const std::string& volume,
                                                const std::vector<std::string>& services)
{
  const Json filters = {{"volume", {volume}}};
  // Without all=1 the engine lists running containers only, and just those of the node it runs on.
  return foreign_containers(
      request(docker_client, "GET", "/containers/json?filters=" + http::url_encode(filters.dump())), services);
}

} // namespace ostrell::engine
