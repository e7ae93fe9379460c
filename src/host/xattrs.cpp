/*
 * Walks a folder tree, the folder itself first, until one entry lists a trusted.* attribute name;
 * the values are not read.
 */
#include "host/xattrs.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <sys/xattr.h>

namespace ostrell::host {

namespace {

// Whether the entry at `path` (not followed) carries an attribute whose name begins with "trusted.".
bool has_trusted(const std::string& path)
{
  std::vector<char> names(4096);
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size >= 0) {
      for (std::string_view rest(names.data(), static_cast<size_t>(size)); !rest.empty();) {
        const std::string_view name = rest.substr(0, rest.find('\0'));
        if (name.starts_with("trusted.")) {
          return true;
        }
        // Each name ends with a NUL, which is cut off with it; the min keeps the cut within the
        // list should the last NUL be absent.
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
      }
      return false;
    }
    // A list too long for the buffer fails with ERANGE and is asked for again with four times the
    // room: 4096 bytes, then 16384, up to 4194304, after which the entry counts as having none.
    if (errno != ERANGE || names.size() > (1U << 20)) {
      return false;
    }
    names.resize(names.size() * 4);
  }
}

} // namespace

std::optional<std::string> first_trusted_xattr(const std::string& folder)
{
  namespace fs = std::filesystem;
  if (has_trusted(folder)) {
    return ".";
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    if (has_trusted(it->path().string())) {
      return "./" + fs::relative(it->path(), folder, error).string();
    }
  }
  return std::nullopt;
}

} // namespace ostrell::host
