// A volume made equal to an archive, all or nothing, with the undo that puts it back.
#pragma once

#include "flows/service_guard.hpp"
#include "run.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// What the undo of a restore did: put the volume back, finished a restore cut after its swap,
// found no state folder that held anything of the volume (the restore had not changed it, or
// had ended with its clean-up), or failed.
enum class Undo { put_back, finished, nothing, failed };

// What an undo's output (RESTORE_SCRIPT's) says it did, for one that ended with status 0: put
// back (also a restore whose swap had not begun: the volume is as it was), finished, or nothing.
Undo undo_said(const std::string& out);

// Puts back a volume whose restore failed or was interrupted, in a helper of its own (the
// restore's helper has been stopped by then), from the state folders recorded for it; a
// restore cut after its swap is finished instead, unless its state is one of `revert` (kept by
// a stack restore) or of a stack restore an ended run left not whole: that one is put back.
Undo undo_restore(const Run& run, const std::string& volume, const std::vector<std::string>& revert = {});

// The state folder of one restore: recorded by the caller already (`name`; the archive unpacked
// there before the stop when `prepared`), else drawn and recorded by restore_into(); with
// `keep` (a volume of a stack restore), kept once swapped, with the volume's old entries, for
// the caller to settle or put back.
struct RestoreState {
  std::optional<std::string> name;
  bool prepared = false;
  bool keep = false;
};

// Makes the volume equal to the archive (with `merge`, lays the archive over its content), all
// or nothing: a restore that fails or is interrupted is undone; the services that use the
// volume stay at 0 when it cannot be undone. The detail says which. With a prepared `state`,
// the tree unpacked before the stop is put in place.
std::pair<bool, std::string> restore_into(const Run& run, ServiceGuard& guard, const std::string& volume,
                                          const std::string& archive, bool merge,
                                          const std::vector<std::string>& services, const RestoreState& state = {});

// Puts back a volume that holds a restore an ended run left unfinished (a recorded state folder
// seen in the volume's host folder, or for a volume of another node, found by the undo there;
// a volume with driver options is not looked into), so that nothing reads it half restored;
// true when there was none or it was put back, false after an ERROR naming the volume. Each
// other entry whose name begins with RESTORE_STATE gets one WARNING naming it.
bool settle_unfinished_restore(const Run& run, const std::string& volume);

} // namespace ostrell::flows
