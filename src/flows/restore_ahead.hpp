// Restores unpacked before the stop: while the services still run, the archive is unpacked
// into a state folder on the volume's own file system; once they are stopped the unpacked tree
// is put in place by renames (a merge first links the volume's entries the archive does not
// hold into it), so the downtime no longer grows with the data; what the volume held before is
// removed once the services run again.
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

// Why a restore of an archive with `facts` is unpacked while the services are stopped rather
// than before: the setting turned off (`allowed` false), a volume that does not exist yet or
// whose free space is not known, or a file system without the room for the unpacked tree and
// what the running services may write meanwhile (a tenth of the tree, at least 64 MiB);
// nothing when it is unpacked before the stop (a merge then lays it over hard links of the
// volume's entries once stopped).
std::optional<std::string> unpacked_while_stopped(const ArchiveFacts& facts, bool volume_exists, bool allowed = true);

// The plan's words for the way `volume`'s restore goes (see unpacked_while_stopped()).
std::string restore_way(const ArchiveFacts& facts, std::optional<bool> merge, bool volume_exists,
                        bool allowed = true);

// The restores of a run unpacked ahead of their stop, by volume, each with its state folder
// and a marker under the backup root that names it until it is cleaned up or removed (for the
// start after a killed run). The ones not swapped in by the end (an interrupt, a failure
// before the stop) are removed: the volumes stay as they were.
class AheadRestores {
public:
  explicit AheadRestores(const Run& run) : run_(run) {}
  AheadRestores(const AheadRestores&) = delete;
  AheadRestores& operator=(const AheadRestores&) = delete;
  ~AheadRestores();

  // Unpacks `archive` beside `volume`'s entries while its services run, with one line saying
  // so; false (the volume untouched, nothing left of it) when the helper failed, and the
  // restore then unpacks while stopped. Throws Interrupted (what it unpacked is removed).
  bool unpack(const std::string& volume, const std::string& archive);

  // The state folder of `volume`'s unpacked restore, taken over by the caller (its swap or its
  // undo is then the caller's, its clean-up settle_all()'s); nothing when there is none.
  std::optional<std::string> take(const std::string& volume);

  // Adds the state folder `state` recorded for `volume`'s restore while stopped, kept once
  // swapped (a stack restore's), to those taken: settle_all() cleans it up.
  void take_over(const std::string& volume, const std::string& state);

  // Drops `volume`'s taken state folder, which the caller put back (nothing is left to settle).
  void drop(const std::string& volume);

  // Once the services run again: removes every unpacked restore not taken, and what the
  // volumes of those swapped in held before.
  void settle_all();

private:
  // The settle step of `state` in `volume` (its helper named `action_name`), then its marker
  // removed; false when the helper failed (the marker stays).
  bool settle(const std::string& volume, const std::string& state, const char* action_name) const;
  // Removes the marker of `state`.
  void unmark(const std::string& state) const;

  const Run& run_;
  std::map<std::string, std::string> states_; // volume to its state folder
  std::vector<std::pair<std::string, std::string>> taken_; // volumes and states taken over
};

// Removes what restores of runs that have ended unpacked beside a volume and never swapped in
// (a run killed before its stop): a helper on the volume's node for each marker that such a
// run left under the backup root `backup_root`, run by `cleanups`, with one line through `say` each.
void remove_ahead_leftovers(host::CleanupHost& cleanups, const std::string& image, const std::string& backup_root,
                            const RunId& self, const std::function<void(const std::string&)>& say);

} // namespace ostrell::flows
