// Start-up: settings, Vault token and archive password, engine connection, log.
#pragma once

#include "run.hpp"
#include "settings.hpp"

#include <optional>
#include <string>

namespace ostrell {

// Runs start-up (engine, run claim, recovery of what ended runs left, token, Vault, password, log; with `may_restore`
// the age identity too); the run holding the claim. A `dry_run` changes nothing: it takes no claim and clears nothing
// (what ended runs left may be another run's to clear). Throws ClaimHeld when another run holds it,
// AuthenticationFailed for a refused token, else Error.
Run startup(Settings settings, bool may_restore = true, bool dry_run = false);

// The age identity in the file `path`, which must be a regular file of root's that no one else may read or write;
// throws Error naming the file and what is wrong.
Secret read_identity_file(const std::string& path);

// VAULT_TOKEN when set (also when empty), else the masked prompt's answer; throws Error when its input ends.
std::string obtain_token(const std::optional<std::string>& VAULT_TOKEN);

} // namespace ostrell
