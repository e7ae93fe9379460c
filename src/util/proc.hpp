// What the host's /proc tells about a running process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrell {

// The first process named `name` (its comm) among `root` and its descendants, or nothing.
std::optional<pid_t> find_descendant(pid_t root, const std::string& name);

// The bytes a process has read so far (rchar in /proc/PID/io), or nothing once it is gone.
std::optional<std::uint64_t> bytes_read(pid_t pid);

} // namespace ostrell
