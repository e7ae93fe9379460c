// The remotes of a setting and of the command line, and the paths of objects on them.
#include "remote/remote.hpp"

#include "util/credentials.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrell::remote {

namespace {

// The only characters trimmed() strips; any other control character stays in the entry and makes
// parse_one() refuse it.
constexpr std::string_view BLANKS = " \t\r\n";

std::string trimmed(std::string_view text)
{
  const auto from = text.find_first_not_of(BLANKS);
  if (from == std::string_view::npos) {
    return {};
  }
  // Some character is not blank here, so the search from the end finds one too. For " a:b " from
  // is 1 and the last is 3, which gives 3 - 1 + 1 = 3 characters.
  return std::string(text.substr(from, text.find_last_not_of(BLANKS) - from + 1));
}

bool is_name_character(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool has_control_character(const std::string& text)
{
  // The cast keeps UTF-8 letters allowed: where char is signed, their bytes from 0x80 up are
  // negative and would count as below 0x20.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether a path holds ".." as one of its "/"-separated steps.
bool climbs(const std::string& path)
{
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    // Compares the whole step, so "a/..b" passes while "a/../b" and "a/.." do not; the last step
    // has no "/" after it and runs to the end of the path.
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    start = end + 1;
  }
}

// The remote of one entry, "NAME:path", blanks around it left out; throws UsageError naming it.
Remote parse_one(const std::string& entry)
{
  // Returns the error for the caller to throw. The entry goes through shown(), as a malformed one
  // may still hold a credential or a control character.
  const auto wrong = [&](const std::string& what) {
    return UsageError(fmt::format("remote '{}': {}", shown(entry), what));
  };
  if (has_control_character(entry)) {
    throw wrong("a control character in a remote");
  }
  const size_t colon = entry.find(':');
  if (colon == std::string::npos) {
    throw wrong("not a remote path NAME:path (no ':')");
  }
  // Only the first ':' splits: "nas:a:b" is the name "nas" and the path "a:b". The environment
  // stays empty here; resolve_remote() sets it for a remote that is not configured.
  Remote remote{entry.substr(0, colon), entry.substr(colon + 1)};
  // A connection string: "name,option=value:path", or ":backend,option=value:path".
  const std::string& lead = remote.name.empty() ? remote.path.substr(0, remote.path.find(':')) : remote.name;
  // ":s3,env_auth=true:bucket" has an empty name but a comma in its lead, so it falls through to
  // the connection string message below. An empty name without a comma ends here, so no empty name
  // gets past the two checks.
  if (remote.name.empty() && lead.find(',') == std::string::npos) {
    throw wrong("no remote's name before the ':'");
  }
  // Must come before the check of the name's characters, which would refuse ',' and '=' too but
  // without saying how to configure the remote.
  if (lead.find_first_of(",=") != std::string::npos) {
    throw wrong("an rclone connection string is not taken here: configure the remote in rclone's configuration "
                "(rclone config, or RCLONE_CONFIG_NAME_* variables) and give NAME:path");
  }
  // front() needs a name that is not empty, which the checks above ensure.
  if (remote.name.front() == '-' || !std::all_of(remote.name.begin(), remote.name.end(), is_name_character)) {
    throw wrong("a remote's name is letters, digits, '_', '.' and '-', not starting with '-'");
  }
  if (climbs(remote.path)) {
    throw wrong("a '..' in the path");
  }
  return remote;
}

// A path without the "/" at its end (the root "/" stays).
std::string without_end_slash(std::string path)
{
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

} // namespace

std::vector<Remote> parse_remotes(const std::string& text)
{
  std::vector<Remote> remotes;
  size_t start = 0;
  // With "<=" the text after a final comma is still looked at, as an empty entry that is skipped;
  // the loop ends once start is size + 1. An empty text gives no remotes.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string entry = trimmed(std::string_view(text).substr(start, end - start));
    if (!entry.empty()) {
      remotes.push_back(parse_one(entry));
    }
    start = end + 1;
  }
  return remotes;
}

std::string shown(const Remote& remote)
{
  return shown(remote.text());
}

std::string shown(const std::string& text)
{
  // Masking comes first, so that it sees the text as given and not with escapes put into it.
  return printable(mask_credentials(text));
}

Remote resolve_remote(const std::string& argument, const std::vector<Remote>& configured,
                      const std::vector<std::string>& environment)
{
  const std::string given = trimmed(argument);
  // A ':' makes the argument a remote path; without one it can only be the name of a configured
  // remote.
  if (given.find(':') != std::string::npos) {
    Remote remote = parse_one(given);
    for (const auto& candidate : configured) {
      if (candidate.name == remote.name && without_end_slash(candidate.path) == without_end_slash(remote.path)) {
        // The configured remote is returned, not the parsed one, so its own environment and
        // spelling of the path are kept: "nas:backup/" finds "nas:backup".
        return candidate;
      }
    }
    remote.environment = environment;
    return remote;
  }
  std::vector<const Remote*> named;
  for (const auto& candidate : configured) {
    if (candidate.name == given) {
      named.push_back(&candidate);
    }
  }
  // A name alone is taken only when it is unambiguous; with two paths configured on "nas", the
  // error below lists both.
  if (named.size() == 1) {
    return *named.front();
  }
  std::string all;
  for (const auto& candidate : configured) {
    all += (all.empty() ? "" : ", ") + shown(candidate);
  }
  if (named.empty()) {
    throw UsageError(fmt::format("remote '{}' is none of the remotes set ({}); give a remote path NAME:path",
                                 shown(given), all.empty() ? "none is set" : all));
  }
  std::string several;
  for (const Remote* candidate : named) {
    several += (several.empty() ? "" : ", ") + shown(*candidate);
  }
  throw UsageError(fmt::format("remote '{}' names several of the remotes set ({}); give the one's path",
                               shown(given), several));
}

std::string object_path(const Remote& remote, const std::string& relative)
{
  // No "/" is added after an empty path: "nas:" and "a" give "nas:a", since "nas:/a" can be a
  // different place on a backend such as SFTP. An empty `relative` gives the remote's own path, as
  // for a listing of its top.
  if (remote.path.empty() || remote.path.back() == '/' || relative.empty()) {
    return remote.text() + relative;
  }
  return remote.text() + "/" + relative;
}

} // namespace ostrell::remote
