/*
 * Lists the stacks by running `docker stack ls` and turning its output into JSON records. The
 * names are read from those records, and the parser itself works on plain text without running a
 * process. A failed command or a single bad line throws, so a caller gets the whole listing or
 * none of it.
 */
#include "engine/stacks.hpp"

#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ostrell::engine {

std::vector<Json> parse_stack_listing(const std::string& output)
{
  std::vector<Json> records;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      end = output.size();
    }
    std::string line = output.substr(start, end - start);
    // For a last line without a newline, end is the size, so start passes it and the loop ends.
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
      continue;
    }
    Json record = Json::parse(line, nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which is no object either
    // and so throws here too.
    if (!record.is_object()) {
      throw Error(fmt::format("the stack listing holds a line that is no JSON object: {}", sanitize_utf8(line)));
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<Json> get_stacks(const Connection& connection)
{
  const auto result = run_process(docker_command(connection, {"stack", "ls", "--format", "{{json .}}"}));
  if (result.status != 0) {
    throw Error(fmt::format("docker stack ls failed with status {}: {}", result.status,
                            sanitize_utf8(result.err)));
  }
  return parse_stack_listing(result.out);
}

std::vector<std::string> get_stack_names(const Connection& connection)
{
  std::vector<std::string> names;
  for (const auto& record : get_stacks(connection)) {
    names.push_back(record.value("Name", ""));
  }
  return names;
}

} // namespace ostrell::engine
