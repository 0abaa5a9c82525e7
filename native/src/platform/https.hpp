// Outgoing HTTPS, the one client set-up for downloads: https only (redirects too), TLS
// verification on, no proxy, 30 s to connect and 30 s at most without data, a bounded number of
// redirects. A CA file replaces the system's trust store only where a caller passes one (tests
// against a stand-in server on 127.0.0.1).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

struct HttpsError {
  enum Kind { Client, Request } kind = Request;
  std::string text;
};

// GETs `url`, handing the body to `on_block` piece by piece (at most 256 KiB each); returning
// false from it stops the transfer (the caller keeps its own reason). An answer status of 400 or
// more is a Request error.
std::expected<void, HttpsError> https_get(const std::string& url, const std::string& user_agent,
                                          long max_redirects,
                                          const std::function<bool(std::string_view)>& on_block,
                                          const std::optional<std::string>& ca_file = std::nullopt);

// One easy handle of the shared client set-up for calls to one web service: https only, peer and
// host verification on, no proxy, redirects never followed, one total time limit for the whole
// exchange (connecting, sending and reading), no signals. `ca_file` replaces the system's trust
// store (tests against a stand-in on 127.0.0.1). The caller adds URL, headers and callbacks.
using CurlEasy = std::unique_ptr<CURL, void (*)(CURL*)>;
std::expected<CurlEasy, std::string> https_client(std::chrono::milliseconds total_limit,
                                                  const std::optional<std::string>& ca_file);

} // namespace quill::platform
