#include "platform/https.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quill::platform {

namespace {

struct Sink {
  const std::function<bool(std::string_view)>* on_block;
  bool stopped = false;
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (!(*sink->on_block)(std::string_view(data, len))) {
    sink->stopped = true;
    return 0;
  }
  return len;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::expected<CurlEasy, std::string> https_client(std::chrono::milliseconds total_limit,
                                                  const std::optional<std::string>& ca_file) {
  curl_init_once();
  CurlEasy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("HTTP client unavailable"));
  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  if (ok && ca_file) ok = curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("HTTP client unavailable"));
  return curl;
}

std::expected<void, HttpsError> https_get(const std::string& url, const std::string& user_agent,
                                          long max_redirects,
                                          const std::function<bool(std::string_view)>& on_block,
                                          const std::optional<std::string>& ca_file) {
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpsError{HttpsError::Client, "HTTP client unavailable"});
  CURL* c = curl.get();
  Sink sink{&on_block};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(HttpsError{HttpsError::Request, text});
}

} // namespace quill::platform
