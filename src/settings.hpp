// The settings of a run: every environment variable the program reads, in one table, read once at start-up into
// `Settings`, and rclone's own variables (RCLONE_*), handed to rclone. Nothing else reads the environment (the process
// runner's PATH look-up and the environment it passes on to children aside).
#pragma once

#include "engine/connection.hpp"
#include "remote/remote.hpp"
#include "terminal/tty.hpp"
#include "vault.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// The program's version, from the build (CMake's project version).
extern const char* const VERSION;

inline constexpr const char* TOKEN_PATH = "docker/backup";
inline constexpr const char* PASSWORD_FIELD = "password";
inline constexpr const char* AGE_IDENTITY_FIELD = "age_identity"; // of the same secret: what opens encrypted archives
inline constexpr const char* DEFAULT_VAULT_ADDR = "http://vault.example.internal:8200";
inline constexpr const char* DEFAULT_HELPER_IMAGE = "registry.example.internal/ops/ostrell-helper:latest";
inline constexpr const char* DEFAULT_BACKUP_DIR = "/media/nas/data/ostrell/";
inline constexpr const char* DEFAULT_LOCK_FILE = "/run/ostrell/ostrell.lock";
inline constexpr const char* DEFAULT_STAGING_DIR = "/var/tmp";
inline constexpr const char* DEFAULT_NODE_ENGINE_SOCKET = "/var/run/docker.sock";
inline constexpr const char* DEFAULT_RUN_CLAIM = "ostrell-run";
inline constexpr const char* DEFAULT_TMPDIR = "/tmp";

// One environment variable the program reads, and what it sets.
struct Variable {
  const char* name;
  const char* meaning;
};

// Every environment variable the program reads (the README's table says the same).
inline constexpr Variable VARIABLES[] = {
  {"VAULT_ADDR", "Vault's base address"},
  {"VAULT_TOKEN", "the Vault token; unset: VAULT_TOKEN_FILE, else the masked prompt asks for it"},
  {"VAULT_TOKEN_FILE", "a file of root's alone (mode 0600) that holds the Vault token; VAULT_TOKEN wins"},
  {"VAULT_CACERT", "PEM CA file for HTTPS to Vault (wins over VAULT_CAPATH)"},
  {"VAULT_CAPATH", "folder of PEM CA files for HTTPS to Vault"},
  {"VAULT_CLIENT_CERT", "client certificate for Vault"},
  {"VAULT_CLIENT_KEY", "key of the Vault client certificate"},
  {"VAULT_SKIP_VERIFY", "true: Vault's certificate is not verified"},
  {"VAULT_NAMESPACE", "Vault namespace, sent as X-Vault-Namespace"},
  {"OSTRELL_CONFIG", "the settings file (environment only); default /etc/ostrell/ostrell.conf, none when that is missing"},
  {"OSTRELL_BACKUP_DIR", "the backup root (absolute)"},
  {"OSTRELL_BACKUP_GROUP", "group (name or gid) that may read the archives; unset or empty: root alone"},
  {"OSTRELL_HELPER_IMAGE", "the helper image reference"},
  {"OSTRELL_LOCK_FILE", "the file whose lock allows one run at a time on this host (in a folder only root writes)"},
  {"OSTRELL_RUN_CLAIM", "the swarm config whose existence lets one ostrell run at a time in the swarm; default ostrell-run"},
  {"OSTRELL_CLAIM_LEASE", "seconds a run's claim lasts without a renewal before another run may take it over (6 to 3600); default 120"},
  {"OSTRELL_STAGING_DIR", "local folder where a stack backup copies volumes before compressing; off: none"},
  {"OSTRELL_RESTORE_AHEAD", "off: every restore unpacks its archive while the services are stopped; default on"},
  {"OSTRELL_EXCLUDE_STACKS", "stack names (comma-separated) that backup --all-stacks leaves out, as --exclude-stack does; unset: none"},
  {"OSTRELL_NODE_ENGINE_SOCKET", "the engine's socket on every node, where a service's hook runs in a task on another node and a stack's volume is made there; default /var/run/docker.sock"},
  {"OSTRELL_METRICS_FILE", "where the status of every stack and volume is written in the Prometheus text format; unset: nowhere"},
  {"OSTRELL_NOTIFY_COMMAND", "a shell command run after an action that failed or was interrupted, with the summary on its input"},
  {"OSTRELL_NOTIFY_ALWAYS", "true: the notify command runs after every action"},
  {"OSTRELL_NOTIFY_TIMEOUT", "seconds the notify command may take before it is killed; default 60"},
  {"OSTRELL_AGE_RECIPIENTS", "age recipients (public keys: age1..., ssh-ed25519, ssh-rsa), one a line or comma-separated: every archive is encrypted to them; unset: archives are not encrypted"},
  {"OSTRELL_AGE_RECIPIENTS_FILE", "a file of age recipients, as OSTRELL_AGE_RECIPIENTS (not both)"},
  {"OSTRELL_AGE_IDENTITY_FILE", "root's file (mode 0600) of the age identity that restores encrypted archives; unset: the field age_identity of the Vault secret"},
  {"OSTRELL_REMOTES", "rclone remote paths (NAME:path, comma-separated) every new archive, its checksum and its run's manifest are copied to once the services are back; unset: none"},
  {"OSTRELL_REMOTE_VERIFY", "read: each off-site copy is read back and its SHA-256 compared; size: its size and the remote's own hash alone; default: its size and the remote's own hash, read back where the remote keeps none"},
  {"OSTRELL_REMOTE_TIMEOUT", "the time each remote may take in one run (90s, 15m, 1h; a number alone: seconds), after which its rclone is stopped and the run copies nothing more there; default 15m"},
  {"TMPDIR", "folder for the helper's short-lived log files; default /tmp"},
  {"DOCKER_HOST", "the engine: unix:///path or tcp://host:port"},
  {"DOCKER_TLS_VERIFY", "non-empty: TLS to a tcp:// engine"},
  {"DOCKER_CERT_PATH", "folder of ca.pem, cert.pem, key.pem for the engine"},
  {"DOCKER_API_VERSION", "fixes the engine API version"},
  {"HOME", "where ~/.docker is, when DOCKER_CERT_PATH is unset"},
  {"NO_COLOR", "set and not empty: no colours"},
  {"TERM", "dumb: no live redraws"},
};

// The variables of the table, and rclone's (RCLONE_*), that are set, by name (set but empty counts as set).
using Environment = std::map<std::string, std::string>;

// What the program does after an action for whoever watches it.
struct MonitorSettings {
  std::string metrics_file;   // absolute; empty: none
  std::string notify_command; // run by /bin/sh -c; empty: none
  bool notify_always = false; // also after an action that succeeded
  std::chrono::seconds notify_timeout{60};
};

struct Settings {
  std::string VAULT_ADDR;
  std::optional<std::string> VAULT_TOKEN; // nothing: the token file, else ask at the prompt
  std::string vault_token_file;           // absolute: the file start-up reads the token from; empty: none
  vault::Options vault;
  std::string HELPER_IMAGE;
  std::string backup_dir; // absolute, always ends in "/"
  std::optional<unsigned> backup_group; // gid that may read the archives; nothing: root alone
  std::string lock_file; // absolute
  std::string run_claim; // the name of the swarm's run claim
  std::chrono::seconds claim_lease{120}; // how long the claim lasts without a renewal
  std::string staging_dir; // absolute, no trailing "/"; empty: no staging
  bool restore_ahead = true; // restores unpacked beside the volume before the stop, where there is room
  std::vector<std::string> excluded_stacks; // left out of backup --all-stacks (OSTRELL_EXCLUDE_STACKS)
  std::string node_engine_socket; // absolute: the engine's socket on each node, for hooks run and volumes made there
  std::string tmp_dir; // absolute, no trailing "/": where a failed helper's whole output is kept
  engine::EngineSettings engine;
  terminal::TerminalSettings terminal;
  MonitorSettings monitor;
  std::vector<std::string> age_recipients; // every new archive is encrypted to them; empty: none is
  std::string age_identity_file;           // absolute; empty: the Vault secret's age_identity field
  std::vector<remote::Remote> remotes;     // where every new archive is copied off-site; empty: nowhere
  std::vector<std::string> rclone_environment; // rclone's variables (RCLONE_*) as "NAME=value", for each rclone run
  remote::Verify remote_verify = remote::Verify::hash_or_read;
  std::chrono::seconds remote_timeout{15 * 60}; // each remote's time in one run
};

// Reads every variable of the table, and each of rclone's, from the process environment, once.
Environment read_environment();

// The settings `environment` gives, defaults for what is unset; throws Error naming a variable whose value is unusable.
Settings settings_from(const Environment& environment);

// settings_from() of the environment over the settings file (settings_file_of(), merge_settings()), read once; an
// error about a value the file gave names the file.
Settings settings_from_environment();

// Throws Error naming `name` and `value` unless the path is absolute, without ':' and control characters
// (`or_else`: the setting's other form, such as "off", named in that message).
void check_path(const char* name, const std::string& value, const char* or_else = nullptr);

// The backup root as given, checked (check_path), with a trailing "/" added when missing.
std::string normalize_backup_dir(const std::string& path);

// The stack names of an OSTRELL_EXCLUDE_STACKS value: comma-separated, blanks around each name and empty entries
// left out; throws Error naming a name that no stack can have.
std::vector<std::string> excluded_stacks_of(const std::string& text);

// The gid of a group name or number (OSTRELL_BACKUP_GROUP), nothing for ""; throws Error for an unknown group.
std::optional<unsigned> backup_group(const std::string& value);

} // namespace ostrell
