/*
 * Sets up libcurl easy handles and runs streaming downloads on them. https_get takes a handle from
 * http_client, adds its own options and blocks in curl_easy_perform, during which write_cb passes
 * each piece to the caller's function through a Sink on the stack.
 */
#include "platform/https.hpp"

#include <mutex>

namespace quill::platform {

namespace {

struct Sink {
  const std::function<bool(std::string_view)>* on_block;
  const std::function<void(std::optional<std::uint64_t>)>* on_start;
  CURL* curl;
  bool started = false;
  bool stopped = false;
  // Runs on_start at most once and does nothing when it is empty. libcurl gives -1 for an unknown
  // length, which becomes nullopt; an announced 0 is passed on as 0.
  void start() {
    if (started || !*on_start) return;
    started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    (*on_start)(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                            : std::nullopt);
  }
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->start();
  size_t len = size * n;
  if (!(*sink->on_block)(std::string_view(data, len))) {
    sink->stopped = true;
    // A count other than len makes libcurl abort with a write error, which https_get returns as a
    // Request error.
    return 0;
  }
  return len;
}

} // namespace

std::expected<CurlHandle, std::string> http_client(const HttpClientOptions& options) {
  static std::once_flag once;
  // Global set-up must come before the first handle and is done once, however many threads ask.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("HTTP client unavailable"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  if (options.stall_limit.count() > 0) {
    // Less than 1 byte per second over the whole stall time ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  }
  // Keeps libcurl from using signals for its time limits, which would disturb a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!options.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  return curl;
}

std::expected<void, HttpsError> https_get(
    const std::string& url, const std::string& user_agent, long max_redirects,
    const std::function<bool(std::string_view)>& on_block, const std::optional<std::string>& ca_file,
    const std::function<void(std::optional<std::uint64_t>)>& on_start) {
  HttpClientOptions options;
  options.max_redirects = max_redirects;
  options.user_agent = user_agent;
  options.ca_file = ca_file;
  auto curl = http_client(options);
  if (!curl) return std::unexpected(HttpsError{HttpsError::Client, curl.error()});
  CURL* c = curl->get();
  Sink sink{&on_block, &on_start, c};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Turns a status of 400 or more into a failed transfer, so an error page's body is not handed to
  // on_block.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    // An empty body may not reach write_cb; if start already ran there, this call does nothing.
    sink.start();
    return {};
  }
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(HttpsError{HttpsError::Request, text});
}

} // namespace quill::platform
