// Start-up: settings, Vault token and archive password, engine connection, log.
#pragma once

#include "engine/recovery.hpp"
#include "run.hpp"
#include "settings.hpp"
#include "vault.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// Runs start-up (engine, run claim, recovery of what ended runs left, token, Vault, password, log; with `may_restore`
// the age identity too); the run holding the claim. A `dry_run` changes nothing: it takes no claim and clears nothing
// (what ended runs left may be another run's to clear). A `tar_restore` (a restore, which writes no zip) goes on
// without the zip password when the Vault secret or its field is missing or empty, saying so (Run::password_missing);
// the token is checked all the same. Throws ClaimHeld when another run holds it, AuthenticationFailed for a refused
// token, else Error.
Run startup(Settings settings, bool may_restore = true, bool dry_run = false, bool tar_restore = false);

// The guardians' log below the backup root: what each one found and did, stamped lines appended.
inline constexpr const char* GUARDIAN_LOG = ".ostrell-guardian.log";

// Only start-up's clean-ups, as `ostrell recover` and a guardian do them: the engine connection, the swarm's claim
// taken as a run takes it (and given back at the end), the recovery of what ended runs left; the services still held
// at 0 by runs that have ended. The caller holds the host's lock. Throws ClaimHeld when another run holds the claim,
// else Error.
std::vector<engine::HeldService> recover_ended_runs(const Settings& settings);

// The age identity in the file `path`, which must be a regular file of root's that no one else may read or write
// (opened without following a link, and without waiting: a FIFO is refused at once); throws Error naming the file and
// what is wrong.
Secret read_identity_file(const std::string& path);

// VAULT_TOKEN when set (also when empty), else the masked prompt's answer; throws AuthenticationFailed when its input
// ends.
std::string obtain_token(const std::optional<std::string>& VAULT_TOKEN);

// The token start-up checks, and where it came from.
struct GivenToken {
  std::string token;
  std::string from; // "VAULT_TOKEN", "VAULT_TOKEN_FILE /path" or "the prompt"
};

// VAULT_TOKEN when set (also when empty), else the token in `token_file` when one is named (read_token_file(), whose
// refusal becomes AuthenticationFailed's cause), else the masked prompt's answer (obtain_token()).
GivenToken given_token(const std::optional<std::string>& VAULT_TOKEN, const std::string& token_file);

// Has Vault check `given`'s token through `client`; throws AuthenticationFailed with its cause (no token given, the
// token refused, Vault unreachable or in another state) unless Vault accepts it.
void check_token(const vault::Client& client, const GivenToken& given);

} // namespace ostrell
