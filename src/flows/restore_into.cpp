#include "flows/restore_into.hpp"

#include "host/scripts.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "flows/restore_check.hpp"
#include "flows/restore_records.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace ostrell::flows {

namespace {

// The names an undo's output says it left alone (entries that are no restore's state folder).
std::vector<std::string> left_alone(const std::string& out)
{
  static constexpr std::string_view head = "left alone: ";
  static constexpr std::string_view tail = " is not a state folder";
  std::vector<std::string> names;
  for (size_t start = 0; start < out.size();) {
    const size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line(out.data() + start, end - start);
    if (line.starts_with(head) && line.find(tail) != std::string_view::npos) {
      names.emplace_back(line.substr(head.size(), line.rfind(tail) - head.size()));
    }
    start = end + 1;
  }
  return names;
}

// One WARNING for each entry of `volume` whose name only looks like a restore's state folder.
void warn_left_alone(const std::string& volume, const std::vector<std::string>& names)
{
  for (const auto& name : names) {
    spdlog::warn("Volume '{}' holds '{}', which no restore of ostrell recorded: it is the volume's own entry, left "
                 "as it is and backed up as any other.",
                 volume, printable(name));
  }
}

// The recorded state folders of `volume` put right in helpers named `action_name`: those of
// `revert` and of stack restores ended runs left not whole put back, the others undone (also
// when there is none: the undo names what it leaves alone), each one's record removed once its
// helper succeeded; their output into `out`. False when a helper failed.
bool undo_states(const Run& run, const std::string& volume, const std::vector<std::string>& revert,
                 const std::string& action_name, std::string& out)
{
  const std::string& root = run.store().root();
  const auto [back, rest] = revert_or_undo(recorded_states(root, volume), unwhole_stack_states(root, run.id), revert);
  if (!back.empty()) {
    if (!run_cleanup_helper(run, run.helper.restore_undo(volume, back, true), action_name, volume, &out)) {
      return false;
    }
    forget_restore_states(root, back);
    if (rest.empty()) {
      return true;
    }
  }
  std::string more;
  if (!run_cleanup_helper(run, run.helper.restore_undo(volume, rest), action_name, volume, &more)) {
    return false;
  }
  out += more;
  forget_restore_states(root, rest);
  return true;
}

} // namespace

std::map<std::string, std::string> restore_results(const std::string& out)
{
  static constexpr std::string_view head = "state ";
  std::map<std::string, std::string> results;
  for (size_t start = 0; start < out.size();) {
    const size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line(out.data() + start, end - start);
    start = end + 1;
    const size_t space = line.find(' ', head.size());
    if (!line.starts_with(head) || space == std::string_view::npos || space == head.size() ||
        line.find(' ', space + 1) != std::string_view::npos || space + 1 == line.size()) {
      continue;
    }
    results[std::string(line.substr(head.size(), space - head.size()))] = std::string(line.substr(space + 1));
  }
  return results;
}

Undo undo_said(const std::string& out, const std::optional<std::string>& of)
{
  bool back = false, finished = false;
  for (const auto& [state, word] : restore_results(out)) {
    if (of && state != *of) {
      continue;
    }
    back = back || word == "undone" || word == "unchanged";
    finished = finished || word == "finished";
  }
  return back ? Undo::put_back : finished ? Undo::finished : Undo::nothing;
}

Undo undo_restore(const Run& run, const std::string& volume, const std::vector<std::string>& revert,
                  const std::optional<std::string>& of)
{
  std::string out;
  if (undo_states(run, volume, revert, "Restore Undo", out)) {
    const Undo said = undo_said(out, of);
    if (said == Undo::put_back) {
      spdlog::warn("Volume '{}' was put back as it was before the restore.", volume);
    } else if (said == Undo::finished) {
      spdlog::warn("Volume '{}' was restored; the clean-up its restore left was finished.", volume);
    } else {
      spdlog::warn("Volume '{}' held nothing of its restore to put back: the restore had not changed it, or had "
                   "ended with its clean-up.",
                   volume);
    }
    return said;
  }
  spdlog::error("Volume '{}' could not be put back: its content from before the restore is kept in a folder {}-... "
                "inside it; the next restore of the volume, or the next start after an interrupted run, puts it back "
                "first.",
                volume, host::RESTORE_STATE);
  return Undo::failed;
}

std::pair<bool, std::string> restore_into(const Run& run, ServiceGuard& guard, const std::string& volume,
                                          const std::string& archive, bool merge,
                                          const std::vector<std::string>& services, const RestoreState& use)
{
  // The state folder's name is recorded before the helper makes it: only a recorded one is
  // ever undone. Those of earlier restores of the volume are undone by the helper first.
  std::string state;
  try {
    state = use.name ? *use.name : record_restore_state(run, volume);
  } catch (const Error& e) {
    spdlog::error("The restore of volume '{}' could not be recorded: {}", volume, e.what());
    return {false, "not restored: its state folder could not be recorded under the backup root"};
  }
  auto earlier = recorded_states(run.store().root(), volume);
  std::erase(earlier, state);
  // A kept state is put back, never finished: the stack's other volumes may not be restored.
  const std::vector<std::string> own = use.keep ? std::vector<std::string>{state} : std::vector<std::string>{};
  bool ok = false;
  std::string out;
  try {
    ok = use.prepared ? run_helper(run, run.helper.restore_step(volume, "swap", state, merge, earlier, use.exclude), "Volume Swap",
                                   volume, {.output = &out})
                      : run_helper(run, run.helper.tar_restore(volume, archive, merge, state, earlier, use.keep, use.exclude),
                                   "Volume Restore", volume, {.output = &out});
  } catch (...) {
    if (undo_restore(run, volume, own, state) == Undo::failed) {
      guard.hold(services, volume);
    }
    throw;
  }
  const std::string done = (merge ? "merged from " : "restored from ") + archive;
  // Its services come back where the restored data is.
  const auto pin = [&] {
    if (const auto home = run.site(volume).home) {
      guard.pin(services, *home);
    }
  };
  if (ok) {
    // Its own state folder is gone (an ahead or kept one goes once the services run again),
    // and every earlier one was undone before it.
    forget_restore_states(run.store().root(), earlier);
    if (!use.prepared && !use.keep) {
      forget_restore_states(run.store().root(), {state});
    }
    pin();
    return {true, done};
  }
  const bool unmade = restore_results(out)[state] == "not-made";
  const Undo undone = undo_restore(run, volume, own, state);
  if (unmade && undone != Undo::failed) {
    spdlog::error("Volume '{}' was not restored: the restore's state folder could not be made in it (a read-only or "
                  "full file system, or an immutable top folder); the volume holds what it held.",
                  volume);
    return {false, "not restored: its state folder could not be made in the volume; the volume was not changed"};
  }
  switch (undone) {
  case Undo::finished:
    pin();
    return {true, done};
  case Undo::put_back:
    return {false, "extraction of " + archive + " failed; the volume was put back as it was"};
  case Undo::nothing:
    return {false, "extraction of " + archive + " failed; its undo found nothing of it to put back"};
  default:
    guard.hold(services, volume);
    return {false, "extraction of " + archive + " failed; the volume could not be put back"};
  }
}

bool settle_unfinished_restore(const Run& run, const std::string& volume)
{
  const auto recorded = recorded_states(run.store().root(), volume);
  if (run.site(volume).elsewhere()) {
    // This host cannot look into another node's volume: the undo there finds what a run left
    // (and says nothing when there is nothing).
    std::string out;
    if (!undo_states(run, volume, {}, "Restore Check", out)) {
      spdlog::error("Volume '{}' could not be checked for a restore an earlier run left unfinished.", volume);
      return false;
    }
    // Only a state folder that was recorded and found speaks.
    const Undo said = undo_said(out);
    if (said == Undo::put_back) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; it was put back as it was "
                   "before that restore.",
                   volume);
    } else if (said == Undo::finished) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; its clean-up was finished.",
                   volume);
    }
    warn_left_alone(volume, left_alone(out));
    return true;
  }
  const auto folder = engine::local_volume_folder(run.docker_client, archive::volume_of(volume));
  if (!folder) {
    return true;
  }
  std::vector<std::string> unrecorded;
  bool unfinished = false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (std::find(recorded.begin(), recorded.end(), name) != recorded.end()) {
      unfinished = true;
    } else if (name.starts_with(host::RESTORE_STATE)) {
      unrecorded.push_back(name);
    }
  }
  std::sort(unrecorded.begin(), unrecorded.end());
  warn_left_alone(volume, unrecorded);
  if (!unfinished) {
    return true;
  }
  spdlog::warn("Volume '{}' holds a restore that an earlier run left unfinished; it is put right first.", volume);
  return undo_restore(run, volume) != Undo::failed;
}

} // namespace ostrell::flows
