// The settings of a run: fixed at start-up, read-only afterwards.
#pragma once

#include <string>

namespace ostrell {

inline constexpr const char* VERSION = "0.0.22";
inline constexpr const char* TOKEN_PATH = "docker/backup";
inline constexpr const char* PASSWORD_FIELD = "password";
inline constexpr const char* DEFAULT_VAULT_ADDR = "http://vault.example.internal:8200";
inline constexpr const char* DEFAULT_HELPER_IMAGE = "registry.example.internal/ops/ostrell-helper:latest";
inline constexpr const char* DEFAULT_BACKUP_DIR = "/media/nas/data/ostrell/";

struct Settings {
  std::string VAULT_ADDR;
  std::string HELPER_IMAGE;
  std::string backup_dir; // absolute, always ends in "/"
};

// VAULT_ADDR, OSTRELL_HELPER_IMAGE and OSTRELL_BACKUP_DIR from the environment, or the
// built-in defaults; throws Error when the backup root is not an absolute path.
Settings settings_from_environment();

// The backup root as given, checked absolute, with a trailing "/" added when missing.
std::string normalize_backup_dir(const std::string& path);

// The value of an environment variable, or `fallback` when it is unset.
std::string env_or(const char* name, const std::string& fallback);

} // namespace ostrell
