/*
 * Runs one blocking request on a handle from http_client and collects the answer in memory.
 * body_cb fills reply.body up to the limit and then breaks off the transfer, which https_request
 * still reports as a reply with body_over set. An error status such as 404 is also a reply, not a
 * failure.
 */
#include "platform/https_request.hpp"
#include "platform/https.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string_view>

namespace quill::platform {

namespace {

struct Body {
  std::string* out;
  std::size_t limit;
  bool over = false;
};

size_t body_cb(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  // With a limit of 8,192 and 8,000 bytes held, room is 192: a piece of 500 adds 192 and sets
  // over. A body of exactly the limit is not over.
  std::size_t room = body->limit - std::min(body->limit, body->out->size());
  if (len > room) {
    body->out->append(data, room);
    body->over = true;
    return 0; // stop: nothing more is needed to refuse the answer
  }
  body->out->append(data, len);
  return len;
}

} // namespace

std::expected<HttpsReply, std::string> https_request(const HttpsRequest& request) {
  HttpClientOptions options;
  options.connect_limit = std::chrono::seconds(request.connect_timeout_s);
  options.total_limit = std::chrono::seconds(request.total_timeout_s);
  options.stall_limit = std::chrono::seconds(0);
  options.ca_file = request.ca_file;
  auto curl = http_client(options);
  if (!curl) return std::unexpected(curl.error());
  CURL* c = curl->get();
  HttpsReply reply;
  Body body{&reply.body, request.max_body};
  char error[CURL_ERROR_SIZE] = {0};
  CurlHeaderList headers;
  for (const auto& h : request.headers)
    if (!headers.add(h)) return std::unexpected(std::string("HTTP client unavailable"));
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (headers.list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must outlive the transfer; the explicit size
    // lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  reply.body_over = body.over;
  // A write error with over set is body_cb's own stop, so the status and the kept bytes are still
  // returned.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.over))
    return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

} // namespace quill::platform
