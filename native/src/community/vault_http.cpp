/*
 * Runs one libcurl transfer per call and lets the caller's policy judge the answer between its
 * head and its body. raw_exchange prepares the handle and blocks in curl_easy_perform, during
 * which libcurl calls on_header, on_body and on_read with the same Exchange as their user pointer.
 * on_header has to finish a head and set the limit before on_body takes in a byte. What the
 * callbacks gather is returned as the RawOutcome.
 */
#include "community/vault_http.hpp"

#include "platform/https.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quill::community {

namespace {

// Lives on raw_exchange's stack for a single transfer, while the handle holds plain pointers to
// it.
struct Exchange {
  CURL* curl = nullptr;
  const RawRequest* request = nullptr;
  RawOutcome outcome;
  AnswerHead pending; // the head being received
  // Empty until a final head has been judged, and again if the policy declines; on_body refuses
  // data in both cases.
  std::optional<std::size_t> limit;
  std::uint64_t file_left = 0; // bytes of the upload file still to send
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// libcurl passes one header line per call, without a terminating null. Returning anything but
// `len` makes it fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a fresh head, so fields of an interim answer never mix with those
    // of the final one.
    ex->pending = AnswerHead{};
    return len;
  }
  if (!line.empty()) {
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      ex->pending.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    return len;
  }
  // The blank line: a head is complete. Interim heads (1xx) are followed by the real one.
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;
  ex->pending.status = static_cast<std::uint16_t>(status > 999 ? 999 : status);
  // Stored before the policy is asked, so the head reaches the caller even when the body is
  // declined.
  ex->outcome.head = std::move(ex->pending);
  ex->pending = AnswerHead{};
  // Without a policy the limit is 0: an empty body still completes, and the first body byte sets
  // over_limit.
  ex->limit = ex->request->body_policy ? ex->request->body_policy(*ex->outcome.head)
                                       : std::optional<std::size_t>(0);
  if (!ex->limit) {
    ex->outcome.body_declined = true;
    return 0; // ends the transfer before the body
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (!ex->limit) return 0;
  const std::size_t limit = *ex->limit;
  const std::size_t have = ex->outcome.body.size();
  // With a limit of 10 and 8 bytes held, a chunk of 5 would make 13, so min(5, 10 + 1 - 8) = 3
  // bytes are added and the body ends at 11.
  if (have + len > limit) {
    // One byte past the limit is proof enough; nothing more is taken in.
    ex->outcome.body.append(data, std::min(len, limit + 1 - have));
    ex->outcome.over_limit = true;
    return 0;
  }
  ex->outcome.body.append(data, len);
  return len;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Capping at file_left keeps the upload to its announced length even if the file has grown
  // since.
  const std::uint64_t want = std::min<std::uint64_t>(size * n, ex->file_left);
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(ex->request->file->fd, buffer, static_cast<std::size_t>(want));
    if (got < 0 && errno == EINTR) continue;
    // A file that ends early or fails can never make up its announced length.
    if (got <= 0) return CURL_READFUNC_ABORT;
    ex->file_left -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

} // namespace

std::optional<std::string_view> AnswerHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

bool is_hex_digest_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string ascii_lower(std::string_view text) { return lower(text); }

RawOutcome raw_exchange(CURL* c, const RawRequest& request) {
  platform::CurlHeaderList headers;
  bool ok = true;
  for (const std::string& line : request.headers)
    ok = ok && headers.add(line);
  // No header of libcurl's own: no Accept, no 100-continue round before a large body.
  ok = ok && headers.add("Accept:") && headers.add("Expect:");
  if (!ok) return {};

  Exchange ex;
  ex.curl = c;
  ex.request = &request;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  if (request.file) {
    ex.file_left = request.file->size;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // A null POSTFIELDS makes libcurl fetch the body through on_read, and also drops a pointer
    // left by an earlier exchange.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.file->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body contain null bytes. libcurl does not copy POSTFIELDS data,
    // so the viewed memory must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    // Switches a reused handle back from an earlier POST.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(c);
  // Nothing of this exchange may be reached through the handle afterwards.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  ex.outcome.complete =
      rc == CURLE_OK && ex.outcome.head && !ex.outcome.body_declined && !ex.outcome.over_limit;
  ex.outcome.short_body = rc == CURLE_PARTIAL_FILE && ex.outcome.head.has_value();
  return std::move(ex.outcome);
}

} // namespace quill::community
