// A small blocking HTTP/1.1 client over libcurl, for Vault and the engine API.
#pragma once

#include "util/errors.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::http {

// How to reach a server: a unix socket or TCP, with the TLS material to use.
struct Options {
  std::string unix_socket;      // when set, every request goes through this socket
  std::string ca_file;          // PEM bundle of trusted CAs
  std::string ca_path;          // folder of PEM CA files
  std::string client_cert;      // PEM client certificate
  std::string client_key;       // PEM key of the client certificate
  bool verify = true;           // verify the server's certificate and host name
  long connect_timeout_ms = 10000;
  long timeout_ms = 30000;      // the whole request, answer included; 0 for no limit
};

// A server's answer.
struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers; // names in lower case
};

// What kept a request from its answer, as libcurl tells it.
enum class Failure {
  connect, // the connection was refused or found no route
  name,    // the host name did not resolve
  tls,     // the TLS handshake or the certificate check failed
  timeout, // no answer in time
  other,
};

// No answer came: the URL and libcurl's reason in what(), and the kind of failure.
class NoAnswer : public Unavailable {
public:
  NoAnswer(const std::string& message, Failure failure, std::string reason)
      : Unavailable(message), failure_(failure), reason_(std::move(reason)) {}
  Failure failure() const { return failure_; }
  const std::string& reason() const { return reason_; } // libcurl's text alone

private:
  Failure failure_;
  std::string reason_;
};

// Initialises libcurl once for the process; call before any thread starts.
void global_init();

// Sends one request and returns the answer whatever its status; throws NoAnswer when none came (naming the URL and
// libcurl's reason), Interrupted when a signal arrived while it waited, Error otherwise.
Response request(const Options& options,
                 const std::string& method,
                 const std::string& url,
                 const std::string& body = {},
                 const std::vector<std::string>& headers = {});

// Percent-encodes a text for use in a query string.
std::string url_encode(const std::string& text);

} // namespace ostrell::http
