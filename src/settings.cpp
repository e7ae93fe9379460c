#include "settings.hpp"

#include "util/errors.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

namespace ostrell {

const char* const VERSION = OSTRELL_VERSION;

namespace {

std::string value_or(const Environment& environment, const char* name, const std::string& fallback)
{
  const auto it = environment.find(name);
  return it == environment.end() ? fallback : it->second;
}

// Vault's reading of a boolean variable.
bool truthy(std::string value)
{
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "t" || value == "true" || value == "yes" || value == "on";
}

} // namespace

Environment read_environment()
{
  Environment environment;
  for (const auto& variable : VARIABLES) {
    if (const char* value = std::getenv(variable.name)) {
      environment[variable.name] = value;
    }
  }
  return environment;
}

std::string normalize_backup_dir(const std::string& path)
{
  // A ':' would split the helpers' "-v {root}:/backup" mount: the staging folder's rule.
  if (path.empty() || path.front() != '/' || path.find(':') != std::string::npos) {
    throw Error("OSTRELL_BACKUP_DIR must be an absolute path without ':', got '" + path + "'");
  }
  return path.back() == '/' ? path : path + "/";
}

Settings settings_from(const Environment& environment)
{
  auto get = [&](const char* name, const std::string& fallback = "") { return value_or(environment, name, fallback); };
  Settings settings;
  settings.VAULT_ADDR = get("VAULT_ADDR", DEFAULT_VAULT_ADDR);
  if (const auto token = environment.find("VAULT_TOKEN"); token != environment.end()) {
    settings.VAULT_TOKEN = token->second;
  }
  settings.vault.ns = get("VAULT_NAMESPACE");
  settings.vault.ca_file = get("VAULT_CACERT");
  settings.vault.ca_path = get("VAULT_CAPATH");
  settings.vault.client_cert = get("VAULT_CLIENT_CERT");
  settings.vault.client_key = get("VAULT_CLIENT_KEY");
  settings.vault.skip_verify = truthy(get("VAULT_SKIP_VERIFY"));

  settings.HELPER_IMAGE = get("OSTRELL_HELPER_IMAGE");
  if (settings.HELPER_IMAGE.empty()) {
    settings.HELPER_IMAGE = DEFAULT_HELPER_IMAGE;
  }
  if (settings.HELPER_IMAGE.front() == '-') {
    throw Error("OSTRELL_HELPER_IMAGE must be an image reference, got '" + settings.HELPER_IMAGE + "'");
  }
  settings.backup_dir = normalize_backup_dir(get("OSTRELL_BACKUP_DIR", DEFAULT_BACKUP_DIR));
  settings.lock_file = get("OSTRELL_LOCK_FILE");
  if (settings.lock_file.empty()) {
    settings.lock_file = DEFAULT_LOCK_FILE;
  }
  settings.run_claim = get("OSTRELL_RUN_CLAIM");
  if (settings.run_claim.empty()) {
    settings.run_claim = DEFAULT_RUN_CLAIM;
  }
  if (!std::regex_match(settings.run_claim, std::regex("[A-Za-z0-9][A-Za-z0-9_.-]{0,63}"))) {
    // The engine's rule for config names.
    throw Error("OSTRELL_RUN_CLAIM must be a config name (letters, digits, '_', '.', '-'; at most 64), got '" +
                settings.run_claim + "'");
  }
  settings.staging_dir = get("OSTRELL_STAGING_DIR", DEFAULT_STAGING_DIR);
  if (settings.staging_dir == "off") {
    settings.staging_dir.clear();
  } else if (settings.staging_dir.empty() || settings.staging_dir.front() != '/'
             || settings.staging_dir.find(':') != std::string::npos) {
    // A ":" would end the path in the helper's volume option.
    throw Error("OSTRELL_STAGING_DIR must be an absolute path without ':', or off, got '" + settings.staging_dir + "'");
  }
  while (settings.staging_dir.size() > 1 && settings.staging_dir.back() == '/') {
    settings.staging_dir.pop_back();
  }

  settings.engine.docker_host = get("DOCKER_HOST");
  settings.engine.tls_verify = get("DOCKER_TLS_VERIFY");
  settings.engine.cert_path = get("DOCKER_CERT_PATH");
  if (settings.engine.cert_path.empty()) {
    settings.engine.cert_path = get("HOME", "/root") + "/.docker";
  }
  settings.engine.api_version = get("DOCKER_API_VERSION");

  settings.terminal.term = get("TERM");
  settings.terminal.no_color = !get("NO_COLOR").empty();
  return settings;
}

Settings settings_from_environment()
{
  return settings_from(read_environment());
}

} // namespace ostrell
