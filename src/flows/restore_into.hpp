// A volume made equal to an archive, all or nothing, with the undo that puts it back.
#pragma once

#include "flows/service_guard.hpp"
#include "run.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// What a restore's undo did: put the volume back (also one the restore had not changed yet: what it unpacked
// removed), finished a restore cut after its swap, found nothing to undo, or failed.
enum class Undo { put_back, finished, nothing, failed };

// The restore script's result lines ("state NAME WORD", RESTORE_SCRIPT): each state folder's name to its word; every
// other line (a name of the volume's own among them, printed escaped) is passed over.
std::map<std::string, std::string> restore_results(const std::string& out);

// What the output of an undo that ended with status 0 says it did (never failed): of the state folder `of` alone when
// given, else of every one it found (put back over finished).
Undo undo_said(const std::string& out, const std::optional<std::string>& of = std::nullopt);

// Puts back a failed or interrupted restore of `volume` from its recorded state folders in a helper of its own; one
// cut after its swap is finished instead, unless its state is in `revert` or an ended run's unwhole stack restore.
// What it did to the state folder `of` when given, else to any.
Undo undo_restore(const Run& run, const std::string& volume, const std::vector<std::string>& revert = {},
                  const std::optional<std::string>& of = std::nullopt);

// The state folder of one restore; restore_into() draws and records one when `name` is nothing.
struct RestoreState {
  std::optional<std::string> name; // recorded by the caller already
  bool prepared = false;           // the archive is unpacked there before the stop
  bool keep = false;               // kept once swapped, with the old entries, for the caller to settle or put back
  std::vector<std::string> exclude; // paths the backup left out of the archive: left in the volume as they are
};

// Makes the volume equal to the archive (with `merge`, laid over it), all or nothing: a failure is undone, and
// `services` stay at 0 when it cannot be (a state folder that could not be made in the volume fails it unchanged);
// returns whether it was restored and the detail.
std::pair<bool, std::string> restore_into(const Run& run, ServiceGuard& guard, const std::string& volume,
                                          const std::string& archive, bool merge,
                                          const std::vector<std::string>& services, const RestoreState& state = {});

// Puts back a restore an ended run left unfinished in `volume` (driver options: not looked into); true when none
// or put back, false after an ERROR naming it; a WARNING for each other entry named like a state folder.
bool settle_unfinished_restore(const Run& run, const std::string& volume);

} // namespace ostrell::flows
