#include "util/lock.hpp"

#include "util/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

// The process id written into the lock file, or "" when it cannot be read.
std::string holder(int fd)
{
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// "root", or "uid N".
std::string user(uid_t uid)
{
  return uid == 0 ? "root" : "uid " + std::to_string(uid);
}

// Makes `folder` (root's alone, 0700) and every missing folder above it (0755, as the system
// makes /run's).
void make_folders(const std::string& folder)
{
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (::mkdir(prefix.c_str(), slash == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
      throw Error(fmt::format("cannot make the lock file's folder {}: {}", prefix, std::strerror(errno)));
    }
    if (slash == std::string::npos) {
      return;
    }
  }
}

// Why the folder `info` describes may not hold the lock file, or "" when it may.
std::string folder_refusal(const std::string& folder, const struct stat& info)
{
  if (info.st_uid != 0) {
    return fmt::format("the lock file's folder {} belongs to {}, not root", folder, user(info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("the lock file's folder {} can be written by other users", folder);
  }
  return "";
}

// Why the open lock file `info` describes may not be used, or "" when it may.
std::string file_refusal(const std::string& path, const struct stat& info)
{
  if (!S_ISREG(info.st_mode)) {
    return fmt::format("the lock file {} is not a regular file", path);
  }
  if (info.st_uid != ::geteuid()) {
    return fmt::format("the lock file {} belongs to {}, not {}", path, user(info.st_uid), user(::geteuid()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("the lock file {} can be written by other users", path);
  }
  return "";
}

// The folder that holds the lock file, made when missing. Only root may put anything in it:
// a folder that exists is checked, never changed (it may be the operator's).
Fd open_folder(const std::string& folder)
{
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    make_folders(folder);
    fd = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    throw Error(fmt::format("cannot open the lock file's folder {}: {}", folder, std::strerror(errno)));
  }
  if (const std::string why = folder_refusal(folder, info); !why.empty()) {
    throw Error(why);
  }
  return fd;
}

} // namespace

RunLock RunLock::acquire(const std::string& path)
{
  const std::filesystem::path full(path);
  const std::string folder_path = full.has_parent_path() ? full.parent_path().string() : ".";
  const Fd folder = open_folder(folder_path);
  const std::string name = full.filename().string();
  // Opened from its folder, never through a link, and nothing is written before the checks.
  Fd fd(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int code = errno;
    struct stat link {};
    if (code == ELOOP && ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      throw Error(fmt::format("the lock file {} is a symbolic link", path));
    }
    throw Error(fmt::format("cannot open the lock file {}: {}", path, std::strerror(code)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw Error(fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno)));
  }
  if (const std::string why = file_refusal(path, info); !why.empty()) {
    throw Error(why);
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      const std::string pid = holder(fd.get());
      throw Error(fmt::format("another run of ostrell ({}) holds {}; try again when it has ended",
                              pid.empty() ? "a process" : "process " + pid, path));
    }
    throw Error(fmt::format("cannot lock {}: {}", path, std::strerror(errno)));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    throw Error(fmt::format("cannot write to the lock file {}: {}", path, std::strerror(errno)));
  }
  return RunLock(std::move(fd));
}

LockProbe probe_lock(const std::string& path)
{
  using State = LockProbe::State;
  const std::filesystem::path full(path);
  const std::string folder_path = full.has_parent_path() ? full.parent_path().string() : ".";
  // The first folder of the path that exists: acquire() makes the rest, root's alone.
  std::string folder = folder_path;
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (!dir && errno == ENOENT && folder.size() > 1) {
    const auto slash = folder.find_last_of('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat info {};
  if (!dir || ::fstat(dir.get(), &info) != 0) {
    return {State::unusable, fmt::format("cannot open the lock file's folder {}: {}", folder, std::strerror(errno))};
  }
  if (folder != folder_path) {
    // acquire() makes the folders below it; only their parent must let root do that.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return {State::unusable, fmt::format("cannot make the lock file's folder {}: {} is not writable", folder_path,
                                           folder)};
    }
    return {State::free, "", false};
  }
  if (const std::string why = folder_refusal(folder, info); !why.empty()) {
    return {State::unusable, why};
  }
  const std::string name = full.filename().string();
  const Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return {State::free, "", false};
    }
    const int code = errno;
    struct stat link {};
    if (code == ELOOP && ::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      return {State::unusable, fmt::format("the lock file {} is a symbolic link", path)};
    }
    return {State::unusable, fmt::format("cannot open the lock file {}: {}", path, std::strerror(code))};
  }
  if (::fstat(fd.get(), &info) != 0) {
    return {State::unusable, fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno))};
  }
  if (const std::string why = file_refusal(path, info); !why.empty()) {
    return {State::unusable, why, true};
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      const std::string pid = holder(fd.get());
      return {State::held, pid.empty() ? "a process" : "process " + pid, true};
    }
    return {State::unusable, fmt::format("cannot lock {}: {}", path, std::strerror(errno)), true};
  }
  ::flock(fd.get(), LOCK_UN);
  return {State::free, "", true};
}

} // namespace ostrell
