/*
 * Reads Swarm services through the engine's API and changes them by sending back their whole
 * settings. The changes go through update_definition(), which takes a looked-up record, lets a
 * callback edit its settings and posts them with the record's version. A hold is kept in labels on
 * the service itself, so it outlives the process: stop_replicas() writes them, restore_replicas()
 * removes them and may add a node constraint, and unpin() takes that constraint away once a task
 * runs there. The label readers work on a record the caller already has and send no request.
 */
#include "engine/services.hpp"

#include "engine/tasks.hpp"
#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

namespace ostrell::engine {

Json inspect_service(const Connection& connection, const std::string& name)
{
  // The engine accepts a name or an ID in this path, which is why update_definition() can use the
  // same call to re-read by ID.
  return request(connection, "GET", "/services/" + http::url_encode(name));
}

std::map<std::string, std::string> service_labels(const Connection& connection, const std::string& name)
{
  const Json labels = inspect_service(connection, name).value("Spec", Json::object()).value("Labels", Json::object());
  std::map<std::string, std::string> map;
  if (labels.is_object()) {
    for (const auto& [key, value] : labels.items()) {
      // Values that are not strings are kept as JSON text, because get<std::string>() would throw
      // on them.
      map[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return map;
}

bool is_replicated(const Json& service)
{
  const Json definition = service.value("Spec", Json::object());
  const Json mode = definition.value("Mode", Json::object());
  // Swarm names the mode by the key inside Mode, such as Replicated or Global, so the presence of
  // the key decides, whatever it holds.
  return mode.is_object() && mode.contains("Replicated");
}

namespace {

// The Labels member of a service's settings, made an object when missing.
Json& labels_of(Json& definition)
{
  // The result refers into `definition`, so labels written through it are part of the settings
  // that get sent.
  if (!definition.contains("Labels") || !definition["Labels"].is_object()) {
    definition["Labels"] = Json::object();
  }
  return definition["Labels"];
}

} // namespace

void update_definition(const Connection& connection, Json service, const std::function<void(Json& definition)>& change)
{
  constexpr int attempts = 8;
  // The loop ends only by return or throw. Each round pairs the settings with the version they
  // were read at; the engine refuses the update when the service has changed since, so another
  // client's change is not overwritten unseen.
  for (int attempt = 1;; ++attempt) {
    const std::string id = service.at("ID").get<std::string>();
    const std::uint64_t version = service.at("Version").at("Index").get<std::uint64_t>();
    // The update call replaces all settings, so the full Spec is copied and edited; a field left
    // out would be lost.
    Json definition = service.at("Spec");
    // Checked in each round, because a re-read record may differ from the one the caller looked
    // up.
    if (!definition.contains("Mode") || !definition["Mode"].contains("Replicated")) {
      throw Error(fmt::format("service {} is not in replicated mode and cannot be scaled",
                              definition.value("Name", id)));
    }
    // The callbacks write to Replicated without checking it, so it must be an object before they
    // run.
    if (!definition["Mode"]["Replicated"].is_object()) {
      definition["Mode"]["Replicated"] = Json::object();
    }
    // Runs again on the fresh settings after each stale version. A callback must therefore work
    // from the `definition` it is given and bear being called several times.
    change(definition);
    try {
      request(connection, "POST", fmt::format("/services/{}/update?version={}", id, version), definition.dump());
      return;
    } catch (const NotFound&) {
      // A service that is gone cannot be updated by trying again, and callers such as recover()
      // handle NotFound apart from other errors.
      throw;
    } catch (const Error& e) {
      // The version conflict is recognised by the engine's message text; any other error is passed
      // on at once.
      const bool stale = std::string_view(e.what()).find("update out of sequence") != std::string_view::npos;
      // The eighth stale answer is thrown to the caller, so there are at most seven re-reads.
      if (!stale || attempt == attempts) {
        throw;
      }
    }
    // Re-read by ID, not by name, so that a service removed and created anew under the same name
    // is not changed by mistake.
    service = inspect_service(connection, id);
  }
}

void update_replicas(const Connection& connection, Json service, std::uint64_t replicas)
{
  // Stop labels stay in place here; restore_replicas() is the one that ends a hold.
  update_definition(connection, std::move(service), [replicas](Json& definition) { definition["Mode"]["Replicated"]["Replicas"] = replicas; });
}

std::optional<std::uint64_t> stopped_scale(const Json& service)
{
  if (!service.is_object()) {
    return std::nullopt;
  }
  const Json definition = service.value("Spec", Json::object());
  const Json labels = definition.value("Labels", Json::object());
  if (!labels.is_object() || !labels.contains(STOPPED_SCALE_LABEL) || !labels[STOPPED_SCALE_LABEL].is_string()) {
    return std::nullopt;
  }
  const std::string text = labels[STOPPED_SCALE_LABEL].get<std::string>();
  // At most nine digits pass, so the largest value is 999999999 and stoull() can neither overflow
  // nor meet a sign or letter. "12" gives 12 and "0" gives 0, while "-1", "2x" and "1234567890"
  // give nothing.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

std::optional<std::string> held_by_other(const Json& service, const std::string& stopped_by)
{
  const Json labels = service.value("Spec", Json::object()).value("Labels", Json::object());
  if (!labels.is_object() || !labels.contains(STOPPED_BY_LABEL)) {
    return std::nullopt;
  }
  const Json& by = labels[STOPPED_BY_LABEL];
  // A label that is not a string still counts as a hold and is returned as its JSON text.
  const std::string text = by.is_string() ? by.get<std::string>() : by.dump();
  // A run does not block itself: its own label is no obstacle to stopping the same service again.
  if (text == stopped_by) {
    return std::nullopt;
  }
  return text;
}

std::string stopped_on(const Json& service)
{
  const Json labels = service.value("Spec", Json::object()).value("Labels", Json::object());
  // A missing or non-string label reads as no home, which callers take to mean that no node needs
  // to be enforced.
  return labels.is_object() && labels.contains(STOPPED_ON_LABEL) && labels[STOPPED_ON_LABEL].is_string()
             ? labels[STOPPED_ON_LABEL].get<std::string>()
             : "";
}

void stop_replicas(const Connection& connection, Json service, const std::string& stopped_by, const std::string& home)
{
  if (const auto other = held_by_other(service, stopped_by)) {
    const auto run = parse_run_label(*other);
    throw Error(fmt::format("service '{}' is held at 0 by another run ({}); it was not stopped",
                            service.value("Spec", Json::object()).value("Name", ""),
                            run ? describe_run(*run) : "'" + *other + "'"));
  }
  // A service at 3 replicas gets the scale label "3" and goes to 0. If it is stopped again before
  // being brought back, the label is found and stays "3"; recording the current count would
  // replace it with "0" and lose the real scale.
  update_definition(connection, std::move(service), [&stopped_by, &home](Json& definition) {
    Json& labels = labels_of(definition);
    // A service whose scale label survived its run (say, a restart that failed half way)
    // keeps that scale, never the 0.
    if (!labels.contains(STOPPED_SCALE_LABEL)) {
      const Json& replicated = definition["Mode"]["Replicated"];
      const std::uint64_t scale =
          replicated.contains("Replicas") && replicated["Replicas"].is_number_unsigned()
              ? replicated["Replicas"].get<std::uint64_t>()
              : 0;
      labels[STOPPED_SCALE_LABEL] = std::to_string(scale);
    }
    labels[STOPPED_BY_LABEL] = stopped_by;
    if (!home.empty()) {
      // Its tasks, the only other record of where it ran, leave the engine's list soon after the stop.
      labels[STOPPED_ON_LABEL] = home;
    }
    // Sent in the same update as the labels, so the service is at no moment down without a record
    // of how to bring it back.
    definition["Mode"]["Replicated"]["Replicas"] = 0;
  });
}

std::string bring_back_command(const std::string& service, std::uint64_t replicas, const std::string& home)
{
  // The command sets no pinned-by label, so no later recovery would find its constraint; that is
  // why the text asks the operator to remove it by hand.
  if (!home.empty()) {
    return fmt::format("docker service update --detach --replicas {} --label-rm {} --label-rm {} --label-rm {} "
                       "--constraint-add node.id=={} {} (remove that constraint once it runs there)",
                       replicas, STOPPED_SCALE_LABEL, STOPPED_BY_LABEL, STOPPED_ON_LABEL, home, service);
  }
  return fmt::format("docker service update --detach --replicas {} --label-rm {} --label-rm {} {}", replicas,
                     STOPPED_SCALE_LABEL, STOPPED_BY_LABEL, service);
}

void restore_replicas(const Connection& connection, Json service, std::uint64_t replicas, const std::string& pin_node,
                      const std::string& pinned_by)
{
  update_definition(connection, std::move(service), [replicas, &pin_node, &pinned_by](Json& definition) {
    // Erasing a label that is not there does nothing, so this also works for a service that was
    // not held.
    if (definition.contains("Labels") && definition["Labels"].is_object()) {
      definition["Labels"].erase(STOPPED_SCALE_LABEL);
      definition["Labels"].erase(STOPPED_BY_LABEL);
      definition["Labels"].erase(STOPPED_ON_LABEL);
    }
    definition["Mode"]["Replicated"]["Replicas"] = replicas;
    if (!pin_node.empty()) {
      // Indexing creates the levels that are missing and leaves Constraints null, which the check
      // below turns into an array.
      Json& constraints = definition["TaskTemplate"]["Placement"]["Constraints"];
      const std::string pin = "node.id==" + pin_node;
      if (!constraints.is_array()) {
        constraints = Json::array();
      }
      // A constraint that is there already gets no labels from this call, so a later recovery does
      // not mistake it for one that a run added.
      if (std::find(constraints.begin(), constraints.end(), pin) == constraints.end()) {
        constraints.push_back(pin);
        if (!pinned_by.empty()) {
          definition["Labels"][PINNED_BY_LABEL] = pinned_by;
          definition["Labels"][PINNED_ON_LABEL] = pin_node;
        }
      }
    }
  });
}

void scale_service(const Connection& connection, const std::string& name, std::uint64_t replicas,
                   const std::string& pin_node, const std::string& pinned_by)
{
  restore_replicas(connection, inspect_service(connection, name), replicas, pin_node, pinned_by);
}

bool pinned_by_its_definition(const Json& service)
{
  const Json constraints = service.value("Spec", Json::object())
                               .value("TaskTemplate", Json::object())
                               .value("Placement", Json::object())
                               .value("Constraints", Json::array());
  if (!constraints.is_array()) {
    return false;
  }
  // The tests match the start of the text, with or without a space before the operator.
  // "node.id==abc" and "node.hostname == web1" count; "node.id!=abc" and "node.labels.zone==a" do
  // not, since they can leave several nodes to choose from.
  return std::any_of(constraints.begin(), constraints.end(), [](const Json& c) {
    const std::string text = c.is_string() ? c.get<std::string>() : "";
    return text.rfind("node.id==", 0) == 0 || text.rfind("node.hostname==", 0) == 0 ||
           text.rfind("node.id ==", 0) == 0 || text.rfind("node.hostname ==", 0) == 0;
  });
}

bool unpin(const Connection& connection, const std::string& name, const std::string& node)
{
  // Must be spelled exactly as restore_replicas() writes it, because the removal below compares
  // whole strings.
  const std::string pin = "node.id==" + node;
  bool running = false;
  // Up to 120 rounds with 500 ms pauses make about a minute, plus the time the requests take. The
  // service is looked up in each round, so one removed meanwhile ends the wait with NotFound.
  for (int wait = 0; wait < 120 && !running; ++wait) {
    const Json service = inspect_service(connection, name);
    for (const auto& task : list_tasks(connection, service.at("ID").get<std::string>())) {
      // Both conditions must hold for the same task: one running on another node, or still
      // starting on this one, does not count.
      running = running || (task.value("NodeID", "") == node &&
                            task.value("Status", Json::object()).value("State", "") == "running");
    }
    if (!running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  if (!running) {
    // Without the constraint the scheduler could still start the task on another node, away from
    // its local volumes, so it is kept.
    return false;
  }
  // Looked up afresh, because the service may have changed during the wait. Constraints other than
  // the pin are kept, and the labels go in the same update as the pin they describe.
  update_definition(connection, inspect_service(connection, name), [&pin](Json& definition) {
    Json& constraints = definition["TaskTemplate"]["Placement"]["Constraints"];
    if (constraints.is_array()) {
      constraints.erase(std::remove(constraints.begin(), constraints.end(), pin), constraints.end());
    }
    if (definition.contains("Labels") && definition["Labels"].is_object()) {
      definition["Labels"].erase(PINNED_BY_LABEL);
      definition["Labels"].erase(PINNED_ON_LABEL);
    }
  });
  return true;
}

std::optional<std::chrono::system_clock::time_point> engine_time(const std::string& text)
{
  std::tm parts{};
  int year = 0, month = 0;
  // All six numbers must be read; what follows the seconds is ignored. For
  // "2026-12-16T18:00:05.34Z", tm_year becomes 2026 - 1900 = 126 and tm_mon becomes 12 - 1 = 11,
  // as std::tm counts years from 1900 and months from 0.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &parts.tm_sec) != 6) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  // timegm() takes the fields as UTC, where mktime() would shift them by the local time zone.
  const std::time_t seconds = ::timegm(&parts);
  if (seconds == -1) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::chrono::system_clock::time_point> oldest_created(const Json& services)
{
  std::optional<std::chrono::system_clock::time_point> oldest;
  for (const auto& service : services) {
    // A record without a readable time is left out of the comparison, so it neither counts as the
    // oldest nor hides the others.
    const auto created = service.is_object() && service.contains("CreatedAt") && service["CreatedAt"].is_string()
                             ? engine_time(service["CreatedAt"].get<std::string>())
                             : std::nullopt;
    if (created && (!oldest || *created < *oldest)) {
      oldest = created;
    }
  }
  return oldest;
}

Json list_services(const Connection& connection, const std::string& stack)
{
  const std::string query = stack.empty() ? "" : filter_query("label", "com.docker.stack.namespace=" + stack);
  Json services = request(connection, "GET", "/services" + query);
  // Any reply that is not an array becomes an empty one, so callers can loop over the result
  // without checking it.
  return services.is_array() ? services : Json::array();
}

Json list_services_labelled(const Connection& connection, const std::string& label)
{
  // A bare key matches whatever the value is; recovery relies on this to find the holds of
  // different runs with one request.
  Json services = request(connection, "GET", "/services" + filter_query("label", label));
  return services.is_array() ? services : Json::array();
}

} // namespace ostrell::engine
