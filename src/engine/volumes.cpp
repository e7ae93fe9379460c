/*
 * Reads, creates and removes volumes, mostly through the engine's HTTP API; one listing and one
 * creation run the `docker` command line instead. The API lookups turn only NotFound into an
 * ordinary answer (false, or an empty optional), so other failures reach the caller as exceptions
 * and are not mistaken for a missing volume. Creating a stack's volume relies on that check before
 * it posts.
 */
#include "engine/volumes.hpp"

#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ostrell::engine {

std::vector<std::string> list_volume_names(const Connection& connection)
{
  const Json answer = request(connection, "GET", "/volumes");
  std::vector<std::string> names;
  // An answer whose Volumes is null or missing gives an empty list.
  if (answer.is_object() && answer.contains("Volumes") && answer["Volumes"].is_array()) {
    for (const auto& volume : answer["Volumes"]) {
      if (volume.contains("Name") && volume["Name"].is_string()) {
        names.push_back(volume["Name"].get<std::string>());
      }
    }
  }
  return names;
}

std::vector<std::string> list_volumes_cli(const Connection& connection)
{
  ProcessOptions options;
  // The command's own error text is not captured, so the Error below carries only the status.
  options.err = Output::inherit;
  const auto result = run_process(docker_command(connection, {"volume", "ls", "-q"}), options);
  if (result.status != 0) {
    throw Error(fmt::format("docker volume ls failed with status {}", result.status));
  }
  return split_lines(result.out);
}

bool volume_exists(const Connection& connection, const std::string& volume)
{
  try {
    request(connection, "GET", "/volumes/" + http::url_encode(volume));
    return true;
  } catch (const NotFound&) {
    return false; // only the engine's 404 says that a volume does not exist
  }
}

std::optional<std::string> local_volume_folder(const Connection& connection, const std::string& volume)
{
  try {
    const Json answer = request(connection, "GET", "/volumes/" + http::url_encode(volume));
    // value() falls back only when the key is missing; a null Options stays null, which the
    // is_object() test below counts as no options.
    const Json options = answer.value("Options", Json::object());
    // The folder of any other volume holds its data only while it is mounted.
    if (answer.value("Driver", "") != "local" || (options.is_object() && !options.empty())) {
      return std::nullopt;
    }
    const std::string folder = answer.value("Mountpoint", "");
    // An empty Mountpoint counts as no folder, so a caller never gets an empty path.
    return folder.empty() ? std::nullopt : std::optional<std::string>(folder);
  } catch (const NotFound&) {
    return std::nullopt;
  }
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

void create_stack_volume(const Connection& connection, const std::string& volume, const std::string& stack,
                         const std::string& driver)
{
  // The engine's create answers an existing volume of the same driver with that volume: asked first, so that one
  // made before is never taken for this run's.
  if (volume_exists(connection, volume)) {
    throw Conflict(fmt::format("volume '{}' exists already", volume));
  }
  // The doubled braces make Labels an object with one key, as in {"com.docker.stack.namespace":
  // "web"} for stack web; a single pair would become a two-element array.
  const Json body{{"Name", volume}, {"Driver", driver}, {"Labels", {{STACK_NAMESPACE_LABEL, stack}}}};
  request(connection, "POST", "/volumes/create", body.dump());
}

std::optional<std::string> volume_stack(const Connection& connection, const std::string& volume)
{
  try {
    const Json answer = request(connection, "GET", "/volumes/" + http::url_encode(volume));
    const Json labels = answer.value("Labels", Json::object());
    if (!labels.is_object()) {
      // Labels can be null on a volume without any; find() is then not reached. The empty string
      // says the volume exists without a stack, unlike the nullopt for an unknown volume.
      return "";
    }
    const auto found = labels.find(STACK_NAMESPACE_LABEL);
    // A label value that is no string is treated like a missing label.
    return found != labels.end() && found->is_string() ? found->get<std::string>() : "";
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

void remove_volume(const Connection& connection, const std::string& volume)
{
  try {
    // A repeated removal ends quietly, while a refusal, such as for a volume in use, passes
    // through to the caller.
    request(connection, "DELETE", "/volumes/" + http::url_encode(volume));
  } catch (const NotFound&) {
    // gone already
  }
}

} // namespace ostrell::engine
