// Start-up: settings, Vault token and archive password, engine connection, log.
#pragma once

#include "engine/connection.hpp"
#include "settings.hpp"

#include <string>

namespace ostrell {

// What start-up produces; fixed for the rest of the run and only read afterwards.
struct Run {
  Settings settings;
  std::string BACKUP_PASSWORD;
  engine::Connection docker_client;
};

// Runs the start-up steps in order and returns the run's objects; throws
// AuthenticationFailed when Vault refuses the token and Error for every other failure.
Run startup();

// The token from VAULT_TOKEN when it is set (also when empty), else from the masked
// prompt; throws Error when the prompt's input ends.
std::string obtain_token();

} // namespace ostrell
