/*
 * Turns the process environment, laid over a settings file, into one checked Settings value.
 * settings_from_environment takes a single snapshot, uses it to find the file, merges the two and
 * hands the result to settings_from, which sees only the map it is given. Small parsers each
 * handle one kind of value and throw Error on the first unusable one, so a caller gets complete
 * Settings or none. Messages that begin with the variable's name matter: settings_from_environment
 * matches on that beginning to tell the user when the bad value came from the file.
 */
#include "settings.hpp"

#include "archive/recipients.hpp"
#include "archive/store.hpp"
#include "settings_file.hpp"

#include "util/errors.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <regex>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace ostrell {

const char* const VERSION = OSTRELL_VERSION;

namespace {

// The fallback stands in only for an unset variable. One that is set but empty comes back as "",
// so callers that want a default there too must test for it.
std::string value_or(const Environment& environment, const char* name, const std::string& fallback)
{
  const auto it = environment.find(name);
  return it == environment.end() ? fallback : it->second;
}

// Vault's reading of a boolean variable.
bool truthy(std::string value)
{
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold. Any word outside the list below, "" included, counts as false.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "t" || value == "true" || value == "yes" || value == "on";
}

// The path without its trailing "/" ("/" itself stays).
std::string without_trailing_slash(std::string path)
{
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// OSTRELL_REMOTE_TIMEOUT: a number of seconds, minutes or hours ("90s", "15m", "1h"; a number alone is seconds),
// from a second to a day.
std::chrono::seconds remote_timeout(const std::string& text)
{
  const auto wrong = [&] {
    return Error("OSTRELL_REMOTE_TIMEOUT must be a duration from 1s to 24h (90s, 15m, 1h), got '" + printable(text) +
                 "'");
  };
  // Splits the number from its unit: "15m" gives digits 2 and unit "m", so 15 * 60 = 900 seconds.
  // "1h30m" leaves the unit "h30m" and is refused. The text must not be empty, which settings_from
  // sees to before calling.
  const size_t digits = text.find_first_not_of("0123456789");
  const std::string unit = digits == std::string::npos ? "s" : text.substr(digits);
  // The length limit also keeps std::stoll and the multiplication below in range: at most eight
  // digits are ever converted. It must stay ahead of both.
  if (digits == 0 || text.size() > 8 || (unit != "s" && unit != "m" && unit != "h")) {
    throw wrong();
  }
  const long long count = std::stoll(text.substr(0, digits));
  const long long seconds = count * (unit == "h" ? 3600 : unit == "m" ? 60 : 1);
  if (seconds < 1 || seconds > 24 * 3600) {
    throw wrong();
  }
  return std::chrono::seconds(seconds);
}

// The recipients of OSTRELL_AGE_RECIPIENTS or of the file OSTRELL_AGE_RECIPIENTS_FILE names.
std::vector<std::string> age_recipients(const std::string& text, const std::string& file)
{
  if (!text.empty() && !file.empty()) {
    throw Error("set OSTRELL_AGE_RECIPIENTS or OSTRELL_AGE_RECIPIENTS_FILE, not both");
  }
  std::string what = "OSTRELL_AGE_RECIPIENTS";
  std::string recipients = text;
  if (!file.empty()) {
    check_path("OSTRELL_AGE_RECIPIENTS_FILE", file);
    std::ifstream in(file);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf())) {
      throw Error("OSTRELL_AGE_RECIPIENTS_FILE " + file + " could not be read: " + std::strerror(errno));
    }
    what = "OSTRELL_AGE_RECIPIENTS_FILE " + file;
    recipients = content.str();
  }
  try {
    auto parsed = archive::parse_recipients(recipients);
    // With neither variable set an empty list is fine and means no encryption. A source that was
    // given but yields no recipient is refused, as the run would otherwise write unencrypted
    // archives unnoticed.
    if (parsed.empty() && (!text.empty() || !file.empty())) {
      throw Error("it names no recipient");
    }
    return parsed;
  } catch (const Error& e) {
    // Also catches the refusal thrown just above, so both kinds of message start with the
    // variable, and with the file's path where there is one.
    throw Error(what + ": " + e.what());
  }
}

} // namespace

Environment read_environment()
{
  Environment environment;
  // Only names in VARIABLES are picked up here, so a new setting needs its row in that table;
  // without it settings_from would take the variable for unset.
  for (const auto& variable : VARIABLES) {
    if (const char* value = std::getenv(variable.name)) {
      environment[variable.name] = value;
    }
  }
  // rclone's own: the settings file may set them too, and the environment wins there as well.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    // Splits at the first '=', so a value may itself contain '='. Entries without one are skipped.
    const auto equals = text.find('=');
    if (equals != std::string::npos && is_rclone_variable(text.substr(0, equals))) {
      environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  return environment;
}

void check_path(const char* name, const std::string& value, const char* or_else)
{
  // A ':' would end the path in a helper's volume option; a control character would break the
  // log's lines and the helpers' shown command lines.
  const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // The empty test comes first because front() on an empty string is undefined.
  if (value.empty() || value.front() != '/' || value.find(':') != std::string::npos || control) {
    throw Error(std::string(name) + " must be an absolute path without ':'" + (or_else ? std::string(", or ") + or_else : "") +
                ", got '" + printable(value) + "'");
  }
}

std::string normalize_backup_dir(const std::string& path)
{
  check_path("OSTRELL_BACKUP_DIR", path);
  // back() is valid here since check_path has refused an empty path. "/srv/b" becomes "/srv/b/",
  // while "/srv/b/" and "/" stay as they are.
  return path.back() == '/' ? path : path + "/";
}

std::vector<std::string> excluded_stacks_of(const std::string& text)
{
  std::vector<std::string> names;
  std::istringstream entries(text);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) {
      continue;
    }
    // Trims blanks at both ends: for " web " first is 1 and the last non-blank is 3, so the length
    // is 3 - 1 + 1 = 3. Blanks inside a name remain and are left to the name check.
    const std::string name = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (!archive::valid_name(name)) {
      throw Error("OSTRELL_EXCLUDE_STACKS: '" + printable(name) +
                  "' is not a stack name (letters, digits, '_', '.', '-', beginning with a letter or digit)");
    }
    // A repeated name is kept once, at its first place.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

std::optional<unsigned> backup_group(const std::string& value)
{
  if (value.empty()) {
    return std::nullopt;
  }
  // Digits are tried as a gid first, without asking whether such a group exists. A number too
  // large for unsigned, such as 4294967296 where it has 32 bits, is not refused here but falls
  // through to the look-up by name.
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    unsigned gid = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), gid);
    // (gid_t)-1 is chown's "leave the group as it is": no group's number.
    if (error == std::errc() && end == value.data() + value.size() && gid != static_cast<unsigned>(-1)) {
      return gid;
    }
  }
  // sysconf gives -1 when the system states no size; 4096 is then a starting guess. Either size
  // may prove too small, which the loop below answers by doubling the buffer on ERANGE.
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct group entry {};
  struct group* found = nullptr;
  int code = 0;
  while ((code = ::getgrnam_r(value.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found) {
    return found->gr_gid;
  }
  // Not found is 0 or, for some sources, one of these.
  if (code != 0 && code != ENOENT && code != ESRCH && code != EBADF && code != EPERM) {
    throw Error("OSTRELL_BACKUP_GROUP '" + printable(value) + "' could not be looked up: " + std::strerror(code));
  }
  throw Error("OSTRELL_BACKUP_GROUP names no group on this host: '" + printable(value) + "'");
}

Settings settings_from(const Environment& environment)
{
  // Because get falls back only for unset variables, settings where an empty value should mean the
  // default test for that themselves below. The others keep "" or have it refused by their check.
  auto get = [&](const char* name, const std::string& fallback = "") { return value_or(environment, name, fallback); };
  Settings settings;
  settings.VAULT_ADDR = get("VAULT_ADDR", DEFAULT_VAULT_ADDR);
  // Looked up directly rather than through get, so that an unset token stays distinct from an
  // empty one.
  if (const auto token = environment.find("VAULT_TOKEN"); token != environment.end()) {
    settings.VAULT_TOKEN = token->second;
  }
  settings.vault_token_file = get("VAULT_TOKEN_FILE");
  if (!settings.vault_token_file.empty()) {
    check_path("VAULT_TOKEN_FILE", settings.vault_token_file);
  }
  settings.vault.ns = get("VAULT_NAMESPACE");
  settings.vault.ca_file = get("VAULT_CACERT");
  settings.vault.ca_path = get("VAULT_CAPATH");
  settings.vault.client_cert = get("VAULT_CLIENT_CERT");
  settings.vault.client_key = get("VAULT_CLIENT_KEY");
  settings.vault.skip_verify = truthy(get("VAULT_SKIP_VERIFY"));

  settings.HELPER_IMAGE = get("OSTRELL_HELPER_IMAGE");
  // Covers both unset and empty, and makes the front() below valid.
  if (settings.HELPER_IMAGE.empty()) {
    settings.HELPER_IMAGE = DEFAULT_HELPER_IMAGE;
  }
  if (settings.HELPER_IMAGE.front() == '-') {
    throw Error("OSTRELL_HELPER_IMAGE must be an image reference, got '" + settings.HELPER_IMAGE + "'");
  }
  settings.backup_dir = normalize_backup_dir(get("OSTRELL_BACKUP_DIR", DEFAULT_BACKUP_DIR));
  settings.backup_group = backup_group(get("OSTRELL_BACKUP_GROUP"));
  settings.lock_file = get("OSTRELL_LOCK_FILE");
  if (settings.lock_file.empty()) {
    settings.lock_file = DEFAULT_LOCK_FILE;
  }
  settings.run_claim = get("OSTRELL_RUN_CLAIM");
  if (settings.run_claim.empty()) {
    settings.run_claim = DEFAULT_RUN_CLAIM;
  }
  // The whole name must match: one leading letter or digit plus up to 63 more characters makes the
  // limit of 64.
  if (!std::regex_match(settings.run_claim, std::regex("[A-Za-z0-9][A-Za-z0-9_.-]{0,63}"))) {
    // The engine's rule for config names.
    throw Error("OSTRELL_RUN_CLAIM must be a config name (letters, digits, '_', '.', '-'; at most 64), got '" +
                settings.run_claim + "'");
  }
  check_path("OSTRELL_LOCK_FILE", settings.lock_file);
  settings.staging_dir = get("OSTRELL_STAGING_DIR", DEFAULT_STAGING_DIR);
  // "off" is stored as an empty string, which means no staging. An empty value in the environment
  // is not the same thing: it goes to check_path and is refused.
  if (settings.staging_dir == "off") {
    settings.staging_dir.clear();
  } else {
    check_path("OSTRELL_STAGING_DIR", settings.staging_dir, "off");
    settings.staging_dir = without_trailing_slash(settings.staging_dir);
  }
  const std::string ahead = get("OSTRELL_RESTORE_AHEAD", "on");
  if (ahead != "on" && ahead != "off" && !ahead.empty()) {
    throw Error("OSTRELL_RESTORE_AHEAD must be on or off, got '" + printable(ahead) + "'");
  }
  // Only "off" turns this off; an empty value passes the check above and counts as on.
  settings.restore_ahead = ahead != "off";
  settings.excluded_stacks = excluded_stacks_of(get("OSTRELL_EXCLUDE_STACKS"));
  settings.node_engine_socket = get("OSTRELL_NODE_ENGINE_SOCKET");
  if (settings.node_engine_socket.empty()) {
    settings.node_engine_socket = DEFAULT_NODE_ENGINE_SOCKET;
  }
  check_path("OSTRELL_NODE_ENGINE_SOCKET", settings.node_engine_socket);
  settings.tmp_dir = get("TMPDIR");
  if (settings.tmp_dir.empty()) {
    settings.tmp_dir = DEFAULT_TMPDIR;
  }
  check_path("TMPDIR", settings.tmp_dir);
  settings.tmp_dir = without_trailing_slash(settings.tmp_dir);

  settings.engine.docker_host = get("DOCKER_HOST");
  settings.engine.tls_verify = get("DOCKER_TLS_VERIFY");
  settings.engine.cert_path = get("DOCKER_CERT_PATH");
  if (settings.engine.cert_path.empty()) {
    settings.engine.cert_path = get("HOME", "/root") + "/.docker";
  }
  settings.engine.api_version = get("DOCKER_API_VERSION");

  settings.monitor.metrics_file = get("OSTRELL_METRICS_FILE");
  if (!settings.monitor.metrics_file.empty()) {
    check_path("OSTRELL_METRICS_FILE", settings.monitor.metrics_file);
  }
  if (const std::string lease = get("OSTRELL_CLAIM_LEASE"); !lease.empty()) {
    // The order of the tests matters: std::stoul runs only once the text is known to be at most
    // four digits, so it can neither throw nor overflow.
    if (lease.size() > 4 || lease.find_first_not_of("0123456789") != std::string::npos || std::stoul(lease) < 6 ||
        std::stoul(lease) > 3600) {
      throw Error("OSTRELL_CLAIM_LEASE must be a number of seconds from 6 to 3600, got '" + printable(lease) + "'");
    }
    settings.claim_lease = std::chrono::seconds(std::stoul(lease));
  }
  settings.monitor.notify_command = get("OSTRELL_NOTIFY_COMMAND");
  settings.monitor.notify_always = truthy(get("OSTRELL_NOTIFY_ALWAYS"));
  std::string timeout = get("OSTRELL_NOTIFY_TIMEOUT");
  if (timeout.empty()) {
    timeout = "60";
  }
  // As with the lease, length and digits are checked before std::stoul. Six digits give the upper
  // bound of 999999, and zero is refused.
  if (timeout.empty() || timeout.size() > 6 || timeout.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(timeout) == 0) {
    throw Error("OSTRELL_NOTIFY_TIMEOUT must be a number of seconds (1 to 999999), got '" + printable(timeout) + "'");
  }
  settings.monitor.notify_timeout = std::chrono::seconds(std::stoul(timeout));

  settings.age_recipients = age_recipients(get("OSTRELL_AGE_RECIPIENTS"), get("OSTRELL_AGE_RECIPIENTS_FILE"));
  settings.age_identity_file = get("OSTRELL_AGE_IDENTITY_FILE");
  if (!settings.age_identity_file.empty()) {
    check_path("OSTRELL_AGE_IDENTITY_FILE", settings.age_identity_file);
  }

  for (const auto& [name, value] : environment) {
    if (is_rclone_variable(name)) {
      settings.rclone_environment.push_back(name + "=" + value);
    }
  }
  try {
    settings.remotes = remote::parse_remotes(get("OSTRELL_REMOTES"));
  } catch (const Error& e) {
    throw Error(std::string("OSTRELL_REMOTES: ") + e.what());
  }
  // Each remote carries its own copy of the rclone variables, so this must follow both the loop
  // that gathers them and the parsing of the remotes.
  for (auto& remote : settings.remotes) {
    remote.environment = settings.rclone_environment;
  }
  const std::string verify = get("OSTRELL_REMOTE_VERIFY");
  if (!verify.empty() && verify != "read" && verify != "size") {
    throw Error("OSTRELL_REMOTE_VERIFY must be read or size, got '" + printable(verify) + "'");
  }
  // Unset or empty selects hash_or_read; other words were refused above.
  settings.remote_verify = verify == "read"   ? remote::Verify::read
                            : verify == "size" ? remote::Verify::size
                                               : remote::Verify::hash_or_read;
  // When unset or empty, the default in Settings stands.
  if (const std::string timeout = get("OSTRELL_REMOTE_TIMEOUT"); !timeout.empty()) {
    settings.remote_timeout = remote_timeout(timeout);
  }

  settings.terminal.term = get("TERM");
  settings.terminal.no_color = !get("NO_COLOR").empty();
  return settings;
}

Settings settings_from_environment()
{
  const Environment environment = read_environment();
  const Environment file = settings_file_of(environment);
  try {
    return settings_from(merge_settings(file, environment));
  } catch (const Error& e) {
    // Most refusals begin with the variable's name: say where its value came from.
    const std::string message = e.what();
    for (const auto& [name, value] : file) {
      // The file is named only if the environment left the variable unset or empty. The character
      // after the name must end it: a message about VAULT_TOKEN_FILE also starts with VAULT_TOKEN,
      // but the '_' that follows rules out the shorter name.
      if ((!environment.contains(name) || environment.at(name).empty()) && message.starts_with(name) &&
          (message.size() == name.size() || message[name.size()] == ' ' || message[name.size()] == ':')) {
        throw Error(message + " (set in the settings file " + config_path(environment) + ")");
      }
    }
    // Messages that match no variable of the file go on unchanged.
    throw;
  }
}

} // namespace ostrell
