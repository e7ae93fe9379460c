/*
 * Moves descriptors between owners so that one owner closes each; -1 marks an owner that holds
 * nothing.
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
  // On self-assignment reset() would close the very descriptor that is to be kept.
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
  // pipe2 sets close-on-exec as it creates the pipe, so no concurrent fork and exec can inherit
  // the ends.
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

} // namespace ostrell
