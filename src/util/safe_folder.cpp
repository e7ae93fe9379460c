// The folders of a file of settings or secrets, each from "/" down, as OpenSSH's StrictModes checks them.
#include "util/safe_folder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

// Why the folder `path` that `info` describes lets others in, or "".
std::string refusal(const std::string& path, const struct stat& info)
{
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return fmt::format("the folder {} belongs to uid {}, not root: chown root {}", path, info.st_uid, path);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return fmt::format("the folder {} can be written by {} (mode {:04o}): chmod go-w {}", path,
                       (info.st_mode & S_IWOTH) != 0 ? "others" : "its group", info.st_mode & 07777, path);
  }
  return "";
}

} // namespace

std::string unsafe_folder(const std::string& folder)
{
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) {
    return fmt::format("the folder {} cannot be examined: {}", folder, std::strerror(errno));
  }
  std::string path = real.get();
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return fmt::format("the folder {} cannot be examined: {}", path, std::strerror(errno));
    }
    if (std::string why = refusal(path, info); !why.empty()) {
      return why;
    }
    if (path == "/") {
      return "";
    }
    const auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

} // namespace ostrell
