// One run at a time on this host: an exclusive lock on a file, held for the process's life.
#pragma once

#include "util/fd.hpp"

#include <string>

namespace ostrell {

// Holds the lock on a file from acquire() until it is dropped (or the process ends).
class RunLock {
public:
  // Takes the lock on `path` (created when missing) and writes this process's id into the
  // file; throws Error naming the process that holds it, or why the file cannot be used.
  static RunLock acquire(const std::string& path);

private:
  explicit RunLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

} // namespace ostrell
