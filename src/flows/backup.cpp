#include "flows/backup.hpp"

#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "engine/stop.hpp"
#include "errors.hpp"
#include "flows/common.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>

namespace ostrell::flows {

using terminal::say;

namespace {

Outcome invalid_name(const std::string& kind, const std::string& name)
{
  spdlog::error("'{}' is not a valid {} name; it was skipped.", name, kind);
  return {name, false, "not a valid " + kind + " name"};
}

bool backup_stacks(const Run& run, const Selection& names)
{
  const std::string& root = run.settings.backup_dir;
  return for_each_stopped_stack(run, names, "Backing up stack: ", [&](const std::string& stack, const std::string& volume) {
    if (!volume_data_present(volume)) {
      spdlog::error("The data of volume '{}' is not on this host ({} is missing); no archive was written.", volume,
                    volume_data_path(volume));
      return Outcome{volume, false, "no data folder " + volume_data_path(volume) + " on this host"};
    }
    const std::string name = archive::backup_filename(volume, archive::timestamp(), archive::TAR_GZ);
    const std::string folder = archive::volume_folder(root, stack, volume);
    archive::create_folder(folder);
    const auto command = archive::tar_backup_command(root, run.settings.HELPER_IMAGE, volume,
                                                     archive::container_path(stack, volume, name + archive::PARTIAL));
    bool ok = false;
    try {
      ok = run_helper(command, "Volume Backup", volume, folder);
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      say(fmt::format("Error during backup of volume '{}': {}", volume, e.what()));
    }
    return finish_archive(volume, ok, folder + "/" + name);
  });
}

std::vector<std::string> all_volumes_for_backup()
{
  std::vector<std::string> volumes;
  for (const auto& volume : engine::list_volumes_cli()) {
    spdlog::debug("Found volume: {}", volume);
    if (volume.size() != 64 && volume.rfind("runner-", 0) != 0) {
      volumes.push_back(volume);
    }
  }
  return volumes;
}

// The folder a volume without services is archived under: the operator's answer, or the
// folder derived from its name when the answer is empty.
std::string ask_folder(const std::string& volume)
{
  for (;;) {
    const auto answer = terminal::read_line(
        fmt::format("No services found using volume '{}'. Please enter a name for backup folder: ", volume));
    if (!answer) {
      throw Error(fmt::format("no backup folder given for volume '{}': the input ended", volume));
    }
    if (answer->empty()) {
      return archive::volume_stack_folder(volume);
    }
    if (*answer != "." && *answer != ".." && answer->find('/') == std::string::npos
        && answer->find('\0') == std::string::npos) {
      return *answer;
    }
    say(fmt::format("'{}' is not a folder name; enter one name without \"/\", or nothing.", *answer));
  }
}

bool backup_volumes(const Run& run, const Selection& names)
{
  const auto mounts = volume_services(run.docker_client);
  const std::string& root = run.settings.backup_dir;
  archive::create_folder(root);
  const auto volumes = selects_all(names) ? all_volumes_for_backup() : resolve_selection(names, {});
  std::vector<Outcome> outcomes;
  for (const auto& volume : volumes) {
    say("Backing up volume: " + volume);
    const auto found = mounts.find(volume);
    const std::vector<std::string> related = found == mounts.end() ? std::vector<std::string>{} : found->second;
    say("Related services: " + archive::list_form(related));
    if (!archive::valid_name(volume)) {
      outcomes.push_back(invalid_name("volume", volume));
      continue;
    }
    if (!volume_data_present(volume)) {
      say(fmt::format("Volume '{}' does not exist.", volume));
      outcomes.push_back({volume, false, "no data folder " + volume_data_path(volume) + " on this host"});
      continue;
    }
    say("Stopping related services...");
    ServiceGuard guard(&run.docker_client);
    std::string stack_folder = archive::volume_stack_folder(volume);
    if (related.empty()) {
      stack_folder = ask_folder(volume);
    }
    for (const auto& service : related) {
      try {
        guard.add(service, engine::get_service_scale(run.docker_client, service));
      } catch (const NotFound&) {
        // stop_service reports it
      }
      engine::stop_service(run.docker_client, service);
    }
    const std::string name = archive::backup_filename(volume, archive::timestamp(), archive::ZIP);
    const std::string folder = archive::volume_folder(root, stack_folder, volume);
    archive::create_folder(folder);
    spdlog::info("Starting backup for volume '{}' to '{}'", volume, folder + "/" + name);
    const auto command =
        archive::zip_backup_command(root, run.settings.HELPER_IMAGE, volume, run.BACKUP_PASSWORD,
                                    archive::container_path(stack_folder, volume, name + archive::PARTIAL));
    const auto masked = archive::mask_command(command);
    say(archive::joined_form(masked));
    spdlog::debug("{}", archive::list_form(masked));
    const bool ok = run_helper(command, "Volume Backup", volume, folder);
    outcomes.push_back(finish_archive(volume, ok, folder + "/" + name));
    say("Starting related services...");
    guard.restart();
  }
  return print_summary(outcomes);
}

} // namespace

bool backup(const Run& run, const std::string& mode, const Selection& names)
{
  if (mode == "stacks") {
    return backup_stacks(run, names);
  }
  if (mode == "volumes") {
    return backup_volumes(run, names);
  }
  return true;
}

} // namespace ostrell::flows
