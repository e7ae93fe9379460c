// The Vault client of start-up: the token check and one KV version 2 read.
#pragma once

#include "util/errors.hpp"
#include "util/http.hpp"

#include <map>
#include <optional>
#include <string>

namespace ostrell::vault {

// The client's TLS material and namespace, as Vault's own client takes them from its environment.
struct Options {
  std::string ns;          // VAULT_NAMESPACE
  std::string ca_file;     // VAULT_CACERT (wins over ca_path)
  std::string ca_path;     // VAULT_CAPATH
  std::string client_cert; // VAULT_CLIENT_CERT
  std::string client_key;  // VAULT_CLIENT_KEY
  bool skip_verify = false; // VAULT_SKIP_VERIFY
};

// Address, token and TLS settings of one Vault server.
struct Client {
  std::string address; // base address, no trailing "/"
  std::string token;
  std::string ns;      // VAULT_NAMESPACE, sent as X-Vault-Namespace when set
  http::Options http;
};

// The client's address as every message shows it: its user information masked ("https://***@vault:8200").
std::string shown(const Client& client);

// A client for `address` and `token`; throws Error when only one of client certificate and key is given.
Client make_client(const std::string& address, const std::string& token, const Options& options = {});

// Vault's answer to the token check.
struct TokenCheck {
  bool accepted = false;
  long status = 0;    // of the answer: 200, or the refusal's 403 (400 from older servers for an empty token)
  std::string detail; // Vault's own error texts, joined; "" when none
};

// Vault's answer to the token check; throws Error naming the address when it neither accepts nor refuses the token
// (unreachable, saying why where libcurl tells: connection, host name, TLS, time; or another status).
TokenCheck check_token(const Client& client);

// check_token(client).accepted.
bool token_accepted(const Client& client);

// `field` of the latest version of the KV v2 secret at `path` in the mount "secret"; throws Error saying why not.
std::string get_secret(const Client& client, const std::string& path, const std::string& field = "value");

// The secret is not there (no such path, or its latest version deleted or destroyed): Vault's 404.
class SecretMissing : public Error {
public:
  using Error::Error;
};

// The fields of that secret, by name; a field that is not text has no value. Throws SecretMissing when Vault has no
// such secret, else Error as get_secret() does.
std::map<std::string, std::optional<std::string>> get_secret_fields(const Client& client, const std::string& path);

// `field` of `fields`, read from the secret at `path`; throws Error when it is missing or not text.
std::string secret_field(const std::map<std::string, std::optional<std::string>>& fields, const std::string& path,
                         const std::string& field);

} // namespace ostrell::vault
