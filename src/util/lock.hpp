// One run at a time on this host: an exclusive lock on a file, held for the process's life.
#pragma once

#include "util/fd.hpp"

#include <string>

namespace ostrell {

// Holds the lock on a file from acquire() until it is dropped (or the process ends).
class RunLock {
public:
  // Takes the lock on `path` (made 0600 when missing, its folder 0700) and writes this process's id into it; throws
  // Error, changing nothing, when another process holds it, the folder is not root's and writable by root alone, or the
  // file is a link or not a regular file of this user's that no one else can write.
  static RunLock acquire(const std::string& path);

private:
  explicit RunLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// What a look at the lock file finds, changing nothing.
struct LockProbe {
  enum class State { free, held, unusable };
  State state = State::free;
  std::string detail; // held: "process N" (or "a process"); unusable: why acquire() would refuse it
  bool exists = false; // the file is there (else acquire() makes it)
};

// Whether acquire() could take the lock on `path` now: the same checks, without making the file or its folder, a lock
// tried without waiting and released at once.
LockProbe probe_lock(const std::string& path);

} // namespace ostrell
