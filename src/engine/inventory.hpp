// Read-only inventory queries: mounts, recorded scales, a stack's services and volumes.
#pragma once

#include "engine/connection.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::engine {

// One mount of a service's containers, as the engine reports it.
struct Mount {
  std::string type;                  // "volume", "bind", "tmpfs", ...
  std::optional<std::string> source; // for a volume mount, the volume's name
  std::string target;                // where the container sees it
  bool operator==(const Mount&) const = default;
};

// A service that declares mounts, with every mount of its ContainerSpec in the engine's order.
struct MountRecord {
  std::string service_name;
  std::vector<Mount> mounts;
};

// The replica count a stack flow brings a service back to.
struct RecordedScale {
  enum class Kind { replicas, global, none };
  Kind kind = Kind::none;
  std::uint64_t replicas = 0;
  bool operator==(const RecordedScale&) const = default;
};

// Volume name to the names of the services that mount it.
using VolumeServices = std::map<std::string, std::vector<std::string>>;

// A service record's scale: its stopped-scale label's, else Replicated.Replicas (0 when absent); global; or none.
RecordedScale recorded_scale(const Json& service);

// The mounts of an engine Mounts list, in order; entries that are not objects are passed over.
std::vector<Mount> parse_mounts(const Json& mounts);

// The named volumes (Type "volume" with a Source) that the service records mount, sorted by character code, no repeats.
std::vector<std::string> stack_volume_names(const Json& services);

// Volume name to the services that mount it as a named volume, in record order, a service once per such mount.
VolumeServices volume_services(const std::vector<MountRecord>& records);

// One mount record per service that mounts anything, in the engine's listing order.
std::vector<MountRecord> get_services_using_volumes(const Connection& docker_client);

// volume_services() of the engine's present services.
VolumeServices get_volume_services(const Connection& docker_client);

// The recorded scale of the named service; NotFound when it is missing.
RecordedScale get_service_scale(const Connection& docker_client, const std::string& service_name);

// How services declare a named volume: the driver their mounts name (VolumeOptions.DriverConfig), and whether they
// give it options.
struct VolumeDriver {
  std::string name = "local";
  bool options = false;
  bool operator==(const VolumeDriver&) const = default;
};

// Each named volume the service records mount, with the driver its mounts declare (the first that declares one;
// options when any mount gives some): pure.
std::map<std::string, VolumeDriver> volume_drivers(const Json& services);

// volume_drivers() of the stack's services.
std::map<std::string, VolumeDriver> get_stack_volume_drivers(const Connection& docker_client,
                                                             const std::string& stack_name);

// The names of the stack's services, in the engine's listing order.
std::vector<std::string> get_stack_services(const Connection& docker_client, const std::string& stack_name);

// The named volumes the stack's services mount, sorted, without repeats.
std::vector<std::string> get_stack_volumes(const Connection& docker_client, const std::string& stack_name);

// The names (else ids), sorted, of the containers in a GET /containers/json answer that are neither a task of one of
// `services` nor a helper of any run.
std::vector<std::string> foreign_containers(const Json& containers, const std::vector<std::string>& services);

// The running containers on this engine that mount `volume` and that stopping `services` would not stop (plain
// containers, tasks of other services), named as foreign_containers() names them.
std::vector<std::string> get_other_volume_users(const Connection& docker_client, const std::string& volume,
                                                const std::vector<std::string>& services);

} // namespace ostrell::engine
