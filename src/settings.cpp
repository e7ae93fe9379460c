#include "settings.hpp"

#include "errors.hpp"

#include <cstdlib>

namespace ostrell {

std::string env_or(const char* name, const std::string& fallback)
{
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string normalize_backup_dir(const std::string& path)
{
  if (path.empty() || path.front() != '/') {
    throw Error("OSTRELL_BACKUP_DIR must be an absolute path, got '" + path + "'");
  }
  return path.back() == '/' ? path : path + "/";
}

Settings settings_from_environment()
{
  Settings settings;
  settings.VAULT_ADDR = env_or("VAULT_ADDR", DEFAULT_VAULT_ADDR);
  settings.HELPER_IMAGE = env_or("OSTRELL_HELPER_IMAGE", DEFAULT_HELPER_IMAGE);
  if (settings.HELPER_IMAGE.empty()) {
    settings.HELPER_IMAGE = DEFAULT_HELPER_IMAGE;
  }
  if (settings.HELPER_IMAGE.front() == '-') {
    throw Error("OSTRELL_HELPER_IMAGE must be an image reference, got '" + settings.HELPER_IMAGE + "'");
  }
  settings.backup_dir = normalize_backup_dir(env_or("OSTRELL_BACKUP_DIR", DEFAULT_BACKUP_DIR));
  return settings;
}

} // namespace ostrell
