// The Vault client of start-up: the token check and one KV version 2 read.
#pragma once

#include "http.hpp"

#include <string>

namespace ostrell::vault {

// Address, token and TLS settings, read the way Vault's own client reads its environment.
struct Client {
  std::string address; // base address, no trailing "/"
  std::string token;
  std::string ns;      // VAULT_NAMESPACE, sent as X-Vault-Namespace when set
  http::Options http;
};

// A client for `address` and `token`, with VAULT_CACERT, VAULT_CAPATH, VAULT_CLIENT_CERT,
// VAULT_CLIENT_KEY, VAULT_SKIP_VERIFY and VAULT_NAMESPACE from the environment.
Client make_client(const std::string& address, const std::string& token);

// True when Vault accepts the token, false when it refuses it (403, or 400 from older
// servers); throws Error naming the address and the cause otherwise.
bool token_accepted(const Client& client);

// The field `field` of the latest version of the KV v2 secret at `path` in the mount
// "secret"; throws Error saying why the read failed.
std::string get_secret(const Client& client, const std::string& path, const std::string& field = "value");

} // namespace ostrell::vault
