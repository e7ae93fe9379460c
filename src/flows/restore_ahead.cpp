/*
 * Decides whether an archive can be unpacked beside a volume's data while its services run, and
 * follows each state folder until it is cleaned up. A state goes into states_ when unpack()
 * begins, moves to taken_ through take(), and leaves either list when settle_all() runs the
 * helper's "settle" step on it. Its marker on disk goes only after that step succeeded, so a state
 * whose clean-up failed or never ran can still be found. remove_ahead_leftovers() works from those
 * markers alone, for runs that have ended.
 */
#include "flows/restore_ahead.hpp"

#include "archive/runner.hpp"
#include "host/calls.hpp"
#include "host/scripts.hpp"
#include "archive/store.hpp"
#include "host/exchange.hpp"
#include "flows/helper_run.hpp"
#include "flows/restore_into.hpp"
#include "flows/restore_records.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

namespace ostrell::flows {

using terminal::say;

namespace {

namespace fs = std::filesystem;

// Room left for what the services write while the archive is unpacked beside their data.
std::uintmax_t running_margin(std::uintmax_t needed)
{
  // The larger of a tenth of the need and 64 MiB: 2000 MiB needed gives 200 MiB, while 100 MiB
  // needed gives 64 MiB rather than 10. The two meet at 640 MiB.
  return std::max<std::uintmax_t>(needed / 10, std::uintmax_t{64} << 20);
}

} // namespace

// The tests run from the switch to the volume to its space, and the first that fails gives the
// reason, so `facts.free` is read only once it is known to be set.
std::optional<std::string> unpacked_while_stopped(const ArchiveFacts& facts, bool volume_exists, bool allowed)
{
  if (!allowed) {
    return "OSTRELL_RESTORE_AHEAD is off";
  }
  if (!volume_exists) {
    return "the volume does not exist yet";
  }
  if (!facts.free) {
    return "the free space of its file system is not known";
  }
  const auto needed = space_needed(facts);
  // Space that just fits is enough: with 1000 MiB needed the margin is 100 MiB, so 1100 MiB free
  // passes and anything less does not.
  if (*facts.free < needed + running_margin(needed)) {
    return fmt::format("its file system has {} free, and unpacking while the services run needs about {} there",
                       human_size(*facts.free), human_size(needed + running_margin(needed)));
  }
  return std::nullopt;
}

std::string restore_way(const ArchiveFacts& facts, std::optional<bool> merge, bool volume_exists, bool allowed)
{
  if (const auto why = unpacked_while_stopped(facts, volume_exists, allowed)) {
    return "unpacked while stopped: " + *why;
  }
  // `merge` is empty while the choice between merge and replace is still open, so the words have
  // to cover both.
  if (!merge) {
    return "unpacked beside the volume before the stop, put in place while stopped (a merge: laid over hard links "
           "of its entries then)";
  }
  return *merge ? "unpacked beside the volume before the stop, laid over hard links of its entries while stopped"
                : "unpacked beside the volume before the stop, put in place while stopped";
}

AheadRestores::~AheadRestores()
{
  // An exception leaving a destructor would end the program through std::terminate. After a
  // completed settle_all() both lists are empty and this call does nothing.
  try {
    settle_all();
  } catch (...) {
    // A second interrupt ends the program; what is left is removed by the next restore or
    // backup of the volume.
  }
}

bool AheadRestores::unpack(const std::string& volume, const std::string& archive)
{
  const std::string state = record_restore_state(run_, volume);
  say(fmt::format("Unpacking the archive of volume '{}' beside its data while its services run...", volume));
  // Set before the helper starts, so that when run_helper() throws, the entry is still there for
  // settle_all(), at the latest from the destructor.
  states_[volume] = state; // an interrupt inside removes what it unpacked
  if (run_helper(run_, run_.helper.restore_prepare(volume, archive, state), "Volume Unpack", volume)) {
    return true;
  }
  spdlog::warn("The archive of volume '{}' could not be unpacked before the stop; it is unpacked while the services "
               "are stopped.",
               volume);
  // Taken out first, so settle_all() does not settle the same state a second time. The result of
  // settle() is not needed here: on failure the marker stays for a later start.
  states_.erase(volume);
  settle(volume, state, "Restore Discard");
  return false;
}

// Moves the entry from states_ to taken_, so a second call for the same volume returns nothing.
// From then on settle_all() reports a failure as old content left behind, not as an unpacked
// archive.
std::optional<std::string> AheadRestores::take(const std::string& volume)
{
  const auto found = states_.find(volume);
  if (found == states_.end()) {
    return std::nullopt;
  }
  // Copied before the erase, which destroys the string that `found` points to.
  std::string state = found->second;
  states_.erase(found);
  taken_.emplace_back(volume, state);
  return state;
}

void AheadRestores::take_over(const std::string& volume, const std::string& state)
{
  taken_.emplace_back(volume, state);
}

// Only forgets the entry in memory, so settle_all() passes it by; no helper runs and no marker is
// removed here.
void AheadRestores::drop(const std::string& volume)
{
  std::erase_if(taken_, [&volume](const auto& taken) { return taken.first == volume; });
}

void AheadRestores::settle_all()
{
  // Each entry is copied and removed before its helper runs. A failing helper therefore cannot
  // make the loop run forever, and if one throws, the entries not yet reached are still listed for
  // the destructor's call.
  while (!states_.empty()) {
    const auto [volume, state] = *states_.begin();
    states_.erase(states_.begin());
    if (!settle(volume, state, "Restore Discard")) {
      spdlog::warn("The archive unpacked beside volume '{}' could not be removed; the next start of ostrell, or the "
                   "next restore or backup of the volume, removes it.",
                   volume);
    }
  }
  // Swapped in (what the volume held before goes now that its services run again), or put
  // back by the undo of its restore (nothing is left).
  while (!taken_.empty()) {
    const auto [volume, state] = taken_.back();
    taken_.pop_back();
    if (!settle(volume, state, "Restore Clean-up")) {
      spdlog::warn("What volume '{}' held before its restore could not be removed from the volume; the next start of "
                   "ostrell, or the next restore or backup of the volume, removes it.",
                   volume);
    }
  }
}

// Both lists use the same "settle" step; `action_name` only changes the name the helper run goes
// by. The marker must go last: removed before a helper that then fails, it would leave a folder
// that no later start knows of.
bool AheadRestores::settle(const std::string& volume, const std::string& state, const char* action_name) const
{
  if (!run_cleanup_helper(run_, run_.helper.restore_step(volume, "settle", state), action_name, volume)) {
    return false;
  }
  unmark(state);
  return true;
}

void AheadRestores::unmark(const std::string& state) const
{
  forget_restore_states(run_.store().root(), {state});
}

void remove_ahead_leftovers(host::CleanupHost& cleanups, const std::string& image, const std::string& backup_root,
                            const RunId& self, const std::function<void(const std::string&)>& say)
{
  const fs::path folder = records_folder(backup_root);
  // A volume swapped by a stack restore that did not swap every volume of its stack goes back.
  const auto unwhole = unwhole_stack_states(backup_root, self);
  for (const auto& marker : host::ended_markers(folder, host::RESTORE_STATE, 2, self)) {
    std::error_code ignored;
    const std::string& state = marker.name;
    const std::string& node = marker.lines[0];
    const std::string& volume = marker.lines[1];
    // Both names come from a file and end up in helper commands, so a marker with other characters
    // is never acted on; only the marker file is removed.
    const bool plain = state.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
                       archive::valid_item_name(volume);
    // A state of a stack restore that did not swap every volume is undone; any other is settled,
    // which removes what is left beside the volume.
    const bool back = std::find(unwhole.begin(), unwhole.end(), state) != unwhole.end();
    const auto discard = back ? host::restore_undo_command(image, volume, {state}, true)
                              : host::restore_step_command(image, volume, "settle", state);
    bool removed = false;
    if (!plain) {
      removed = true; // not a marker of ours: nothing to do
    } else if (!cleanups.here(node)) {
      // Only success or failure is looked at for a run on another node, not the word for what was
      // done, so the messages name both possible outcomes.
      removed = cleanups.run_there(discard, node, "discard").ok;
      if (removed) {
        say(back ? fmt::format("Put right volume '{}' on node {}, swapped by a stack restore of an earlier run that "
                               "ended before every volume of its stack was: put back as it was, or its clean-up "
                               "finished.",
                               volume, node.substr(0, 12))
                 : fmt::format("Removed what a restore of an earlier run that has ended left beside volume '{}' (the "
                               "archive it unpacked, or what the volume held before), on node {}.",
                               volume, node.substr(0, 12)));
      }
    } else if (!cleanups.has_volume(archive::volume_of(volume))) {
      removed = true; // gone, and what was unpacked in it with it
    } else {
      const auto ended = cleanups.run_here(discard);
      const ProcessResult& result = ended.here;
      removed = ended.ok;
      // The helper's word for this state only picks the message. Whether the marker may go is
      // decided by `ended.ok`, and a word not named below is passed over in silence.
      const std::string said = restore_results(result.out)[state];
      if (back && (said == "undone" || said == "unchanged")) {
        // Also a revert of one whose swap had not begun: the volume is as it was.
        say(fmt::format("Volume '{}' was put back as it was before a stack restore of an earlier run that ended before "
                        "every volume of its stack was restored.",
                        volume));
      } else if (said == "discarded") {
        say(fmt::format("Removed what a restore of an earlier run that has ended had unpacked beside volume '{}'.",
                        volume));
      } else if (said == "finished") {
        say(fmt::format("Removed what volume '{}' held before the restore of an earlier run that has ended.", volume));
      }
    }
    // A marker that stays is what makes the next start try again. An error while removing it is
    // ignored, and the same marker is then handled once more.
    if (removed) {
      fs::remove(marker.path, ignored);
    } else {
      say(fmt::format("What a restore of an earlier run unpacked beside volume '{}' could not be removed; the next "
                      "start tries again.",
                      volume));
    }
  }
  forget_ended_stack_restores(backup_root, self);
  // fs::remove does not delete a folder that still holds something; it reports that through
  // `error`, which is ignored, so remaining markers keep their folder.
  std::error_code error;
  fs::remove(folder, error); // once it holds no marker
}

} // namespace ostrell::flows
