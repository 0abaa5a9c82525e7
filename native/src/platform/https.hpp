// Outgoing HTTP(S) through libcurl: the one client set-up every outgoing call shares, and the
// downloads built on it. The set-up allows only the schemes asked for, never uses a proxy (no
// proxy variable ever sees a request or its credentials), verifies TLS, follows redirects only
// when asked and within the same schemes, and bounds the time of a call. A CA file replaces the
// system's trust store only where a caller passes one (tests against a stand-in server on
// 127.0.0.1).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Request header lines for an easy handle, freed with the list. Once libcurl fails to add a line
// the list stays failed, so a request is never sent with some of its headers missing.
struct CurlHeaderList {
  curl_slist* list = nullptr;
  bool ok = true;
  CurlHeaderList() = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  ~CurlHeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = ok ? curl_slist_append(list, line.c_str()) : nullptr;
    if (!next) return ok = false;
    list = next;
    return true;
  }
};

// Tab and visible ASCII only: a header value that cannot end its line or start another.
inline bool http_header_value_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

struct HttpClientOptions {
  std::string protocols = "https"; // the schemes allowed, for the request and any redirect
  long max_redirects = 0;          // 0: a redirect is answered as it stands, never followed
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds total_limit{0}; // the whole exchange; 0: no bound
  std::chrono::seconds stall_limit{30};     // at most this long without data; 0: no bound
  std::string user_agent;
  std::optional<std::string> ca_file;
};

// A fresh easy handle with the shared set-up applied; the caller adds URL, headers and
// callbacks. Fails only when libcurl cannot make a handle.
std::expected<CurlHandle, std::string> http_client(const HttpClientOptions& options);

struct HttpsError {
  enum Kind { Client, Request } kind = Request;
  std::string text;
};

// GETs `url`, handing the body to `on_block` piece by piece (at most 256 KiB each); returning
// false from it stops the transfer (the caller keeps its own reason). An answer status of 400 or
// more is a Request error. https only (redirects too), 30 s to connect and 30 s at most without
// data. `on_start`, when given, is called once before the first block (or at the end of an empty
// body) with the length the answer announced, none when it announced none.
std::expected<void, HttpsError> https_get(
    const std::string& url, const std::string& user_agent, long max_redirects,
    const std::function<bool(std::string_view)>& on_block,
    const std::optional<std::string>& ca_file = std::nullopt,
    const std::function<void(std::optional<std::uint64_t>)>& on_start = {});

} // namespace quill::platform
