#include "util/identity.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

// The first line of a file, or "" when it cannot be read.
std::string first_line(const char* path)
{
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The inode number of this process's pid namespace, or "" where /proc does not say.
std::string pid_namespace()
{
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) {
    return "";
  }
  return std::to_string(info.st_ino);
}

// A label value holds no blank and no '=' in a field's value but the host's.
bool plain_word(const std::string& value)
{
  return !value.empty() && value.find_first_of(" \t\n=") == std::string::npos;
}

// A positive decimal number that fills `text`.
std::optional<unsigned long long> number(const std::string& text)
{
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    return std::nullopt;
  }
  return std::stoull(text);
}

} // namespace

std::optional<unsigned long long> process_start(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) {
    return std::nullopt;
  }
  // The command name (field 2) may hold spaces and parentheses: fields resume after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int index = 3; index < 22; ++index) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
    if (index == 3 && (field == "Z" || field == "X")) {
      return std::nullopt; // killed and not yet reaped: it has ended all the same
    }
  }
  unsigned long long start = 0;
  if (!(fields >> start)) {
    return std::nullopt;
  }
  return start;
}

RunId current_run(const std::string& node)
{
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  RunId run;
  run.node = node;
  run.boot = first_line("/proc/sys/kernel/random/boot_id");
  run.ns = pid_namespace();
  run.pid = ::getpid();
  run.start = process_start(run.pid).value_or(0);
  run.host = host;
  return run;
}

std::string to_label(const RunId& run)
{
  if (run.node.empty()) {
    return fmt::format("host={} pid={} start={}", run.host, run.pid, run.start);
  }
  return fmt::format("node={} boot={} ns={} pid={} start={} host={}", run.node, run.boot, run.ns, run.pid, run.start,
                     run.host);
}

std::optional<RunId> parse_run_label(const std::string& text)
{
  std::istringstream in(text);
  std::map<std::string, std::string> fields;
  std::vector<std::string> order;
  std::string word;
  while (in >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos || !fields.emplace(word.substr(0, equals), word.substr(equals + 1)).second) {
      return std::nullopt;
    }
    order.push_back(word.substr(0, equals));
  }
  static const std::vector<std::string> older{"host", "pid", "start"};
  static const std::vector<std::string> current{"node", "boot", "ns", "pid", "start", "host"};
  if (order != older && order != current) {
    return std::nullopt;
  }
  for (const auto& [key, value] : fields) {
    if (!plain_word(value)) {
      return std::nullopt;
    }
  }
  const auto pid = number(fields["pid"]);
  const auto start = number(fields["start"]);
  if (!pid || *pid == 0 || *pid > 0x7fffffff || !start) {
    return std::nullopt;
  }
  RunId run;
  run.node = fields["node"];
  run.boot = fields["boot"];
  run.ns = fields["ns"];
  run.pid = static_cast<pid_t>(*pid);
  run.start = *start;
  run.host = fields["host"];
  return run;
}

RunState run_state(const RunId& other, const RunId& self)
{
  if (other == self) {
    return RunState::alive;
  }
  const bool here = other.node.empty() ? other.host == self.host
                                       : other.node == self.node && other.boot == self.boot && other.ns == self.ns;
  if (!other.node.empty() && other.node == self.node && other.boot != self.boot) {
    return RunState::ended; // this node has booted since
  }
  if (!here) {
    return RunState::unknown;
  }
  return process_start(other.pid) == other.start ? RunState::alive : RunState::ended;
}

std::string describe_run(const RunId& run)
{
  if (run.node.empty()) {
    return fmt::format("process {} on host {}", run.pid, run.host);
  }
  return fmt::format("process {} on node {} (host {})", run.pid, run.node.substr(0, 12), run.host);
}

} // namespace ostrell
