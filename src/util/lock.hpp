// One run at a time on this host: an exclusive lock on a file, held for the process's life.
#pragma once

#include "util/fd.hpp"

#include <string>

namespace ostrell {

// Holds the lock on a file from acquire() until it is dropped (or the process ends).
class RunLock {
public:
  // Takes the lock on `path` (created with mode 0600 when missing, its folder with 0700) and
  // writes this process's id into the file. The folder must belong to root and be writable
  // by no one else, the file must be a regular file, not a link, of this user's that no one
  // else can write; otherwise, or when another process holds the lock, throws Error saying
  // so and changes nothing.
  static RunLock acquire(const std::string& path);

private:
  explicit RunLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

} // namespace ostrell
