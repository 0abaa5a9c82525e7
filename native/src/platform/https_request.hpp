// One bounded HTTPS exchange with a small answer (crash-report upload, update check): https only,
// TLS verification on, no proxy whatever the environment says, no redirects, a connect and an
// overall time limit, and at most `max_body` bytes of the answer kept. A CA file replaces the
// system's trust store only where a caller passes one (tests against a stand-in on 127.0.0.1).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers; // "Name: value"
  std::string body;
  long connect_timeout_s = 5;
  long total_timeout_s = 20;
  std::size_t max_body = 8'192;
  std::optional<std::string> ca_file;
};

struct HttpsReply {
  long status = 0;
  std::string body;        // at most max_body bytes
  bool body_over = false;  // more than max_body bytes arrived
};

// Fails with the client library's text when the request cannot be sent or times out.
std::expected<HttpsReply, std::string> https_request(const HttpsRequest& request);

} // namespace quill::platform
