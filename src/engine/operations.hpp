// Engine and command-line operations: services, tasks, volumes and stacks.
#pragma once

#include "engine/connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrell::engine {

// The service record (ID, Version, Spec ...) of the named service; NotFound when missing.
Json inspect_service(const Connection& connection, const std::string& name);

// True when the service record's Spec.Mode has a Replicated entry.
bool is_replicated(const Json& service);

// Sets the replica count of the looked-up `service`: sends its current full Spec with only
// the count changed, at its version, re-reading and retrying when the version went stale.
void update_replicas(const Connection& connection, Json service, std::uint64_t replicas);

// Looks the named service up and sets its replica count (the scale operation).
void scale_service(const Connection& connection, const std::string& name, std::uint64_t replicas);

// Every task of the service (ID or name), history included; NotFound for an unknown service.
Json list_tasks(const Connection& connection, const std::string& service);

// How many tasks have Status.State equal to one of `states`.
int count_tasks(const Json& tasks, const std::vector<std::string>& states);

// Every service record, or those labelled com.docker.stack.namespace={stack} when `stack` is set.
Json list_services(const Connection& connection, const std::string& stack = {});

// The names of every volume the engine knows, in its order.
std::vector<std::string> list_volume_names(const Connection& connection);

// The stack records of `docker stack ls --format {{json .}}`; throws Error on failure.
std::vector<Json> get_stacks(const Connection& connection);

// The Name of every stack record of the listing, in its order.
std::vector<std::string> get_stack_names(const Connection& connection);

// The records of a stack listing's output: one JSON object per non-empty line.
std::vector<Json> parse_stack_listing(const std::string& output);

// The lines of `docker volume ls -q`, in output order; throws Error on failure.
std::vector<std::string> list_volumes_cli(const Connection& connection);

// True when `docker volume inspect {volume}` ends with status 0.
bool volume_exists(const Connection& connection, const std::string& volume);

// Runs `docker volume create {volume}` with its output on the terminal; throws Error unless it succeeds.
void create_volume(const Connection& connection, const std::string& volume);

} // namespace ostrell::engine
