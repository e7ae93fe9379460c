#include "engine/recovery.hpp"

#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <map>

namespace ostrell::engine {

void recover(const Connection& docker_client, const RunId& self, const Say& say,
             const std::function<bool(const std::string& volume)>& settle_volume)
{
  std::map<std::string, bool> settled; // volume to whether it was put right
  std::set<std::string> stopped; // the ended runs whose helpers are removed
  for (const auto& helper : helpers(docker_client, HELPER_RUN_LABEL, true)) {
    const auto run = parse_run_label(helper.run);
    if (!run || run_state(*run, self) != RunState::ended || !stopped.insert(helper.run).second) {
      continue;
    }
    say(fmt::format("Stopping helper container {} of an earlier run ({}) that has ended.", helper.id.substr(0, 12),
                    describe_run(*run)));
    stop_helpers(docker_client, std::string(HELPER_RUN_LABEL) + "=" + helper.run);
  }

  for (const auto& service : list_services_labelled(docker_client, STOPPED_BY_LABEL)) {
    const Json spec = service.value("Spec", Json::object());
    const std::string name = spec.value("Name", service.value("ID", ""));
    Json labels = spec.value("Labels", Json::object());
    if (!labels.is_object()) {
      labels = Json::object();
    }
    const auto run = parse_run_label(labels.value(STOPPED_BY_LABEL, ""));
    const auto scale = stopped_scale(service);
    const RunState state = run ? run_state(*run, self) : RunState::unknown;
    if (state == RunState::alive) {
      continue; // a run that is still going brings it back itself
    }
    if (state == RunState::unknown) {
      say(fmt::format("Service '{}' is held at 0 by a run this node cannot see ({}); it was left alone.{}", name,
                      run ? describe_run(*run) : labels.value(STOPPED_BY_LABEL, ""),
                      scale ? " Once that run has ended: " + bring_back_command(name, *scale) : ""));
      continue;
    }
    if (!scale) {
      say(fmt::format("Service '{}' was left at 0 by an earlier run ({}) without a scale it can be brought back "
                      "to; it was left alone.",
                      name, describe_run(*run)));
      continue;
    }
    std::string unsettled;
    if (settle_volume) {
      const Json task = spec.value("TaskTemplate", Json::object());
      const Json mounts = task.value("ContainerSpec", Json::object()).value("Mounts", Json::array());
      for (const auto& mount : parse_mounts(mounts)) {
        if (mount.type != "volume" || !mount.source) {
          continue;
        }
        auto found = settled.find(*mount.source);
        if (found == settled.end()) {
          found = settled.emplace(*mount.source, settle_volume(*mount.source)).first;
        }
        if (!found->second && unsettled.empty()) {
          unsettled = *mount.source;
        }
      }
    }
    if (!unsettled.empty()) {
      // Its data is half restored: it stays down until the volume is put back.
      say(fmt::format("Service '{}' stays at 0: volume '{}' holds a restore that could not be put back. Find the "
                      "cause above, then run ostrell again: its start puts the volume back and scales the service "
                      "back to {}.",
                      name, unsettled, *scale));
      continue;
    }
    try {
      restore_replicas(docker_client, service, *scale);
      say(fmt::format("Service '{}' was left at 0 by an earlier run ({}) that has ended; scaled back to {}.", name,
                      describe_run(*run), *scale));
    } catch (const NotFound&) {
      // Removed since the listing: nothing to bring back.
    }
  }
}

} // namespace ostrell::engine
