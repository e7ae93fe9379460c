#include "flows/restore.hpp"

#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "engine/stop.hpp"
#include "errors.hpp"
#include "flows/common.hpp"
#include "terminal/dialog.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace ostrell::flows {

using terminal::say;

namespace {

std::string file_name_of(const std::string& path)
{
  return path.substr(path.rfind('/') + 1);
}

Outcome skipped(const std::string& item, const std::string& why)
{
  return {item, false, why};
}

Outcome restore_one_volume(const Run& run, const std::string& application, const std::string& folder)
{
  const std::string& root = run.settings.backup_dir;
  if (!archive::valid_name(folder)) {
    spdlog::error("'{}' is not a valid volume name; it was skipped.", folder);
    return skipped(folder, "not a valid volume name");
  }
  const std::string directory = root + application + "/" + folder;
  const auto full_host_path = archive::get_latest_backup(directory, folder);
  if (!full_host_path) {
    spdlog::error("No backup archive found for volume '{}' in {}", folder, directory);
    return skipped(folder, "no archive in " + directory);
  }
  const std::string file = file_name_of(*full_host_path);
  const auto volume = archive::restore_volume_name(file);
  if (!volume) {
    spdlog::error("Could not extract volume name from backup file: {}", *full_host_path);
    return skipped(folder, "no volume name in " + *full_host_path);
  }
  if (!std::filesystem::exists(*full_host_path)) {
    spdlog::error("Backup file not found at: {}", *full_host_path);
    return skipped(*volume, "archive gone: " + *full_host_path);
  }
  const auto answer = terminal::read_line(fmt::format(
      "Are you sure you want to restore volume '{}' from backup file '{}'?This will overwrite existing data in the "
      "volume. Press Enter to continue or Ctrl+C to abort.",
      *volume, *full_host_path));
  if (!answer) {
    throw Error(fmt::format("the restore of volume '{}' was not confirmed: the input ended", *volume));
  }
  if (!engine::volume_exists(*volume)) {
    spdlog::warn("Volume '{}' does not exist. Creating it now.", *volume);
    engine::create_volume(*volume);
  }
  // Extracting under a running service would corrupt what it has open: stop it first.
  ServiceGuard guard(&run.docker_client);
  const auto mounts = volume_services(run.docker_client);
  const auto found = mounts.find(*volume);
  const std::vector<std::string> related = found == mounts.end() ? std::vector<std::string>{} : found->second;
  if (!related.empty()) {
    say("Stopping related services...");
    for (const auto& service : related) {
      try {
        guard.add(service, engine::get_service_scale(run.docker_client, service));
      } catch (const NotFound&) {
      }
      engine::stop_service(run.docker_client, service);
    }
  }
  const std::string backup_path_in_container = "/backup/" + application + "/" + *volume + "/" + file;
  spdlog::info("Starting restore for volume '{}' from file '{}'", *volume, *full_host_path);
  const bool ok = run_helper(
      archive::tar_restore_command(root, run.settings.HELPER_IMAGE, *volume, backup_path_in_container),
      "Volume Restore", *volume, "");
  if (!related.empty()) {
    say("Starting related services...");
  }
  guard.restart();
  return {*volume, ok, ok ? "restored from " + *full_host_path : "extraction of " + *full_host_path + " failed"};
}

bool restore_volumes(const Run& run)
{
  const std::string& root = run.settings.backup_dir;
  auto applications = archive::list_folders(root);
  std::sort(applications.begin(), applications.end());
  const Selection value_in_app = terminal::choose_many("Select Applications", "Choose one or more applications:",
                                                       make_selection_list(applications));
  if (value_in_app.empty()) {
    return true;
  }
  // "[Select ALL]" names no folder: the first chosen application folder is the one.
  const auto chosen = std::find_if(value_in_app.begin(), value_in_app.end(), [](const auto& v) { return v != ALL_VALUE; });
  if (chosen == value_in_app.end()) {
    spdlog::error("Choose one application folder; [Select ALL] names none.");
    return false;
  }
  const std::string application = *chosen;
  if (!archive::valid_name(application)) {
    spdlog::error("'{}' is not a valid application name; nothing was restored.", application);
    return false;
  }
  const auto folders = archive::list_folders(root + application + "/");
  const Selection value_in =
      terminal::choose_many("Select volumes", "Choose one or more volumes:", make_selection_list(folders));
  std::vector<Outcome> outcomes;
  for (const auto& folder : resolve_selection(value_in, [&] { return folders; })) {
    outcomes.push_back(restore_one_volume(run, application, folder));
  }
  return print_summary(outcomes);
}

bool restore_stacks(const Run& run, const Selection& names)
{
  const std::string& root = run.settings.backup_dir;
  return for_each_stopped_stack(run, names, "Restoring up stack: ", [&](const std::string& stack, const std::string& volume) {
    const std::string directory = root + stack + "/" + volume;
    const auto latest = archive::get_latest_backup(directory, volume);
    if (!latest) {
      spdlog::error("No backup archive found for volume '{}' in {}", volume, directory);
      return skipped(volume, "no archive in " + directory);
    }
    const std::string backup_path_in_container = "/backup/" + stack + "/" + volume + "/" + file_name_of(*latest);
    bool ok = false;
    try {
      ok = run_helper(archive::tar_restore_command(root, run.settings.HELPER_IMAGE, volume, backup_path_in_container),
                      "Volume Restore", volume, "");
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      spdlog::error("Restore of volume '{}' failed: {}", volume, e.what());
    }
    return Outcome{volume, ok, ok ? "restored from " + *latest : "extraction of " + *latest + " failed"};
  });
}

} // namespace

bool restore(const Run& run, const std::string& mode, const Selection& names)
{
  if (mode == "volumes") {
    return restore_volumes(run);
  }
  if (mode == "stacks") {
    return restore_stacks(run, names);
  }
  return true;
}

} // namespace ostrell::flows
