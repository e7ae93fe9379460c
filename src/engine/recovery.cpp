/*
 * Puts back what ended runs left behind, and reports on services that are still held at 0.
 * recover() works through the engine's labelled objects in a fixed order: helper containers,
 * helper jobs and their secrets, held services, and last the node constraints. The placements list
 * ties the last steps together: bring_back_held() creates it, add_ended_placements() extends it
 * and lift_placements() works it off. What one run knows of another comes from labels, so a label
 * that cannot be parsed means its object is not cleaned up or scaled back. The reporting functions
 * start from the list held_services() builds and only select from it or turn it into text.
 */
#include "engine/recovery.hpp"

#include "engine/claim.hpp"
#include "engine/helpers.hpp"
#include "engine/inventory.hpp"
#include "engine/job.hpp"
#include "engine/services.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace ostrell::engine {

namespace {

using SettleVolume = std::function<bool(const std::string& volume, const std::string& node)>;
using Placements = std::vector<std::pair<std::string, std::string>>; // service, node

// Stops the helper containers of runs that have ended, all of a run's at once.
void stop_ended_helpers(const Connection& docker_client, const RunId& self, const Say& say)
{
  std::set<std::string> stopped; // the ended runs whose helpers are removed
  for (const auto& helper : helpers(docker_client, HELPER_RUN_LABEL, true)) {
    const auto run = parse_run_label(helper.run);
    // The insert comes last in the condition, so only labels of ended runs enter the set. With
    // three helpers of one ended run, the first gives a message and one stop_helpers() call; the
    // other two find the label present and are skipped.
    if (!run || !run_ended(*run, self) || !stopped.insert(helper.run).second) {
      continue;
    }
    say(fmt::format("Stopping helper container {} of an earlier run ({}) that has ended.", helper.id.substr(0, 12),
                    describe_run(*run)));
    stop_helpers(docker_client, std::string(HELPER_RUN_LABEL) + "=" + helper.run);
  }
}

// Helper jobs on other nodes of runs that have ended: stopped, removed, then their secrets.
void remove_ended_jobs(const Connection& docker_client, const RunId& self, const Say& say)
{
  for (const auto& [id, label] : labelled_jobs(docker_client)) {
    const auto run = parse_run_label(label);
    if (!run || !run_ended(*run, self)) {
      continue;
    }
    say(fmt::format("Stopping helper job {} of an earlier run ({}) that has ended.", id.substr(0, 12),
                    describe_run(*run)));
    try {
      cancel_job(docker_client, id);
      // Waits at most 120 times 250 ms, about 30 seconds, for the job to wind down after the
      // cancel. A job still running after that is removed all the same, so one stuck job cannot
      // block the start for good.
      for (int wait = 0; wait < 120 && job_state(docker_client, id).running; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      remove_job(docker_client, id);
    } catch (const NotFound&) {
      // Removed meanwhile (another run's start cleaned it up): nothing left to stop.
    }
  }
  // Docker refuses to remove a secret that a service still uses, so the secrets get their own pass
  // after the jobs.
  for (const auto& [id, label] : labelled_secrets(docker_client)) {
    const auto run = parse_run_label(label);
    if (run && run_ended(*run, self)) {
      remove_secret(docker_client, id);
    }
  }
}

// Settles each named volume the service mounts, once per volume over the whole
// recovery (`settled`); the first one that could not be put right, or "" for none.
std::string unsettled_volume(const Json& definition, const std::string& home, const SettleVolume& settle_volume,
                             std::map<std::string, bool>& settled)
{
  std::string unsettled;
  // recover() may be called without a settle_volume function; then no mount is looked at, and the
  // empty result lets the service be scaled back.
  if (settle_volume) {
    const Json task = definition.value("TaskTemplate", Json::object());
    const Json mounts = task.value("ContainerSpec", Json::object()).value("Mounts", Json::array());
    for (const auto& mount : parse_mounts(mounts)) {
      // Only named volumes can hold a restore to settle; bind mounts and volumes without a source
      // are passed over.
      if (mount.type != "volume" || !mount.source) {
        continue;
      }
      // A failure is remembered as well as a success: when two services mount a volume that could
      // not be put right, the second stays down too, without another attempt.
      auto found = settled.find(*mount.source);
      if (found == settled.end()) {
        found = settled.emplace(*mount.source, settle_volume(*mount.source, home)).first;
      }
      // The loop does not stop at the first failure. The remaining volumes are still settled, and
      // only the first failed name is kept for the message.
      if (!found->second && unsettled.empty()) {
        unsettled = *mount.source;
      }
    }
  }
  return unsettled;
}

// Scales back every service an ended run left at 0 (see recover()); the services it placed
// on their volumes' node.
Placements bring_back_held(const Connection& docker_client, const RunId& self, const Say& say,
                           const SettleVolume& settle_volume)
{
  std::map<std::string, bool> settled; // volume to whether it was put right
  Placements pinned;
  for (const auto& service : list_services_labelled(docker_client, STOPPED_BY_LABEL)) {
    const Json definition = service.value("Spec", Json::object());
    const std::string name = definition.value("Name", service.value("ID", ""));
    Json labels = definition.value("Labels", Json::object());
    // Labels can be present but null, and value() throws on anything that is not an object, so
    // such labels are replaced by an empty object before they are read.
    if (!labels.is_object()) {
      labels = Json::object();
    }
    const auto run = parse_run_label(labels.value(STOPPED_BY_LABEL, ""));
    // Read before the checks because the message for an unreadable label offers a command only
    // when a scale is known.
    const auto scale = stopped_scale(service);
    if (run && !run_ended(*run, self)) {
      continue; // a run that is still going brings it back itself
    }
    if (!run) {
      say(fmt::format("Service '{}' is held at 0 by '{}', which is not a run this program can read; it was left "
                      "alone.{}",
                      name, labels.value(STOPPED_BY_LABEL, ""),
                      scale ? " Once that run has ended: " + bring_back_command(name, *scale, stopped_on(service)) : ""));
      continue;
    }
    if (!scale) {
      say(fmt::format("Service '{}' was left at 0 by an earlier run ({}) without a scale it can be brought back "
                      "to; it was left alone.",
                      name, describe_run(*run)));
      continue;
    }
    const std::string home = stopped_on(service);
    // Must come before the scale-up: once the service runs, its tasks would work on the volume
    // while it is being put right.
    const std::string unsettled = unsettled_volume(definition, home, settle_volume, settled);
    if (!unsettled.empty()) {
      // Its data is half restored: it stays down until the volume is put back.
      say(fmt::format("Service '{}' stays at 0: volume '{}' holds a restore that could not be put back. Find the "
                      "cause above, then run ostrell again: its start puts the volume back and scales the service "
                      "back to {}.",
                      name, unsettled, *scale));
      continue;
    }
    // Back where its volumes are, unless its own constraints place it already.
    const std::string pin = home.empty() || pinned_by_its_definition(service) ? "" : home;
    // With an empty pin no constraint is added, and the service stays off the returned list, so a
    // constraint from its own definition is not lifted later. With a pin, the label of `self` is
    // stored on the service; if this run is killed before lifting it, a later recovery finds it
    // through add_ended_placements().
    try {
      restore_replicas(docker_client, service, *scale, pin, to_label(self));
      say(fmt::format("Service '{}' was left at 0 by an earlier run ({}) that has ended; scaled back to {}{}.", name,
                      describe_run(*run), *scale, home.empty() ? "" : " on node " + home.substr(0, 12)));
    } catch (const NotFound&) {
      continue; // removed since the listing: nothing to bring back
    }
    // Reached only when the update went through, so the list names no service whose constraint was
    // not sent.
    if (!pin.empty()) {
      pinned.emplace_back(name, pin);
    }
  }
  return pinned;
}

// Placements an ended run added for a restart it did not see through, added to `pinned`.
void add_ended_placements(const Connection& docker_client, const RunId& self, const Say& say, Placements& pinned)
{
  for (const auto& service : list_services_labelled(docker_client, PINNED_BY_LABEL)) {
    const Json definition = service.value("Spec", Json::object());
    const std::string name = definition.value("Name", service.value("ID", ""));
    Json labels = definition.value("Labels", Json::object());
    const auto run = parse_run_label(labels.is_object() ? labels.value(PINNED_BY_LABEL, "") : "");
    const std::string node = labels.is_object() ? labels.value(PINNED_ON_LABEL, "") : "";
    // The listing is taken after bring_back_held() changed services, so it can include some that
    // are in `pinned` already. Skipping those by name keeps lift_placements() from waiting for the
    // same service twice.
    const bool ours = std::any_of(pinned.begin(), pinned.end(), [&name](const auto& p) { return p.first == name; });
    if (ours || node.empty() || !run || !run_ended(*run, self)) {
      continue;
    }
    say(fmt::format("Service '{}' was placed on node {} for its restart by an earlier run ({}) that has ended; the "
                    "placement goes once the service runs there.",
                    name, node.substr(0, 12), describe_run(*run)));
    pinned.emplace_back(name, node);
  }
}

// The placements go once the services run there (each waits up to a minute).
void lift_placements(const Connection& docker_client, const Say& say, const Placements& pinned)
{
  // Services are waited for one after another, so three that do not start can hold this step up
  // for about three minutes.
  for (const auto& [name, node] : pinned) {
    try {
      // On false the constraint and its labels both stay on the service, so a recovery after this
      // run has ended picks the placement up again.
      if (!unpin(docker_client, name, node)) {
        say(fmt::format("Service '{}' did not start on node {} within a minute; it keeps the constraint node.id=={} "
                        "until it does (then remove it with docker service update --constraint-rm).",
                        name, node.substr(0, 12), node));
      }
    } catch (const NotFound&) {
    }
  }
}

} // namespace

void recover(const Connection& docker_client, const RunId& self, const Say& say, const SettleVolume& settle_volume)
{
  // The order matters: what ended runs left working is dealt with before settle_volume touches the
  // volumes and services start on them. The placements are lifted last, since that step waits for
  // the services scaled up before it.
  stop_ended_helpers(docker_client, self, say);
  remove_ended_jobs(docker_client, self, say);
  Placements pinned = bring_back_held(docker_client, self, say, settle_volume);
  add_ended_placements(docker_client, self, say, pinned);
  lift_placements(docker_client, say, pinned);
}

std::vector<HeldService> held_services(const Connection& docker_client)
{
  std::vector<HeldService> held;
  for (const auto& service : list_services_labelled(docker_client, STOPPED_BY_LABEL)) {
    const Json definition = service.value("Spec", Json::object());
    HeldService entry;
    entry.name = definition.value("Name", service.value("ID", ""));
    const Json labels = definition.value("Labels", Json::object());
    // This is the label `docker stack deploy` sets. The type is checked because get() throws on a
    // value that is not a string.
    if (labels.is_object() && labels.contains("com.docker.stack.namespace") &&
        labels["com.docker.stack.namespace"].is_string()) {
      entry.stack = labels["com.docker.stack.namespace"].get<std::string>();
    }
    entry.scale = stopped_scale(service);
    // No run's label is given for comparison, so held_by_other() serves as a plain reader here and
    // returns the holder's label whichever run set it.
    entry.stopped_by = held_by_other(service, "").value_or("");
    entry.home = stopped_on(service);
    held.push_back(std::move(entry));
  }
  // The list is put in name order so that the texts built from it do not depend on the order of
  // the engine's reply.
  std::sort(held.begin(), held.end(), [](const HeldService& a, const HeldService& b) { return a.name < b.name; });
  return held;
}

std::vector<HeldService> left_by_ended_runs(const std::vector<HeldService>& held, const RunId& self)
{
  std::vector<HeldService> left;
  for (const auto& service : held) {
    const auto run = parse_run_label(service.stopped_by);
    // With four services held by an ended run, a live run, a run out of sight and an unreadable
    // label, the first and the last are returned. The run out of sight may still be going, so it
    // must not be reported as gone.
    if (!run || run_state(*run, self) == RunState::ended) {
      left.push_back(service);
    }
  }
  return left;
}

std::string held_names(const std::vector<HeldService>& held)
{
  std::string text;
  for (const auto& service : held) {
    // The text is still empty only for the first entry, which therefore gets no comma; an empty
    // list gives an empty text.
    text += fmt::format("{}{} (scale {})", text.empty() ? "" : ", ", service.name,
                        service.scale ? std::to_string(*service.scale) : "unknown");
  }
  return text;
}

std::vector<std::string> describe_held(const std::vector<HeldService>& held, const RunId& self)
{
  std::vector<std::string> lines;
  for (const auto& service : held) {
    const auto run = parse_run_label(service.stopped_by);
    // An unreadable label counts as unknown, so it gets the same advice as a run out of sight,
    // with the raw label quoted as the holder.
    const RunState state = run ? run_state(*run, self) : RunState::unknown;
    const std::string who = run ? describe_run(*run) : "'" + service.stopped_by + "'";
    const std::string scale = service.scale ? std::to_string(*service.scale) : "unknown";
    std::string how;
    // This test must stay first: the branches for ended and unknown runs read *service.scale,
    // which needs a value. It also means that a service without a scale gets the by-hand advice
    // even while its run is alive.
    if (!service.scale) {
      how = "no scale was recorded: bring it back by hand";
    } else if (state == RunState::alive) {
      how = "that run is still going and brings it back itself";
    } else if (state == RunState::ended) {
      how = "that run has ended: ostrell recover or the next start of ostrell on this node brings it back, or " +
            bring_back_command(service.name, *service.scale, service.home);
    } else {
      how = "that run is out of this node's sight: once it has ended, " +
            bring_back_command(service.name, *service.scale, service.home);
    }
    lines.push_back(fmt::format("{} (scale {}) held at 0 by {}; {}", service.name, scale, who, how));
  }
  return lines;
}

} // namespace ostrell::engine
