// Services: their records and listings, changes to their settings, the labels of a service a
// run holds at 0, and the placement on one node that its restart adds until it runs there.
#pragma once

#include "engine/connection.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ostrell::engine {

// The service record (ID, Version, Spec ...) of the named service; NotFound when missing.
Json inspect_service(const Connection& connection, const std::string& name);

// The labels of the service's spec (a value that is not a string as its JSON text); NotFound
// for an unknown service.
std::map<std::string, std::string> service_labels(const Connection& connection, const std::string& name);

// True when the service record's Spec.Mode has a Replicated entry.
bool is_replicated(const Json& service);

// The label on a service a run has scaled to 0: the replica count to bring it back to.
inline constexpr const char* STOPPED_SCALE_LABEL = "ostrell.stopped-scale";
// The label on a service a run has scaled to 0: which run did it (to_label of its RunId).
inline constexpr const char* STOPPED_BY_LABEL = "ostrell.stopped-by";
// The label on a service a run has scaled to 0, on a swarm of several nodes: the node its
// local volumes live on, where it must come back (its tasks leave the engine's list soon
// after the stop, and with them the only record of where they ran).
inline constexpr const char* STOPPED_ON_LABEL = "ostrell.stopped-on";
// The labels on a service a run has placed on the node of its volumes for its restart, until
// it runs there: the run (to_label of its RunId) and the node. A run killed in between leaves
// them for the next start, which takes the placement away.
inline constexpr const char* PINNED_BY_LABEL = "ostrell.pinned-by";
inline constexpr const char* PINNED_ON_LABEL = "ostrell.pinned-on";

// Changes the looked-up replicated `service`: sends its current full Spec as `change` leaves
// it, at its version, re-reading and retrying when the version went stale; throws Error for
// a service that is not replicated.
void update_spec(const Connection& connection, Json service, const std::function<void(Json& spec)>& change);

// Sets the replica count of the looked-up `service`, nothing else changed.
void update_replicas(const Connection& connection, Json service, std::uint64_t replicas);

// The scale recorded in the service record's stopped-scale label, or nothing.
std::optional<std::uint64_t> stopped_scale(const Json& service);

// The stop label of another run than `stopped_by` that the looked-up `service` carries, or
// nothing (no stop label, or this run's).
std::optional<std::string> held_by_other(const Json& service, const std::string& stopped_by);

// Scales the looked-up `service` to 0 in one update that records its scale (kept when a label
// holds one already), `stopped_by` and, when not empty, the node of its volumes `home` in its
// labels. Throws Error, changing nothing, when the service carries another run's stop label:
// that run brings it back, not this one.
void stop_replicas(const Connection& connection, Json service, const std::string& stopped_by,
                   const std::string& home = {});

// The node recorded in the service record's stopped-on label, or "".
std::string stopped_on(const Json& service);

// The command an operator runs to bring a service held at 0 back by hand: its scale and no
// stop labels, as restore_replicas leaves it; with `home`, placed on that node.
std::string bring_back_command(const std::string& service, std::uint64_t replicas, const std::string& home = {});

// Scales the looked-up `service` to `replicas` in one update that removes the stop labels.
// With `pin_node`, the same update also places its tasks on that node (node.id==), where the
// volume it mounts was restored, and labels it with the node and `pinned_by` (the run) when
// the placement is its own; unpin() takes both away again.
void restore_replicas(const Connection& connection, Json service, std::uint64_t replicas,
                      const std::string& pin_node = {}, const std::string& pinned_by = {});

// Looks the named service up and scales it to `replicas`, removing the stop labels.
void scale_service(const Connection& connection, const std::string& name, std::uint64_t replicas,
                   const std::string& pin_node = {}, const std::string& pinned_by = {});

// Whether the looked-up `service` is placed on one node by its own constraints already.
bool pinned_by_its_spec(const Json& service);

// Once a task of the service runs on `node` (waiting up to a minute), removes the placement on
// that node that restore_replicas() added, with its labels; a task that runs is not moved by it. False when no
// task ran there in that time (the placement stays, and the service with it).
bool unpin(const Connection& connection, const std::string& name, const std::string& node);

// Every service record, or those labelled com.docker.stack.namespace={stack} when `stack` is set.
Json list_services(const Connection& connection, const std::string& stack = {});

// Every service record carrying `label` ("key" or "key=value").
Json list_services_labelled(const Connection& connection, const std::string& label);

} // namespace ostrell::engine
