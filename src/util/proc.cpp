/*
 * Walks /proc to find a process by name in a tree and to tell how much a process has read. The
 * search compares a process's comm and, without a match, queues the children listed under its
 * threads. Processes can end at any moment, so a file that cannot be opened reads as empty text.
 */
#include "util/proc.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrell {

namespace {

std::string first_line(const std::string& path)
{
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The children of every thread of a process.
std::vector<pid_t> children(pid_t pid)
{
  std::vector<pid_t> found;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // With an error_code, a process that ends during the walk stops the loop without an exception.
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::istringstream list(first_line(it->path().string() + "/children"));
    for (pid_t child; list >> child;) {
      found.push_back(child);
    }
  }
  return found;
}

} // namespace

std::optional<pid_t> find_descendant(pid_t root, const std::string& name)
{
  std::vector<pid_t> pending{root};
  // Taking from the back makes the search depth first; the limit ends it after 4096 processes.
  for (size_t seen = 0; !pending.empty() && seen < 4096; ++seen) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (first_line("/proc/" + std::to_string(pid) + "/comm") == name) {
      return pid;
    }
    const auto more = children(pid);
    pending.insert(pending.end(), more.begin(), more.end());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> bytes_read(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    if (!(in >> value)) {
      break;
    }
    if (key == "rchar:") {
      return value;
    }
  }
  return std::nullopt;
}

} // namespace ostrell
