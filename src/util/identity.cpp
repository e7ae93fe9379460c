#include "util/identity.hpp"

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace ostrell {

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
  }
  unsigned long long start = 0;
  if (!(fields >> start)) {
    return std::nullopt;
  }
  return start;
}

RunId current_run()
{
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  RunId run;
  run.host = host;
  run.pid = ::getpid();
  run.start = process_start(run.pid).value_or(0);
  return run;
}

std::string to_label(const RunId& run)
{
  return "host=" + run.host + " pid=" + std::to_string(run.pid) + " start=" + std::to_string(run.start);
}

std::optional<RunId> parse_run_label(const std::string& text)
{
  std::istringstream in(text);
  std::string host, pid, start;
  if (!(in >> host >> pid >> start) || host.rfind("host=", 0) != 0 || pid.rfind("pid=", 0) != 0
      || start.rfind("start=", 0) != 0) {
    return std::nullopt;
  }
  std::string rest;
  if (in >> rest) {
    return std::nullopt;
  }
  RunId run;
  run.host = host.substr(5);
  try {
    size_t used = 0;
    const long value = std::stol(pid.substr(4), &used);
    if (used != pid.size() - 4 || value <= 0) {
      return std::nullopt;
    }
    run.pid = static_cast<pid_t>(value);
    run.start = std::stoull(start.substr(6), &used);
    if (used != start.size() - 6) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (run.host.empty()) {
    return std::nullopt;
  }
  return run;
}

bool alive_here(const RunId& run, const std::string& this_host)
{
  return run.host == this_host && process_start(run.pid) == run.start;
}

} // namespace ostrell
