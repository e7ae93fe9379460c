#include "flows/restore_into.hpp"

#include "archive/scripts.hpp"
#include "engine/operations.hpp"
#include "flows/helper_run.hpp"
#include "flows/remote_helper.hpp"
#include "flows/restore_check.hpp"
#include "util/errors.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>

namespace ostrell::flows {

Undo undo_restore(const Run& run, const std::string& volume)
{
  std::string out;
  if (run_cleanup_helper(run, run.helper.restore_undo(volume), "Restore Undo", volume, &out)) {
    if (out.find("finished:") != std::string::npos && out.find("undone:") == std::string::npos) {
      spdlog::warn("Volume '{}' was restored; the clean-up its restore left was finished.", volume);
      return Undo::finished;
    }
    spdlog::warn("Volume '{}' was put back as it was before the restore.", volume);
    return Undo::put_back;
  }
  spdlog::error("Volume '{}' could not be put back: its content from before the restore is kept in a folder {}-... "
                "inside it; the next restore of the volume, or the next start after an interrupted run, puts it back "
                "first.",
                volume, archive::RESTORE_STATE);
  return Undo::failed;
}

std::pair<bool, std::string> restore_into(const Run& run, ServiceGuard& guard, const std::string& volume,
                                          const std::string& archive, bool merge,
                                          const std::vector<std::string>& services,
                                          const std::optional<std::string>& ahead)
{
  bool ok = false;
  try {
    ok = ahead ? run_helper(run, run.helper.restore_step(volume, "swap", *ahead, merge), "Volume Swap", volume, "")
               : run_helper(run, run.helper.tar_restore(volume, archive, merge), "Volume Restore", volume, "",
                            archive_input(run, archive));
  } catch (...) {
    if (undo_restore(run, volume) == Undo::failed) {
      guard.hold(services, volume);
    }
    throw;
  }
  const std::string done = (merge ? "merged from " : "restored from ") + archive;
  // Its services come back where the restored data is.
  const auto pin = [&] {
    if (const auto home = volume_home(run, volume)) {
      guard.pin(services, *home);
    }
  };
  if (ok) {
    pin();
    return {true, done};
  }
  switch (undo_restore(run, volume)) {
  case Undo::finished:
    pin();
    return {true, done};
  case Undo::put_back:
    return {false, "extraction of " + archive + " failed; the volume was put back as it was"};
  default:
    guard.hold(services, volume);
    return {false, "extraction of " + archive + " failed; the volume could not be put back"};
  }
}

bool settle_unfinished_restore(const Run& run, const std::string& volume)
{
  if (helper_node(run, volume)) {
    // This host cannot look into another node's volume: the undo there finds what a run left
    // (and says nothing when there is nothing).
    std::string out;
    if (!run_cleanup_helper(run, run.helper.restore_undo(volume), "Restore Check", volume, &out)) {
      spdlog::error("Volume '{}' could not be checked for a restore an earlier run left unfinished.", volume);
      return false;
    }
    if (out.find("finished:") != std::string::npos) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; its clean-up was finished.",
                   volume);
    } else if (out.find("undone:") != std::string::npos) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; it was put back as it was "
                   "before that restore.",
                   volume);
    }
    return true;
  }
  const auto folder = engine::local_volume_folder(run.docker_client, archive::volume_of(volume));
  if (!folder) {
    return true;
  }
  bool unfinished = false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    unfinished = unfinished || it->path().filename().string().starts_with(archive::RESTORE_STATE);
  }
  if (!unfinished) {
    return true;
  }
  spdlog::warn("Volume '{}' holds a restore that an earlier run left unfinished; it is put right first.", volume);
  return undo_restore(run, volume) != Undo::failed;
}

} // namespace ostrell::flows
