#include "vault.hpp"

#include "util/credentials.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace ostrell::vault {

namespace {

std::vector<std::string> headers(const Client& client)
{
  std::vector<std::string> list{"X-Vault-Token: " + client.token, "X-Vault-Request: true"};
  if (!client.ns.empty()) {
    list.push_back("X-Vault-Namespace: " + client.ns);
  }
  return list;
}

// What kind of failure libcurl's reason tells of, in the operator's words; "" for another.
const char* why(http::Failure failure)
{
  switch (failure) {
  case http::Failure::connect: return "the connection was refused or found no route";
  case http::Failure::name: return "its host name does not resolve (DNS)";
  case http::Failure::tls: return "TLS failed";
  case http::Failure::timeout: return "no answer in time";
  case http::Failure::other: break;
  }
  return "";
}

http::Response get(const Client& client, const std::string& api_path)
{
  const std::string url = client.address + api_path;
  try {
    return http::request(client.http, "GET", url, {}, headers(client));
  } catch (const Interrupted&) {
    throw;
  } catch (const http::NoAnswer& e) {
    const std::string kind = why(e.failure());
    throw Error(fmt::format("Vault at {} is unreachable: {}", shown(client),
                            mask_credentials(kind.empty() ? e.reason() : kind + " (" + e.reason() + ")")));
  } catch (const Error& e) {
    throw Error(fmt::format("Vault at {} is unreachable: {}", shown(client), mask_credentials(e.what())));
  }
}

// Vault's own error texts from a response body, joined; "" when there are none.
std::string vault_errors(const std::string& body)
{
  // With `false` as the last argument a malformed body gives a discarded value, not an exception.
  // That is no object, so an HTML error page yields "".
  const auto json = nlohmann::json::parse(body, nullptr, false);
  std::string text;
  if (json.is_object() && json.contains("errors") && json["errors"].is_array()) {
    for (const auto& error : json["errors"]) {
      if (error.is_string()) {
        text += (text.empty() ? "" : "; ") + error.get<std::string>();
      }
    }
  }
  return text;
}

} // namespace

std::string shown(const Client& client)
{
  return printable(mask_credentials(client.address));
}

Client make_client(const std::string& address, const std::string& token, const Options& options)
{
  Client client;
  client.address = address;
  while (!client.address.empty() && client.address.back() == '/') {
    client.address.pop_back();
  }
  client.token = token;
  client.ns = options.ns;
  client.http.ca_file = options.ca_file;
  // A CA file takes precedence; the CA folder is passed on only when no file is given.
  if (client.http.ca_file.empty()) {
    client.http.ca_path = options.ca_path;
  }
  client.http.client_cert = options.client_cert;
  client.http.client_key = options.client_key;
  // The two differ only when exactly one is set: a certificate is of no use without its key, nor a
  // key without its certificate.
  if (client.http.client_cert.empty() != client.http.client_key.empty()) {
    throw Error("VAULT_CLIENT_CERT and VAULT_CLIENT_KEY must be set together");
  }
  client.http.verify = !options.skip_verify;
  return client;
}

TokenCheck check_token(const Client& client)
{
  const auto response = get(client, "/v1/auth/token/lookup-self");
  const std::string detail = vault_errors(response.body);
  if (response.status == 200 || response.status == 403 || response.status == 400) {
    return {response.status == 200, response.status, detail};
  }
  throw Error(fmt::format("Vault at {} answered the token check with status {}{}",
                          shown(client), response.status, detail.empty() ? "" : ": " + detail));
}

bool token_accepted(const Client& client)
{
  return check_token(client).accepted;
}

std::string get_secret(const Client& client, const std::string& path, const std::string& field)
{
  return secret_field(get_secret_fields(client, path), path, field);
}

std::string secret_field(const std::map<std::string, std::optional<std::string>>& fields, const std::string& path,
                         const std::string& field)
{
  const std::string where = "secret/" + path;
  const auto found = fields.find(field);
  if (found == fields.end()) {
    throw Error(fmt::format("the Vault secret {} has no field \"{}\"", where, field));
  }
  if (!found->second) {
    throw Error(fmt::format("the field \"{}\" of the Vault secret {} is not text", field, where));
  }
  return *found->second;
}

std::map<std::string, std::optional<std::string>> get_secret_fields(const Client& client, const std::string& path)
{
  const std::string where = "secret/" + path;
  const auto response = get(client, "/v1/secret/data/" + path);
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (response.status == 404) {
    const auto* metadata = json.is_object() && json.contains("data") && json["data"].is_object()
                               && json["data"].contains("metadata") && json["data"]["metadata"].is_object()
                             ? &json["data"]["metadata"]
                             : nullptr;
    if (metadata && metadata->value("destroyed", false)) {
      throw SecretMissing(fmt::format("the latest version of the Vault secret {} is destroyed", where));
    }
    if (metadata && !metadata->value("deletion_time", std::string()).empty()) {
      throw SecretMissing(fmt::format("the latest version of the Vault secret {} is deleted", where));
    }
    throw SecretMissing(fmt::format("there is no Vault secret {} at {}", where, shown(client)));
  }
  if (response.status == 403) {
    throw Error(fmt::format("access to the Vault secret {} is denied", where));
  }
  if (response.status != 200) {
    const std::string detail = vault_errors(response.body);
    throw Error(fmt::format("reading the Vault secret {} failed with status {}{}", where, response.status,
                            detail.empty() ? "" : ": " + detail));
  }
  if (!json.is_object() || !json.contains("data") || !json["data"].is_object()
      || !json["data"].contains("data") || !json["data"]["data"].is_object()) {
    throw Error(fmt::format("the Vault secret {} has no data", where));
  }
  std::map<std::string, std::optional<std::string>> fields;
  for (const auto& [name, value] : json["data"]["data"].items()) {
    fields[name] = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  }
  return fields;
}

} // namespace ostrell::vault
