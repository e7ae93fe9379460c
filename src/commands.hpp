// The commands of the command line, each one action by names (the menu's flows underneath).
#pragma once

#include "archive/store.hpp"
#include "command_line.hpp"
#include "engine/placement.hpp"
#include "engine/recovery.hpp"
#include "remote_copies.hpp"
#include "run.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell {

// The id of the node the --node value `name` names among `members`; throws UsageError for none or several.
std::string node_option(const std::vector<engine::SwarmMember>& members, const std::string& name);

// The stacks of `deployed` that neither list of names leaves out (in their order), and the names that match none of
// them.
struct StackSelection {
  std::vector<std::string> stacks;
  std::vector<std::string> unmatched;
};
StackSelection leave_out_stacks(const std::vector<std::string>& deployed, const std::vector<std::string>& from_settings,
                                 const std::vector<std::string>& from_command_line);

// Runs backup or restore on the run; the exit status (0 all done, 1 an item failed).
int run_invocation(const Run& run, const Invocation& invocation);

// The names of the stacks deployed in the swarm, or nothing when the engine cannot be asked.
std::optional<std::set<std::string>> deployed_stacks(const engine::EngineSettings& engine);

// Throws Error with one line for the named stacks that are not in `deployed` (nothing: the engine could not say,
// and nothing is refused), have no folder in the store and that `on_record` (when given) does not know:
// "no stack NAME: not deployed and no archives under ROOT".
void refuse_unknown_stacks(const std::vector<std::string>& stacks, const std::optional<std::set<std::string>>& deployed,
                           const archive::Store& store,
                           const std::function<bool(const std::string& stack)>& on_record = {});

// Prints the archives (of the named stacks, or all) with time, size, kind and checksum, and the backup runs; 0.
int list_archives(const archive::Store& store, const std::vector<std::string>& stacks);

// Prints the services runs left at 0 (of the named stacks, or all), who holds each and how it comes back; when
// the engine cannot be asked, a warning on standard error. Those of them that runs which have ended left.
std::vector<engine::HeldService> list_held_services(const engine::EngineSettings& engine,
                                                    const std::vector<std::string>& stacks);

// Removes (with `dry_run` only lists) what a retention of `keep` removes; 0, or 1 when a file could not be removed.
int prune_archives(const archive::Store& store, unsigned keep, bool dry_run);

// Prints what the remote `name` (as resolve_remote() takes it) holds of the named stacks, or of all, in
// list_archives()'s form; 0. Throws Error when it cannot be listed.
int list_remote(const Settings& settings, const std::string& name, const std::vector<std::string>& stacks);

// The retention of prune_archives() on each remote of the settings, or on the one `name` names; a remote that cannot
// be listed or refuses a deletion is a warning and the next goes on; 0.
int prune_remotes(const Settings& settings, const std::optional<std::string>& name, unsigned keep, bool dry_run);

// For a restore --from-remote: its archives copied from the remote into `copies` (a run of each stack, or the volume's
// archive); throws Error naming the remote when it holds none, RemoteError when a copy fails.
void fetch_for_restore(const Settings& settings, const Invocation& invocation, const FetchedCopies& copies);

} // namespace ostrell
