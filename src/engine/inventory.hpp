// Read-only inventory queries: mounts, recorded scales, a stack's services and volumes.
#pragma once

#include "engine/connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrell::engine {

// A service that declares mounts, with the Mounts of its ContainerSpec exactly as the engine reports them.
struct MountRecord {
  std::string service_name;
  Json mounts; // array of the engine's mount entries
};

// The replica count a stack flow brings a service back to.
struct RecordedScale {
  enum class Kind { replicas, global, none };
  Kind kind = Kind::none;
  std::uint64_t replicas = 0;
  bool operator==(const RecordedScale&) const = default;
};

// The recorded scale of a service record: Replicated.Replicas (0 when absent), "global", or nothing.
RecordedScale recorded_scale(const Json& service);

// The names of the named volumes (Type "volume" with a Source) that the service records
// mount, from the ContainerSpec and the TaskTemplate; sorted by character code, no repeats.
std::vector<std::string> stack_volume_names(const Json& services);

// One mount record per service that mounts anything, in the engine's listing order (shared connection).
std::vector<MountRecord> get_services_using_volumes(const Connection& docker_client);

// The recorded scale of the named service (shared connection); NotFound when it is missing.
RecordedScale get_service_scale(const Connection& docker_client, const std::string& service_name);

// The names of the stack's services, in the engine's listing order (fresh connection).
std::vector<std::string> get_stack_services(const std::string& stack_name);

// The named volumes the stack's services mount, sorted, without repeats (fresh connection).
std::vector<std::string> get_stack_volumes(const std::string& stack_name);

} // namespace ostrell::engine
