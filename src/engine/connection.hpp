// Connections to the Docker engine API (HTTP/1.1 over a unix socket or TCP with TLS).
#pragma once

#include "util/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrell::engine {

using Json = nlohmann::json;

// The newest engine API version this code was checked against.
inline constexpr const char* NEWEST_API_VERSION = "1.47";

// Which engine to use, as the settings give it.
struct EngineSettings {
  std::string docker_host; // DOCKER_HOST; empty means the local socket
  std::string tls_verify;  // DOCKER_TLS_VERIFY; non-empty turns TLS on
  std::string cert_path;   // DOCKER_CERT_PATH, or ~/.docker
  std::string api_version; // DOCKER_API_VERSION; empty means negotiate
};

// Where the engine is and how to talk to it; immutable once made, so one connection serves any number of threads.
struct Connection {
  std::string host;       // as configured, e.g. unix:///var/run/docker.sock
  std::string base_url;   // http://localhost for a socket, http(s)://host:port for TCP
  bool tls = false;       // TCP with TLS and client certificates
  http::Options http;
  std::string api_version; // negotiated, e.g. "1.41"
};

// The engine address and TLS files the given DOCKER_HOST, DOCKER_TLS_VERIFY and DOCKER_CERT_PATH name; throws Error
// on an address it cannot use.
Connection parse_docker_host(const std::string& docker_host, const std::string& tls_verify,
                             const std::string& cert_path);

// Compares dotted versions numerically: <0, 0 or >0.
int compare_versions(const std::string& a, const std::string& b);

// The API version to use: `fixed` when set, else the lower of the engine's and ours; throws Error below its minimum.
std::string negotiate_api_version(const std::string& engine_version, const std::string& engine_minimum,
                                  const std::string& fixed);

// Opens the connection to the engine the settings name, negotiating the API version unless they fix it; throws Error
// when the engine does not answer.
Connection open_connection(const EngineSettings& settings);

// The `docker` global options (--host, TLS files) that point it at the engine of `connection`, whatever context is set.
std::vector<std::string> cli_flags(const Connection& connection);

// "docker", the engine's global options, then `arguments`.
std::vector<std::string> docker_command(const Connection& connection, const std::vector<std::string>& arguments);

// Sends one API request under the negotiated version; the JSON answer (null for an empty body). Throws NotFound on
// 404, Error with the engine's message otherwise.
Json request(const Connection& connection, const std::string& method, const std::string& path,
             const std::string& body = {});

// The query part "?filters=..." of a list request that asks for `key` equal to `value`.
std::string filter_query(const std::string& key, const std::string& value);

// How many API requests this process has sent (for benchmarks).
std::uint64_t request_count();

} // namespace ostrell::engine
