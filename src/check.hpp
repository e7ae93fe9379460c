// `ostrell check`: whether everything a run needs is in place, one line per item, changing nothing (the one write is a
// probe file of its own in the backup root, and the staging probe's in the staging folder, each removed again). Each
// item's check is a free function with a plain result; the printing is apart.
#pragma once

#include "engine/claim.hpp"
#include "engine/connection.hpp"
#include "engine/placement.hpp"
#include "remote/remote.hpp"
#include "settings.hpp"
#include "util/identity.hpp"
#include "util/secret.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::check {

// How one item stands: a warning does not fail the check.
enum class Level { ok, warning, failed };

// One item's line: what was checked, and OK or the cause with what to do.
struct Result {
  Level level = Level::ok;
  std::string item; // "engine", "backup root", ...
  std::string text; // what was found; a failure's ends with " — " and the fix
  bool operator==(const Result&) const = default;
};

// An item that passes, with what was found.
Result ok(const std::string& item, const std::string& text);

// An item that passes with a reservation, which does not fail the check.
Result warning(const std::string& item, const std::string& text);

// An item that fails: `cause`, then " — " and `fix`, what to do.
Result failed(const std::string& item, const std::string& cause, const std::string& fix);

// "OK      item: text", "WARNING item: text" or "FAILED  item: text".
std::string line_of(const Result& result);

// The settings, and their line.
struct SettingsCheck {
  Result result;
  std::optional<Settings> settings; // nothing when they do not read
};

// The settings from the environment as settings_from() reads them.
SettingsCheck check_settings();

// The engine, and what later items need of it.
struct EngineCheck {
  Result result;
  std::optional<engine::Connection> connection; // nothing when the engine cannot be reached
  engine::SwarmNode node;
  std::vector<engine::SwarmMember> members; // the swarm's nodes
};

// Whether the engine answers and this node is a manager of a swarm, with its ready nodes.
EngineCheck check_engine(const engine::EngineSettings& settings);

// Vault, and the names of the secret's fields that hold text (never their values).
struct VaultCheck {
  Result result;
  std::optional<std::set<std::string>> fields; // nothing when the secret could not be read
  std::optional<Secret> age_identity = {};     // the field age_identity's text, when it has one (never shown)
};

// Vault reachable, the token accepted and the secret's "password" field there, never shown; the token from VAULT_TOKEN,
// else the masked prompt when `terminal`, else a failure saying so.
VaultCheck check_vault(const Settings& settings, bool terminal);

// With age recipients or an identity file: what opens encrypted archives for a restore, OSTRELL_AGE_IDENTITY_FILE or
// the secret's field age_identity (`vault`'s); a missing one is a warning, else check_identity_opens().
Result check_age_identity(const Settings& settings, const VaultCheck& vault);

// Whether `identity` (from `from`: "Vault", "the file PATH"; its fix names `into`) opens what is encrypted to
// `recipients`: failed when it is not an age identity or none of its public keys (age-keygen -y, ssh-keygen -y) is
// among them, naming both; a warning when the tool that derives them is not installed here.
Result check_identity_opens(const Secret& identity, const std::string& from, const std::string& into,
                            const std::vector<std::string>& recipients);

// The backup root: a folder, on a file system mounted there or above it (failed on the root file system: a share
// that is not mounted), writable (a probe file of a unique name made and removed), and its free space.
Result check_backup_root(const std::string& root);

// The helper image on this node: present, and runs providing host::HELPER_TOOLS (a missing optional one warns).
Result check_image_here(const engine::Connection& connection, const std::string& image, const RunId& self);

// The helper image on another ready node `node`: a job pinned there runs the same tools check; waits up to two minutes
// (a node that is not active takes no job: a warning, unchecked).
Result check_image_on(const engine::Connection& connection, const std::string& image, const RunId& self,
                      const engine::SwarmMember& node);

// The staging folder on this node (`staging_dir`, empty: off): there, a folder, writable, keeping extended attributes
// and ACLs (by the staging probe, through a helper), and its free space; `image_runs`: whether a helper runs here.
Result check_staging(const engine::Connection& connection, const std::string& image, const RunId& self,
                     const std::string& staging_dir, bool image_runs);

// The staging folder on another ready node `node`, the same path: a job pinned there binds it (a missing one refuses
// the job, so nothing is made) and runs the staging probe; its status answers.
Result check_staging_on(const engine::Connection& connection, const std::string& image, const RunId& self,
                        const std::string& staging_dir, const engine::SwarmMember& node);

// The host's run lock (`lock_file`): free, or held by whom; the lock is tried without waiting and let go at once.
Result check_lock(const std::string& lock_file);

// The swarm's run claim `name`: absent, or held by whom (`self`: this process, which judges whether it ended).
Result check_claim(const engine::Connection& connection, const std::string& name, const RunId& self);

// The services held at 0 by their stop labels: failed naming those that runs which have ended left (`self`: this
// process, which judges whether they ended), a warning for those of a run out of sight, OK for a run under way.
Result check_held_services(const engine::Connection& connection, const RunId& self);

// One remote of OSTRELL_REMOTES: its path listed one level deep.
Result check_remote(const remote::Remote& remote);

// Every item in order, each after the others' failures where it can still be checked; `terminal`: whether standard
// input is a terminal (the token prompt).
std::vector<Result> run_checks(bool terminal);

// Runs the checks and prints one line each on standard output; 0 when none failed, else 1.
int check_command();

} // namespace ostrell::check
