// The raw HTTPS exchange under the vault transfers and record sync. Unlike the community request
// core, these exchanges judge answers themselves: the caller sees the answer head (status and
// headers) before any body byte and decides whether the body is read at all and how much of it
// (never more than its limit + 1 bytes), and a body can be streamed from an open file whose
// length is sent in advance. Only the headers the caller names are sent: libcurl's own
// "Accept: */*" and "Expect: 100-continue" are taken out.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::community {

struct AnswerHead {
  std::uint16_t status = 0;
  // Header names in lower case; values as received, line end cut.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// How much of an answer body to read, decided once the head has arrived: a limit, or none to end
// the exchange there without reading the body.
using BodyPolicy = std::function<std::optional<std::size_t>(const AnswerHead&)>;

struct UploadFile {
  int fd = -1;            // read from its current position
  std::uint64_t size = 0; // sent as the content length
};

struct RawRequest {
  std::string url;
  std::vector<std::string> headers;     // "Name: value" lines, in this order
  std::optional<std::string_view> body; // POST from memory
  std::optional<UploadFile> file;       // POST streamed from disk
  BodyPolicy body_policy;
};

struct RawOutcome {
  std::optional<AnswerHead> head; // none: no answer arrived
  std::string body;
  bool body_declined = false; // the policy ended the exchange after the head
  bool over_limit = false;    // more than the limit arrived (limit + 1 bytes are kept)
  bool complete = false;      // the body arrived whole
  bool short_body = false;    // the answer ended before its declared length
};

// One exchange on `handle` (made by `community_http_client`; it may serve several exchanges).
RawOutcome raw_exchange(CURL* handle, const RawRequest& request);

// 64 hexadecimal digits, letters in either case (digests as the service may write them), and
// the text with its ASCII letters in lower case.
bool is_hex_digest_any_case(std::string_view text);
std::string ascii_lower(std::string_view text);

} // namespace quill::community
