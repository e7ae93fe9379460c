#include "startup.hpp"

#include "errors.hpp"
#include "log.hpp"
#include "terminal/prompt.hpp"
#include "vault.hpp"

#include <cstdlib>
#include <iostream>

namespace ostrell {

std::string obtain_token()
{
  if (const char* token = std::getenv("VAULT_TOKEN")) {
    return token;
  }
  const auto typed = terminal::read_masked("Valult root token : ");
  if (!typed) {
    throw Error("no Vault token given: the input ended at the token prompt");
  }
  return *typed;
}

Run startup()
{
  Run run;
  run.settings = settings_from_environment();
  const std::string token = obtain_token();
  const vault::Client client_vault = vault::make_client(run.settings.VAULT_ADDR, token);
  if (!vault::token_accepted(client_vault)) {
    throw AuthenticationFailed();
  }
  std::cout << "Connected to Vault" << std::endl;
  run.BACKUP_PASSWORD = vault::get_secret(client_vault, TOKEN_PATH, PASSWORD_FIELD);
  run.docker_client = engine::open_connection();
  log::setup();
  return run;
}

} // namespace ostrell
