#include "util/lock.hpp"

#include "util/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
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

} // namespace

RunLock RunLock::acquire(const std::string& path)
{
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd && errno == ENOENT) {
    // A host without /run/lock (some containers): make the folder, as the system would.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  }
  if (!fd) {
    throw Error(fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno)));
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

} // namespace ostrell
