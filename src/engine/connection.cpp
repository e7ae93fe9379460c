/*
 * Turns the Docker settings into a Connection and sends engine API requests through it.
 * open_connection parses the address, asks the unversioned /version endpoint and settles the API
 * version; request() puts that version into its URLs, so a Connection straight from
 * parse_docker_host does not suit it yet. Failed exchanges and error statuses become exception
 * types that callers can tell apart. docker_command aims the docker CLI at the same engine.
 */
#include "engine/connection.hpp"

#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <atomic>

#include <cerrno>

#include <unistd.h>

namespace ostrell::engine {

Connection parse_docker_host(const std::string& docker_host, const std::string& tls_verify,
                             const std::string& cert_path)
{
  Connection connection;
  connection.host = docker_host.empty() ? "unix:///var/run/docker.sock" : docker_host;
  const std::string& host = connection.host;
  if (host.rfind("unix://", 0) == 0) {
    connection.http.unix_socket = host.substr(7);
    if (connection.http.unix_socket.empty()) {
      throw Error(fmt::format("DOCKER_HOST '{}' names no socket", host));
    }
    connection.base_url = "http://localhost";
    return connection;
  }
  if (host.rfind("tcp://", 0) == 0) {
    std::string address = host.substr(6);
    while (!address.empty() && address.back() == '/') {
      address.pop_back();
    }
    if (address.empty()) {
      throw Error(fmt::format("DOCKER_HOST '{}' names no host", host));
    }
    const bool tls = !tls_verify.empty();
    if (address.find(':') == std::string::npos) {
      address += tls ? ":2376" : ":2375";
    }
    connection.base_url = (tls ? "https://" : "http://") + address;
    connection.tls = tls;
    if (tls) {
      const std::string& dir = cert_path;
      connection.http.ca_file = dir + "/ca.pem";
      connection.http.client_cert = dir + "/cert.pem";
      connection.http.client_key = dir + "/key.pem";
    }
    return connection;
  }
  throw Error(fmt::format("DOCKER_HOST '{}' is neither unix:// nor tcp://", host));
}

// Walks both strings one dotted part at a time, so "1.5" is below "1.47" because 5 < 47. A version
// that runs out of parts goes on with zeros, which makes "1.41" equal to "1.41.0".
int compare_versions(const std::string& a, const std::string& b)
{
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') {
      x = x * 10 + (std::isdigit(static_cast<unsigned char>(a[i])) ? a[i] - '0' : 0);
      ++i;
    }
    while (j < b.size() && b[j] != '.') {
      y = y * 10 + (std::isdigit(static_cast<unsigned char>(b[j])) ? b[j] - '0' : 0);
      ++j;
    }
    if (x != y) {
      return x < y ? -1 : 1;
    }
    // Steps over the dot. In the string that has ended the index runs past the end, which the <
    // tests above allow for.
    ++i;
    ++j;
  }
  return 0;
}

// With 1.47 as our newest, an engine at 1.41 gives 1.41 and one at 1.50 gives 1.47; if that
// engine's minimum were 1.48, the call would throw. An empty engine_version or engine_minimum
// skips its own test, and a fixed version is returned without either.
std::string negotiate_api_version(const std::string& engine_version, const std::string& engine_minimum,
                                  const std::string& fixed)
{
  if (!fixed.empty()) {
    return fixed;
  }
  std::string version = NEWEST_API_VERSION;
  if (!engine_version.empty() && compare_versions(engine_version, version) < 0) {
    version = engine_version;
  }
  if (!engine_minimum.empty() && compare_versions(version, engine_minimum) < 0) {
    throw Error(fmt::format("the engine needs API version {} or newer; this program speaks up to {}",
                            engine_minimum, NEWEST_API_VERSION));
  }
  return version;
}

namespace {

// Atomic because threads may share a connection. request() raises it before sending, so failed
// requests count too; the version query of open_connection bypasses request() and does not.
std::atomic<std::uint64_t> g_requests{0};

// Never throws on malformed text: the last argument makes the parser return a discarded value
// instead. Callers thus tell three cases apart: null for an empty body, discarded for bad JSON, or
// the parsed value.
Json parse_body(const http::Response& response)
{
  if (response.body.empty()) {
    return nullptr;
  }
  return Json::parse(response.body, nullptr, false);
}

std::string engine_message(const http::Response& response)
{
  const Json body = parse_body(response);
  // A discarded value is not an object, so an answer that is not JSON falls through to the raw
  // body text.
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    return body["message"].get<std::string>();
  }
  return sanitize_utf8(response.body.empty() ? fmt::format("status {}", response.status) : response.body);
}

} // namespace

Connection open_connection(const EngineSettings& settings)
{
  Connection connection = parse_docker_host(settings.docker_host, settings.tls_verify, settings.cert_path);
  http::Response response;
  try {
    response = http::request(connection.http, "GET", connection.base_url + "/version");
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    // A socket this user may not use fails like one nobody listens on: name the real cause.
    const std::string prefix = "unix://";
    if (connection.host.rfind(prefix, 0) == 0) {
      const std::string socket = connection.host.substr(prefix.size());
      // Only EACCES is reworded; a missing socket file, for one, gives ENOENT and gets the general
      // message below.
      if (::access(socket.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        throw Error(fmt::format("permission denied on the Docker engine's socket {}: run ostrell as root or as a "
                                "member of the socket's group",
                                socket));
      }
    }
    throw Error(fmt::format("the Docker engine at {} does not answer: {}", connection.host, e.what()));
  }
  if (response.status != 200) {
    throw Error(fmt::format("the Docker engine at {} refused the version query: {}", connection.host,
                            engine_message(response)));
  }
  const Json version = parse_body(response);
  // A missing field becomes an empty string, which the negotiation takes as no limit from the
  // engine.
  connection.api_version = negotiate_api_version(version.value("ApiVersion", std::string()),
                                                 version.value("MinAPIVersion", std::string()),
                                                 settings.api_version);
  return connection;
}

std::vector<std::string> cli_flags(const Connection& connection)
{
  std::vector<std::string> flags{"--host", connection.host};
  if (connection.tls) {
    flags.insert(flags.end(), {"--tlsverify", "--tlscacert", connection.http.ca_file, "--tlscert",
                               connection.http.client_cert, "--tlskey", connection.http.client_key});
  }
  return flags;
}

std::vector<std::string> docker_command(const Connection& connection, const std::vector<std::string>& arguments)
{
  std::vector<std::string> command{"docker"};
  const auto flags = cli_flags(connection);
  // The docker CLI takes its global options before the subcommand, so the flags must precede the
  // arguments.
  command.insert(command.end(), flags.begin(), flags.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::uint64_t request_count()
{
  return g_requests;
}

Json request(const Connection& connection, const std::string& method, const std::string& path,
             const std::string& body)
{
  ++g_requests;
  std::vector<std::string> headers;
  if (!body.empty()) {
    headers.push_back("Content-Type: application/json");
  }
  const std::string url = connection.base_url + "/v" + connection.api_version + path;
  http::Response response;
  try {
    response = http::request(connection.http, method, url, body, headers);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    throw Unavailable(fmt::format("the Docker engine at {} does not answer: {}", connection.host, e.what()));
  }
  // The specific statuses come before the ranges that contain them, and 500 before 400; otherwise
  // the broad Error would hide the types callers catch. stop_helpers and remove_job rely on
  // NotFound, and cancel_job retries on Unavailable.
  if (response.status == 404) {
    throw NotFound(engine_message(response));
  }
  if (response.status == 409) {
    throw Conflict(fmt::format("Docker engine: {}", engine_message(response)));
  }
  if (response.status >= 500) {
    throw Unavailable(fmt::format("Docker engine: {}", engine_message(response)));
  }
  if (response.status >= 400) {
    throw Error(fmt::format("Docker engine: {}", engine_message(response)));
  }
  Json json = parse_body(response);
  if (json.is_discarded()) {
    throw Error(fmt::format("the Docker engine sent an answer that is not JSON for {} {}", method, path));
  }
  return json;
}

// The engine expects a JSON map of lists here: key "label" and value "a=b" give {"label":["a=b"]}
// before URL encoding.
std::string filter_query(const std::string& key, const std::string& value)
{
  const Json filters = {{key, {value}}};
  return "?filters=" + http::url_encode(filters.dump());
}

} // namespace ostrell::engine
