// Start-up: settings, Vault token and archive password, engine connection, log.
#pragma once

#include "run.hpp"
#include "settings.hpp"

#include <optional>
#include <string>

namespace ostrell {

// Runs the start-up steps in order (engine connection, the swarm's run claim, recovery of what
// ended runs left behind, token, Vault, password, log) and returns the run context holding the
// claim; throws ClaimHeld when another run holds it, AuthenticationFailed when Vault refuses
// the token and Error for every other failure.
Run startup(Settings settings);

// The token from the settings when VAULT_TOKEN is set (also when empty), else from the masked
// prompt; throws Error when the prompt's input ends.
std::string obtain_token(const std::optional<std::string>& VAULT_TOKEN);

} // namespace ostrell
