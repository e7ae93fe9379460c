/*
 * Gives file descriptors a single owner that closes them, and builds pipes, the null device and
 * whole-stream reads on that. An Fd holds -1 when it owns nothing, and release() and reset() both
 * leave it so, which keeps a moved or closed descriptor from being closed again. read_to_end()
 * only borrows its descriptor.
 */
#include "util/fd.hpp"

#include "util/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ostrell {

Fd& Fd::operator=(Fd&& other) noexcept
{
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release()
{
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset()
{
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Pipe Pipe::make()
{
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw Error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_null()
{
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    throw Error(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
  }
  return null;
}

std::string read_to_end(int fd, const std::string& what, std::size_t limit)
{
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error(fmt::format("{} could not be read: {}", what, std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after the append: with a limit of 10000, three full chunks make 12288 bytes and
    // throw, while exactly 10000 passes.
    if (text.size() > limit) {
      throw Error(fmt::format("{} is larger than {} bytes; is it the right file?", what, limit));
    }
  }
  return text;
}

} // namespace ostrell
