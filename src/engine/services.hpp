// Services: their records and listings, changes to their settings, the labels of a service a
// run holds at 0, and the placement on one node that its restart adds until it runs there.
#pragma once

#include "engine/connection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ostrell::engine {

// The service record (ID, Version, Spec ...) of the named service; NotFound when missing.
Json inspect_service(const Connection& connection, const std::string& name);

// The service's labels (a value that is not a string as its JSON text); NotFound for an unknown service.
std::map<std::string, std::string> service_labels(const Connection& connection, const std::string& name);

// True when the service record's Spec.Mode has a Replicated entry.
bool is_replicated(const Json& service);

// The labels on a service a run has scaled to 0: the replica count it goes back to, the run (to_label of its RunId)
// and, on a swarm of several nodes, the node its local volumes live on, where it must come back.
inline constexpr const char* STOPPED_SCALE_LABEL = "ostrell.stopped-scale";
inline constexpr const char* STOPPED_BY_LABEL = "ostrell.stopped-by";
inline constexpr const char* STOPPED_ON_LABEL = "ostrell.stopped-on";
// The labels on a service a run placed on its volumes' node for its restart, until it runs there: the run and the
// node; the next start takes away a placement that a killed run left.
inline constexpr const char* PINNED_BY_LABEL = "ostrell.pinned-by";
inline constexpr const char* PINNED_ON_LABEL = "ostrell.pinned-on";

// Sends the looked-up replicated `service`'s whole settings as `change` leaves them, re-reading and retrying while its
// version is stale; throws Error for a service that is not replicated.
void update_definition(const Connection& connection, Json service, const std::function<void(Json& definition)>& change);

// Sets the replica count of the looked-up `service`, nothing else changed.
void update_replicas(const Connection& connection, Json service, std::uint64_t replicas);

// The scale recorded in the service record's stopped-scale label, or nothing.
std::optional<std::uint64_t> stopped_scale(const Json& service);

// The stop label of a run other than `stopped_by` that the looked-up `service` carries, or nothing.
std::optional<std::string> held_by_other(const Json& service, const std::string& stopped_by);

// Scales the looked-up `service` to 0 in one update labelled with its scale (kept when recorded already), `stopped_by`
// and `home` when not empty; throws Error, changing nothing, when it carries another run's stop label.
void stop_replicas(const Connection& connection, Json service, const std::string& stopped_by,
                   const std::string& home = {});

// The node recorded in the service record's stopped-on label, or "".
std::string stopped_on(const Json& service);

// The command that brings a service held at 0 back by hand, as restore_replicas leaves it; with `home`, placed there.
std::string bring_back_command(const std::string& service, std::uint64_t replicas, const std::string& home = {});

// Scales the looked-up `service` to `replicas` in one update that removes the stop labels; with `pin_node`, also places
// it there, labelled with the node and `pinned_by` when the placement is its own (unpin() takes both away).
void restore_replicas(const Connection& connection, Json service, std::uint64_t replicas,
                      const std::string& pin_node = {}, const std::string& pinned_by = {});

// Looks the named service up and scales it to `replicas`, removing the stop labels.
void scale_service(const Connection& connection, const std::string& name, std::uint64_t replicas,
                   const std::string& pin_node = {}, const std::string& pinned_by = {});

// Whether the looked-up `service` is placed on one node by its own constraints already.
bool pinned_by_its_definition(const Json& service);

// Once a task of the service runs on `node` (waiting up to a minute), removes the placement and labels that
// restore_replicas() added, moving no running task; false when none ran there in time (the placement stays).
bool unpin(const Connection& connection, const std::string& name, const std::string& node);

// Every service record, or those labelled com.docker.stack.namespace={stack} when `stack` is set.
Json list_services(const Connection& connection, const std::string& stack = {});

// Every service record carrying `label` ("key" or "key=value").
Json list_services_labelled(const Connection& connection, const std::string& label);

// The engine's time "2026-12-16T18:00:05.341736056Z" (fractions ignored), or nothing for another text.
std::optional<std::chrono::system_clock::time_point> engine_time(const std::string& text);

// When the oldest of the service records `services` was created (CreatedAt), or nothing when none says.
std::optional<std::chrono::system_clock::time_point> oldest_created(const Json& services);

} // namespace ostrell::engine
