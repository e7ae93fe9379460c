#include "flows/restore.hpp"

#include "archive/scripts.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "flows/helper_run.hpp"
#include "flows/service_guard.hpp"
#include "flows/stack_frame.hpp"
#include "terminal/dialog.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <variant>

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

// Reads the whole archive in a helper; an ERROR naming it, and false, when it is damaged or cut
// short. Nothing has been stopped or touched yet when it says no.
bool archive_reads(const Run& run, const std::string& volume, const std::string& archive_path)
{
  std::error_code error;
  if (!std::filesystem::exists(archive_path + archive::CHECKSUM, error)) {
    spdlog::warn("The archive {} has no checksum file; it is read to its end but could not be checked against one.",
                 printable(archive_path));
  }
  if (run_helper(run, run.helper.archive_check(archive_path), "Archive Check", volume, "")) {
    return true;
  }
  spdlog::error("The archive {} is damaged, cut short or does not match its checksum; volume '{}' was not touched.",
                printable(archive_path), volume);
  return false;
}

// Puts back a volume whose restore failed or was interrupted, in a helper of its own (the
// restore's helper has been stopped by then).
bool undo_restore(const Run& run, const std::string& volume)
{
  if (run_cleanup_helper(run, run.helper.restore_undo(volume), "Restore Undo")) {
    spdlog::warn("Volume '{}' was put back as it was before the restore.", volume);
    return true;
  }
  spdlog::error("Volume '{}' could not be put back: its content from before the restore is kept in {} inside it; "
                "the next restore of the volume, or the next start after an interrupted run, puts it back first.",
                volume, archive::RESTORE_STATE);
  return false;
}

// Unpacks the archive over the volume's content, all or nothing: a restore that fails or is
// interrupted is undone. The detail says which.
std::pair<bool, std::string> restore_into(const Run& run, const std::string& volume, const std::string& archive)
{
  bool ok = false;
  try {
    ok = run_helper(run, run.helper.tar_restore(volume, archive), "Volume Restore", volume, "");
  } catch (...) {
    undo_restore(run, volume);
    throw;
  }
  if (ok) {
    return {true, "restored from " + archive};
  }
  const bool undone = undo_restore(run, volume);
  return {false, "extraction of " + archive + " failed; " +
                     (undone ? "the volume was put back as it was" : "the volume could not be put back")};
}

Outcome restore_one_volume(const Run& run, const std::string& application, const std::string& folder)
{
  if (!archive::valid_name(folder)) {
    spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(folder));
    return skipped(printable(folder), "not a valid volume name");
  }
  const auto full_host_path = run.store().latest(application, folder);
  if (!full_host_path) {
    const std::string directory = run.store().volume_folder(application, folder);
    spdlog::error("No backup archive found for volume '{}' in {}", folder, directory);
    return skipped(folder, "no archive in " + directory);
  }
  const auto volume = archive::restore_volume_name(file_name_of(*full_host_path));
  if (!volume) {
    spdlog::error("Could not extract volume name from backup file: {}", *full_host_path);
    return skipped(folder, "no volume name in " + *full_host_path);
  }
  if (!std::filesystem::exists(*full_host_path)) {
    spdlog::error("Backup file not found at: {}", *full_host_path);
    return skipped(*volume, "archive gone: " + *full_host_path);
  }
  if (!archive_reads(run, *volume, *full_host_path)) {
    return skipped(*volume, "damaged archive " + *full_host_path);
  }
  const auto answer = terminal::read_line(fmt::format(
      "Are you sure you want to restore volume '{}' from backup file '{}'?This will overwrite existing data in the "
      "volume. Press Enter to continue or Ctrl+C to abort.",
      *volume, *full_host_path));
  if (!answer) {
    throw Error(fmt::format("the restore of volume '{}' was not confirmed: the input ended", *volume));
  }
  if (!engine::volume_exists(run.docker_client, *volume)) {
    spdlog::warn("Volume '{}' does not exist. Creating it now.", *volume);
    engine::create_volume(run.docker_client, *volume);
  }
  // Extracting under a running service would corrupt what it has open: stop it first.
  ServiceGuard guard(run);
  const auto mounts = engine::get_volume_services(run.docker_client);
  const auto found = mounts.find(*volume);
  const std::vector<std::string> related = found == mounts.end() ? std::vector<std::string>{} : found->second;
  if (!related.empty()) {
    say("Stopping related services...");
    stop_volume_services(run, guard, related);
  }
  spdlog::info("Starting restore for volume '{}' from file '{}'", *volume, *full_host_path);
  const auto [ok, detail] = restore_into(run, *volume, *full_host_path);
  if (!related.empty()) {
    say("Starting related services...");
  }
  guard.restart();
  return {*volume, ok, detail};
}

// The newest archive of a stack's volume, read to its end, or the outcome that skips the volume.
std::variant<std::string, Outcome> stack_archive(const Run& run, const std::string& stack, const std::string& volume)
{
  const auto latest = run.store().latest(stack, volume);
  if (!latest) {
    const std::string directory = run.store().volume_folder(stack, volume);
    spdlog::error("No backup archive found for volume '{}' in {}", volume, directory);
    return skipped(volume, "no archive in " + directory);
  }
  if (!archive_reads(run, volume, *latest)) {
    return skipped(volume, "damaged archive " + *latest);
  }
  return *latest;
}

Outcome restore_stack_volume(const Run& run, const std::string& volume, const std::string& archive)
{
  try {
    const auto [ok, detail] = restore_into(run, volume, archive);
    return {volume, ok, detail};
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Restore of volume '{}' failed: {}", volume, e.what());
    return {volume, false, "restore failed: " + std::string(e.what())};
  }
}

} // namespace

bool restore_volumes(const Run& run)
{
  const auto applications = run.store().applications();
  const terminal::Selection value_in_app = terminal::choose_many(
      "Select Applications", "Choose one or more applications:", terminal::make_selection_list(applications));
  if (value_in_app.empty()) {
    return true;
  }
  // "[Select ALL]" names no folder: the first chosen application folder is the one.
  const auto chosen = std::find_if(value_in_app.begin(), value_in_app.end(),
                                   [](const auto& v) { return v != terminal::ALL_VALUE; });
  if (chosen == value_in_app.end()) {
    spdlog::error("Choose one application folder; [Select ALL] names none.");
    return false;
  }
  const std::string application = *chosen;
  if (!archive::valid_name(application)) {
    spdlog::error("'{}' is not a valid application name; nothing was restored.", application);
    return false;
  }
  const auto folders = run.store().volume_folders(application);
  const terminal::Selection value_in = terminal::choose_many("Select volumes", "Choose one or more volumes:",
                                                             terminal::make_selection_list(folders));
  std::vector<Outcome> outcomes;
  for (const auto& folder : terminal::resolve_selection(value_in, [&] { return folders; })) {
    interrupt::check(); // nothing new is stopped after an interrupt
    outcomes.push_back(restore_one_volume(run, application, folder));
  }
  return print_summary(outcomes);
}

bool restore_stacks(const Run& run, const std::vector<std::string>& stacks)
{
  std::map<std::string, std::string> archives; // volume to its checked archive, per stack
  return for_each_stopped_stack(
      run, stacks, "Restoring up stack: ",
      [&](const std::string& stack, const std::string& volume) -> std::optional<Outcome> {
        auto found = stack_archive(run, stack, volume);
        if (auto* skip = std::get_if<Outcome>(&found)) {
          return std::move(*skip);
        }
        archives[volume] = std::get<std::string>(found);
        return std::nullopt;
      },
      [&](const std::string&, const std::string& volume) { return restore_stack_volume(run, volume, archives.at(volume)); });
}

} // namespace ostrell::flows
