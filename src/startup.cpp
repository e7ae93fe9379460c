#include "startup.hpp"

#include "archive/store.hpp"
#include "engine/recovery.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "vault.hpp"

#include <fmt/format.h>

#include <iostream>
#include <utility>

namespace ostrell {

std::string obtain_token(const std::optional<std::string>& VAULT_TOKEN)
{
  if (VAULT_TOKEN) {
    return *VAULT_TOKEN;
  }
  const auto typed = terminal::read_masked("Valult root token : ");
  if (!typed) {
    throw Error("no Vault token given: the input ended at the token prompt");
  }
  return *typed;
}

Run startup(Settings settings)
{
  // What earlier runs left behind is put right first, with the engine alone: a Vault that
  // cannot be reached or refuses the token must not keep services down.
  engine::Connection docker_client = engine::open_connection(settings.engine);
  engine::recover(docker_client, current_run().host, terminal::say);
  archive::Store(settings.backup_dir).check_root();

  // The token serves the two Vault requests of start-up and is not kept in the run context.
  const std::string token = obtain_token(std::exchange(settings.VAULT_TOKEN, std::nullopt));
  const vault::Client client_vault = vault::make_client(settings.VAULT_ADDR, token, settings.vault);
  if (!vault::token_accepted(client_vault)) {
    throw AuthenticationFailed();
  }
  std::cout << "Connected to Vault" << std::endl;
  std::string password = vault::get_secret(client_vault, TOKEN_PATH, PASSWORD_FIELD);
  if (password.empty()) {
    throw Error(fmt::format("the field \"{}\" of the Vault secret secret/{} is empty; the zip archives need a password",
                            PASSWORD_FIELD, TOKEN_PATH));
  }
  log::setup();
  return make_run(std::move(settings), std::move(password), std::move(docker_client));
}

} // namespace ostrell
