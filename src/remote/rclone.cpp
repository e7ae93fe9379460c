// rclone as the remote functions run it, and its messages as one masked line.
#include "remote/rclone.hpp"

#include "util/credentials.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>

namespace ostrell::remote {

namespace {

constexpr size_t MESSAGE_LIMIT = 600; // a message longer than this is cut: one line of a log, not a dump

std::string trimmed(const std::string& text)
{
  const auto from = text.find_first_not_of(" \t\r");
  if (from == std::string::npos) {
    return {};
  }
  return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

} // namespace

std::string rclone_message(const std::string& standard_error)
{
  // An entry starts with rclone's time stamp; the lines after it without one are its continuation.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? )");
  std::string entry;
  bool stamped = false;
  for (const auto& line : split_lines(standard_error)) {
    std::smatch match;
    if (std::regex_search(line, match, stamp)) {
      entry = line.substr(static_cast<size_t>(match.length(0)));
      stamped = true;
    } else if (!trimmed(line).empty()) {
      // Continuation of the entry; without time stamps (a usage error, a crash) the first line tells.
      if (stamped) {
        entry += " " + trimmed(line);
      } else if (entry.empty()) {
        entry = trimmed(line);
      }
    }
  }
  // What rclone puts before the cause: the level, "Failed to copyto: ", "Attempt 1/3 failed with 1 errors and: ".
  static const std::regex lead(R"(^(?:(?:ERROR|NOTICE|CRITICAL|INFO|DEBUG)\s*: )?)"
                               R"((?:Failed to [a-z]+(?: with \d+ errors)?: (?:last error was: )?)?)"
                               R"((?:Attempt \d+/\d+ failed with \d+ errors and: )?)");
  entry = trimmed(std::regex_replace(entry, lead, "", std::regex_constants::format_first_only));
  entry = printable(mask_credentials(entry));
  if (entry.size() > MESSAGE_LIMIT) {
    entry = sanitize_utf8(entry.substr(0, MESSAGE_LIMIT)) + "...";
  }
  return entry;
}

namespace detail {

namespace {

std::string timed_out(const Deadline& deadline)
{
  return fmt::format("the remote's time in this run (OSTRELL_REMOTE_TIMEOUT, {}) is up; rclone was stopped",
                     duration_text(deadline.budget));
}

} // namespace

ProcessResult run_rclone(const Remote& remote, const std::vector<std::string>& command,
                         const std::vector<std::string>& flags, const std::vector<std::string>& paths,
                         const Deadline& deadline, bool long_running)
{
  // Errors alone: rclone's notices and debug lines can name the settings it read from the environment.
  std::vector<std::string> argv{"rclone"};
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), {"--log-level", "ERROR", "--ask-password=false", "--contimeout", CONNECT_TIMEOUT,
                           "--low-level-retries", LOW_LEVEL_RETRIES});
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("--"); // a path never reads as a flag
  argv.insert(argv.end(), paths.begin(), paths.end());
  ProcessResult result;
  if (deadline.passed()) {
    result.status = TIMED_OUT;
    result.err = timed_out(deadline);
    return result;
  }
  ProcessOptions options;
  options.forward_interrupt = long_running;
  options.environment = remote.environment;
  Spawned spawned = spawn(argv, options);
  bool killed = false;
  if (deadline.at) {
    options.tick = std::chrono::milliseconds(100);
    options.on_tick = [&] {
      if (!killed && deadline.passed()) {
        ::kill(-spawned.child.pid(), SIGKILL); // rclone runs in a process group of its own
        killed = true;
      }
    };
  }
  {
    const ChildRegistration registration(spawned.child.pid(), long_running);
    pump(spawned, options, result);
    result.status = spawned.child.wait();
  }
  if (killed) {
    result.status = TIMED_OUT;
    result.err = timed_out(deadline);
  }
  if (long_running) {
    interrupt::check();
  }
  return result;
}

std::string message_of(const ProcessResult& result)
{
  if (result.status == TIMED_OUT) {
    return result.err;
  }
  std::string message = rclone_message(result.err);
  if (message.empty()) {
    message = result.status > 128 ? fmt::format("rclone ended on signal {}", result.status - 128)
                                  : fmt::format("rclone ended with status {}", result.status);
  }
  return message;
}

RemoteError failure(const Remote& remote, const std::string& what, const ProcessResult& result)
{
  return RemoteError(fmt::format("remote {}: {}: {}", shown(remote), what, message_of(result)));
}

ObjectInfo stat_object(const Remote& remote, const std::string& path, bool all_hashes,
                       const std::vector<std::string>& types, ProcessResult& result, const Deadline& deadline)
{
  std::vector<std::string> flags{"--stat"};
  if (all_hashes || !types.empty()) {
    flags.push_back("--hash");
  }
  for (const auto& type : types) {
    flags.insert(flags.end(), {"--hash-type", type});
  }
  result = run_rclone(remote, {"lsjson"}, flags, {path}, deadline);
  ObjectInfo info;
  if (result.status != 0) {
    return info;
  }
  try {
    const auto entry = nlohmann::json::parse(result.out);
    // An object store answers for a name it does not hold as for a folder.
    if (!entry.is_object() || entry.value("IsDir", true)) {
      return info;
    }
    info.found = true;
    info.size = entry.at("Size").get<long long>();
    if (entry.contains("Hashes")) {
      for (const auto& [type, value] : entry.at("Hashes").items()) {
        if (value.is_string() && !value.get<std::string>().empty()) {
          info.hashes[type] = value.get<std::string>();
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
    throw Error(fmt::format("rclone's account of {} does not read as JSON", printable(path)));
  }
  return info;
}

} // namespace detail

std::string duration_text(std::chrono::seconds duration)
{
  const auto seconds = duration.count();
  if (seconds > 0 && seconds % 3600 == 0) {
    return fmt::format("{}h", seconds / 3600);
  }
  if (seconds > 0 && seconds % 60 == 0) {
    return fmt::format("{}m", seconds / 60);
  }
  return fmt::format("{}s", seconds);
}

} // namespace ostrell::remote
