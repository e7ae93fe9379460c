// Restores unpacked before the stop: the archive is unpacked into a state folder on the volume's file system while
// the services run, put in place by renames once they are stopped (a merge first hard-links the volume's other
// entries into it), and the old content removed once they run again.
#pragma once

#include "flows/restore_check.hpp"
#include "engine/connection.hpp"
#include "host/cleanup.hpp"
#include "run.hpp"
#include "util/identity.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// Why a restore with `facts` is unpacked while stopped rather than before: not `allowed`, no volume yet, its free
// space unknown or too small for the tree plus a margin; nothing when it is unpacked before the stop.
std::optional<std::string> unpacked_while_stopped(const ArchiveFacts& facts, bool volume_exists, bool allowed = true);

// The plan's words for the way the restore goes (see unpacked_while_stopped()).
std::string restore_way(const ArchiveFacts& facts, std::optional<bool> merge, bool volume_exists,
                        bool allowed = true);

// A run's restores unpacked ahead of their stop, by volume, each with its state folder and a marker under the
// backup root until it is cleaned up; those not swapped in by the end are removed, their volumes left as they were.
class AheadRestores {
public:
  explicit AheadRestores(const Run& run) : run_(run) {}
  AheadRestores(const AheadRestores&) = delete;
  AheadRestores& operator=(const AheadRestores&) = delete;
  ~AheadRestores();

  // Unpacks `archive` beside `volume`'s entries while its services run; false (volume untouched, nothing left) when
  // the helper failed. Throws Interrupted (what it unpacked is removed).
  bool unpack(const std::string& volume, const std::string& archive);

  // The state folder of `volume`'s unpacked restore, whose swap or undo is now the caller's (its clean-up
  // settle_all()'s); nothing when there is none.
  std::optional<std::string> take(const std::string& volume);

  // Adds `state`, recorded for `volume`'s restore while stopped and kept once swapped, to those settle_all() cleans.
  void take_over(const std::string& volume, const std::string& state);

  // Drops `volume`'s taken state folder, which the caller put back.
  void drop(const std::string& volume);

  // Once the services run again: removes every unpacked restore not taken, and the old content of those swapped in.
  void settle_all();

private:
  // Settles `state` in `volume` and removes its marker; false when the helper failed (the marker stays).
  bool settle(const std::string& volume, const std::string& state, const char* action_name) const;
  // Removes the marker of `state`.
  void unmark(const std::string& state) const;

  const Run& run_;
  std::map<std::string, std::string> states_; // volume to its state folder
  std::vector<std::pair<std::string, std::string>> taken_; // volumes and states taken over
};

// Removes what ended runs' restores unpacked and never swapped in, by a helper through `cleanups` on the volume's
// node for each marker left under `backup_root`, with one line through `say` each.
void remove_ahead_leftovers(host::CleanupHost& cleanups, const std::string& image, const std::string& backup_root,
                            const RunId& self, const std::function<void(const std::string&)>& say);

} // namespace ostrell::flows
