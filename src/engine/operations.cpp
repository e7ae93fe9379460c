/*
 * Works on services, tasks, volumes and stacks over two routes: JSON requests to the engine API,
 * and the docker command line run as a child process. Scaling chains the service calls: a record
 * is looked up, its Spec is edited and sent back at the version it was read at, and the lookup is
 * repeated when that version is stale. Stack names come from parsing the command's listing into
 * records first. A failed command throws Error, except in volume_exists, which turns the status
 * into its answer. Nothing is kept between calls.
 */
#include "engine/operations.hpp"

#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ostrell::engine {

namespace {

std::string filter_query(const std::string& key, const std::string& value)
{
  // The engine takes filters as a JSON object of arrays: key "service" and value "web" give
  // {"service":["web"]}, which must be URL-encoded to fit in a query.
  const Json filters = {{key, {value}}};
  return "?filters=" + http::url_encode(filters.dump());
}

} // namespace

Json inspect_service(const Connection& connection, const std::string& name)
{
  return request(connection, "GET", "/services/" + http::url_encode(name));
}

bool is_replicated(const Json& service)
{
  // A missing Spec or Mode reads as an empty object, so such a record gives false instead of
  // throwing.
  const Json spec = service.value("Spec", Json::object());
  const Json mode = spec.value("Mode", Json::object());
  return mode.is_object() && mode.contains("Replicated");
}

void update_replicas(const Connection& connection, Json service, std::uint64_t replicas)
{
  constexpr int attempts = 8;
  for (int attempt = 1;; ++attempt) {
    const std::string id = service.at("ID").get<std::string>();
    const std::uint64_t version = service.at("Version").at("Index").get<std::uint64_t>();
    // The update replaces the whole Spec, so the full copy is sent back; a body with just the
    // count would drop the other settings.
    Json spec = service.at("Spec");
    if (!spec.contains("Mode") || !spec["Mode"].contains("Replicated")) {
      throw Error(fmt::format("service {} is not in replicated mode and cannot be scaled",
                              spec.value("Name", id)));
    }
    // Replicated may be present without being an object; it is made one so that the count can be
    // set inside it.
    if (!spec["Mode"]["Replicated"].is_object()) {
      spec["Mode"]["Replicated"] = Json::object();
    }
    spec["Mode"]["Replicated"]["Replicas"] = replicas;
    try {
      request(connection, "POST", fmt::format("/services/{}/update?version={}", id, version), spec.dump());
      return;
    } catch (const NotFound&) {
      // A service that is gone cannot come back under this id, so this is passed on before the
      // stale check below.
      throw;
    } catch (const Error& e) {
      // Only a version conflict is worth another try: someone else updated the service between the
      // read and the write. Any other error, or a conflict on the 8th attempt, goes to the caller.
      const bool stale = std::string_view(e.what()).find("update out of sequence") != std::string_view::npos;
      if (!stale || attempt == attempts) {
        throw;
      }
    }
    // Read again by id, not by name, so a service re-created under the same name is not scaled by
    // mistake. The next pass checks the mode again, as it may have changed too.
    service = inspect_service(connection, id);
  }
}

void scale_service(const Connection& connection, const std::string& name, std::uint64_t replicas)
{
  update_replicas(connection, inspect_service(connection, name), replicas);
}

Json list_tasks(const Connection& connection, const std::string& service)
{
  return request(connection, "GET", "/tasks" + filter_query("service", service));
}

int count_tasks(const Json& tasks, const std::vector<std::string>& states)
{
  int count = 0;
  if (!tasks.is_array()) {
    return 0;
  }
  for (const auto& task : tasks) {
    if (!task.is_object() || !task.contains("Status") || !task["Status"].is_object()) {
      continue;
    }
    const Json& status = task["Status"];
    if (!status.contains("State") || !status["State"].is_string()) {
      continue;
    }
    const auto state = status["State"].get<std::string>();
    for (const auto& wanted : states) {
      if (state == wanted) {
        ++count;
        // One match is enough, so a state listed twice in `states` still counts the task once.
        break;
      }
    }
  }
  return count;
}

Json list_services(const Connection& connection, const std::string& stack)
{
  const std::string query = stack.empty() ? "" : filter_query("label", "com.docker.stack.namespace=" + stack);
  Json services = request(connection, "GET", "/services" + query);
  return services.is_array() ? services : Json::array();
}

std::vector<std::string> list_volume_names(const Connection& connection)
{
  const Json answer = request(connection, "GET", "/volumes");
  std::vector<std::string> names;
  // A Volumes entry that is missing or null gives an empty list, not an error.
  if (answer.is_object() && answer.contains("Volumes") && answer["Volumes"].is_array()) {
    for (const auto& volume : answer["Volumes"]) {
      if (volume.contains("Name") && volume["Name"].is_string()) {
        names.push_back(volume["Name"].get<std::string>());
      }
    }
  }
  return names;
}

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
    // Steps over the newline. After a last line without one, this is size + 1, which ends the
    // loop.
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
      continue;
    }
    // With exceptions turned off, broken JSON gives a discarded value that is no object, so bad
    // syntax and valid non-objects such as 3 both end in the Error below.
    Json record = Json::parse(line, nullptr, false);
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
    // A record without a Name adds an empty string, so names and records keep the same positions.
    names.push_back(record.value("Name", ""));
  }
  return names;
}

std::vector<std::string> list_volumes_cli(const Connection& connection)
{
  ProcessOptions options;
  // The command's own messages go straight to the terminal, which is why the Error below carries
  // just the status.
  options.err = Output::inherit;
  const auto result = run_process(docker_command(connection, {"volume", "ls", "-q"}), options);
  if (result.status != 0) {
    throw Error(fmt::format("docker volume ls failed with status {}", result.status));
  }
  return split_lines(result.out);
}

bool volume_exists(const Connection& connection, const std::string& volume)
{
  ProcessOptions options;
  options.out = Output::discard;
  options.err = Output::discard;
  // Any non-zero status gives false, so false means that the inspect failed for whatever reason, a
  // missing volume being one.
  return run_process(docker_command(connection, {"volume", "inspect", volume}), options).status == 0;
}

void create_volume(const Connection& connection, const std::string& volume)
{
  ProcessOptions options;
  options.out = Output::inherit;
  options.err = Output::inherit;
  const int status = run_process(docker_command(connection, {"volume", "create", volume}), options).status;
  if (status != 0) {
    throw Error(fmt::format("docker volume create {} failed with status {}", volume, status));
  }
}

} // namespace ostrell::engine
