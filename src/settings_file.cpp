/*
 * Reads configuration and a token from files that must pass ownership and permission checks before
 * their content is used. settings_file_of() picks the path and read_settings_file() fetches the
 * text through read_root_file(), has parse_settings_file() turn it into a name-to-value map, then
 * checks the file's mode again against the names found. merge_settings() lays the environment over
 * such a map. read_token_file() goes through the same read_root_file() with stricter permission
 * bits. No state is kept between calls, and a refusal is a thrown Error, so no caller gets a
 * partial result.
 */
#include "settings_file.hpp"

#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/safe_folder.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

// The carriage return counts as a blank so that lines ending in CR LF parse like those ending in
// LF.
constexpr const char* BLANKS = " \t\r";

std::string trimmed(const std::string& text)
{
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

bool in_table(const std::string& name)
{
  return std::any_of(std::begin(VARIABLES), std::end(VARIABLES), [&](const Variable& v) { return name == v.name; });
}

// Whether a variable of rclone's may hold a credential: its configuration's password, a remote's option, or a name
// that says so. The settings file that sets one must be root's alone to read.
bool may_hold_credential(const std::string& name)
{
  // The match is a case-sensitive substring test, which suffices because read_settings_file()
  // first requires is_rclone_variable(), and that admits no lower-case letters.
  if (name.starts_with("RCLONE_CONFIG_")) {
    return true;
  }
  for (const char* word : {"PASS", "SECRET", "KEY", "TOKEN", "CREDENTIAL", "AUTH"}) {
    if (name.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The whole content of `path`, opened without following a link and checked on the open file: a regular file of
// root's whose mode has none of the bits `forbidden` (else `rule` says what is wrong, `fix` how to mend it), in
// folders no one else may write (unsafe_folder()). `what` names the file in every message ("the settings file
// /etc/..."); its mode comes back in `mode`.
std::string read_root_file(const std::string& what, const std::string& path, mode_t forbidden, const char* rule,
                           const char* fix, size_t limit, mode_t& mode)
{
  // O_NONBLOCK: a FIFO put there must not hang the start; a regular file reads as always.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    if (errno == ELOOP) {
      throw Error(fmt::format("{} is a symbolic link, which is never followed there: name the file itself", what));
    }
    throw Error(fmt::format("{} could not be opened: {}", what, std::strerror(errno)));
  }
  // The checks use the open descriptor, not the path, so the file examined is the one read below
  // even if the path is replaced meanwhile.
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) {
    throw Error(fmt::format("{} could not be examined: {}", what, std::strerror(errno)));
  }
  if (!S_ISREG(facts.st_mode)) {
    throw Error(fmt::format("{} is not a regular file", what));
  }
  if (facts.st_uid != 0) {
    throw Error(fmt::format("{} belongs to uid {}, not root: chown root {}", what, facts.st_uid, path));
  }
  if ((facts.st_mode & forbidden) != 0) {
    // The mask 07777 drops the file type bits from the message: 0100664 is shown as 0664.
    throw Error(fmt::format("{} {} (mode {:04o}): {} {}", what, rule, facts.st_mode & 07777, fix, path));
  }
  check_folder(what, path);
  mode = facts.st_mode;
  return read_to_end(file.get(), what, limit);
}

} // namespace

bool is_rclone_variable(const std::string& name)
{
  // The prefix is 7 characters long, so "RCLONE_" alone is refused; the size test also keeps
  // begin() + 7 within the string.
  return name.size() > 7 && name.starts_with("RCLONE_") &&
         std::all_of(name.begin() + 7, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

void check_folder(const std::string& what, const std::string& path)
{
  const auto slash = path.find_last_of('/');
  // "a.conf" gives ".", "/a.conf" gives "/", and "/etc/ostrell/ostrell.conf" gives "/etc/ostrell".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const std::string why = unsafe_folder(folder); !why.empty()) {
    throw Error(fmt::format("{} is in a folder others may change: {}", what, why));
  }
}

Environment parse_settings_file(const std::string& text, const std::string& path)
{
  Environment values;
  std::map<std::string, size_t> line_of;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    // A last line without a line feed makes find() return npos, which min() turns into the text's
    // size. For "A=1\nB=2" the ends are 3 and 7; start then becomes 8 and the loop stops.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // This always throws, and the code after each call relies on that, for example on `equals`
    // being a real position.
    const auto refuse = [&](const std::string& why) {
      throw Error(fmt::format("the settings file {}, line {}: {}", path, number, why));
    };
    const std::string content = trimmed(line);
    // A '#' opens a comment only as the first non-blank character: "A=1 # x" sets A to "1 # x".
    if (content.empty() || content.front() == '#') {
      continue;
    }
    // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
    // negative values below 0x20.
    const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f; };
    if (std::any_of(line.begin(), line.end(), control)) {
      refuse("it holds a control character");
    }
    const auto equals = content.find('=');
    if (equals == std::string::npos) {
      refuse("not a NAME=value line (the line is not shown: it may hold a secret)");
    }
    const std::string name = trimmed(content.substr(0, equals));
    if (name.empty()) {
      refuse("no name before the '='");
    }
    // This name and the next are tested before the table lookup, so they get their own explanation
    // whether or not the table lists them.
    if (name == "VAULT_TOKEN") {
      refuse("VAULT_TOKEN is never taken from the settings file: put the token in a file only root reads (mode 0600) "
             "and name that file with VAULT_TOKEN_FILE");
    }
    if (name == "OSTRELL_CONFIG") {
      refuse("OSTRELL_CONFIG is read from the environment only");
    }
    if (!in_table(name) && !is_rclone_variable(name)) {
      refuse(fmt::format("'{}' is not a setting ostrell reads (see the ENVIRONMENT of man ostrell)",
                         printable(name.substr(0, 64))));
    }
    if (const auto earlier = line_of.find(name); earlier != line_of.end()) {
      refuse(fmt::format("{} is set a second time (first on line {})", name, earlier->second));
    }
    std::string value = trimmed(content.substr(equals + 1));
    // The size test keeps front() and back() off an empty value and leaves a lone quote as it is.
    // Blanks inside the quotes survive, since trimming came first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[name] = value;
    line_of[name] = number;
  }
  return values;
}

Environment read_settings_file(const std::string& path)
{
  const std::string what = "the settings file " + path;
  mode_t mode = 0;
  const std::string text =
      read_root_file(what, path, S_IWGRP | S_IWOTH, "can be written by its group or others", "chmod go-w", 1 << 20,
                     mode);
  Environment values = parse_settings_file(text, path);
  // Read permission can be judged only after parsing, because it depends on the names: mode 0644
  // is accepted with RCLONE_TRANSFERS but refused with RCLONE_CONFIG_PASS, even when its value is
  // empty.
  if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    for (const auto& [name, value] : values) {
      if (is_rclone_variable(name) && may_hold_credential(name)) {
        throw Error(fmt::format("{} sets {}, which may hold a credential, and can be read by its group or others (mode "
                                "{:04o}): chmod 600 {}",
                                what, name, mode & 07777, path));
      }
    }
  }
  return values;
}

std::string config_path(const Environment& environment)
{
  const auto named = environment.find("OSTRELL_CONFIG");
  return named == environment.end() || named->second.empty() ? DEFAULT_CONFIG_FILE : named->second;
}

Environment settings_file_of(const Environment& environment)
{
  // A file named explicitly must exist: unlike the default one, its absence ends in an Error from
  // the open.
  if (const auto named = environment.find("OSTRELL_CONFIG"); named != environment.end() && !named->second.empty()) {
    check_path("OSTRELL_CONFIG", named->second);
    return read_settings_file(named->second);
  }
  struct stat facts {};
  // lstat() sees a link itself, so a dangling link at the default path is not mistaken for a
  // missing file; it goes on to be refused. Other failures, such as EACCES, also go on to the
  // read, which reports them.
  if (::lstat(DEFAULT_CONFIG_FILE, &facts) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return {};
  }
  return read_settings_file(DEFAULT_CONFIG_FILE);
}

Environment merge_settings(const Environment& file, const Environment& environment)
{
  // With A=1 in the file, an environment of A=2 gives 2, while an empty A leaves 1.
  Environment merged = file;
  for (const auto& [name, value] : environment) {
    // An empty value is no value: it never turns off what the file sets (its encryption, its remotes).
    if (!value.empty() || !file.contains(name)) {
      merged[name] = value;
    }
  }
  return merged;
}

std::string read_token_file(const std::string& path)
{
  const std::string what = "VAULT_TOKEN_FILE " + path;
  mode_t mode = 0;
  std::string token =
      read_root_file(what, path, 077, "can be read or written by its group or others", "chmod 600", 1 << 16, mode);
  // For an empty or all-blank file find_last_not_of() returns npos, and npos + 1 wraps to 0, so
  // everything is erased. Leading blanks are kept.
  token.erase(token.find_last_not_of(" \t\r\n") + 1);
  // Trailing line feeds are gone by now, so one found here separates two lines. This comes before
  // the control character test, which would also match it and give a less helpful message.
  if (token.find('\n') != std::string::npos) {
    throw Error(what + " holds more than one line; it must hold the token alone");
  }
  if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw Error(what + " holds a control character; it must hold the token alone");
  }
  // An empty token is returned rather than refused here; check_token() words that case if Vault
  // does not accept it.
  return token;
}

} // namespace ostrell
