/*
 * Performs one blocking HTTP request per call on a fresh libcurl handle and sorts the outcome into
 * an answer, an interruption or a classified failure. request() hands libcurl pointers to its own
 * locals, and the callbacks fill the response through them while the transfer runs. The signal
 * count taken before the transfer is what the progress callback compares against to stop it early.
 * Redirects are not followed, so a 302 comes back to the caller like other statuses.
 */
#include "util/http.hpp"

#include "util/errors.hpp"
#include "util/interrupt.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace ostrell::http {

namespace {

// Owns one curl easy handle.
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
// Owns one curl header list.
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Appends because libcurl may deliver one body in several pieces. Returning less than the size
// given would make libcurl fail the transfer.
size_t write_body(char* data, size_t size, size_t count, void* user)
{
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line; the status line has no colon in "HTTP/1.1 200 OK" and is passed
// over. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html". When a name
// repeats, the last value replaces the earlier one.
size_t write_header(char* data, size_t size, size_t count, void* user)
{
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    headers[name] = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * count;
}

// Ends the transfer once a signal arrives after it began (the clean-up's own requests,
// begun after the first signal, carry on).
int stop_on_signal(void* start_generation, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  return interrupt::generation() != *static_cast<const unsigned*>(start_generation) ? 1 : 0;
}

// Sorts libcurl's code into the kinds callers can act on; request() has already taken out success
// and the abort by signal.
Failure failure_of(CURLcode rc)
{
  switch (rc) {
  case CURLE_COULDNT_CONNECT: return Failure::connect;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY: return Failure::name;
  case CURLE_OPERATION_TIMEDOUT: return Failure::timeout;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_SHUTDOWN_FAILED:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_USE_SSL_FAILED:
#if LIBCURL_VERSION_NUM >= 0x074700
  case CURLE_SSL_CLIENTCERT:
#endif
    return Failure::tls;
  default: return Failure::other;
  }
}

} // namespace

void global_init()
{
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response request(const Options& options,
                 const std::string& method,
                 const std::string& url,
                 const std::string& body,
                 const std::vector<std::string>& headers)
{
  global_init();
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    throw Error("cannot create an HTTP handle");
  }
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) {
      throw Error("out of memory for HTTP headers");
    }
    // The append returns the head of the list, the same pointer once the list is not empty.
    // Letting go first keeps reset() from freeing the list it is about to own; on a failed append
    // the old list is still owned and freed.
    list.release();
    list.reset(grown);
  }
  Response response;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  unsigned start_generation = interrupt::generation();
  // libcurl calls the progress function only while this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_on_signal);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &start_generation);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (list) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  }
  // A POST or PUT without a body still sends an explicit zero length. The method set above stays
  // in force, so a DELETE with a body is sent as DELETE.
  if (method == "POST" || method == "PUT" || !body.empty()) {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends. The
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  if (!options.ca_path.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, options.ca_path.c_str());
  }
  if (!options.client_cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, options.client_cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, options.client_key.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);

  const CURLcode rc = curl_easy_perform(h);
  // stop_on_signal returned 1: the generation grew during the transfer, for instance from 1 to 2.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    throw Interrupted(interrupt::signal_number());
  }
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl gave no detail and its general text
    // for the code is used.
    const std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
    throw NoAnswer(fmt::format("cannot reach {}: {}", url, reason), failure_of(rc), reason);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b/é" gives "a%20b%2F%C3%A9".
// The unsigned type keeps bytes above 127 from turning negative, which std::isalnum does not
// accept.
std::string url_encode(const std::string& text)
{
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

} // namespace ostrell::http
