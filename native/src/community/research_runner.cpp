/*
 * Sends one research request with libcurl on the calling thread and turns the outcome into a
 * result or an API error. The request is a file upload, a JSON post or a plain GET, chosen by
 * which body it carries. Callbacks fill an Upload and an Answer on the stack while a multi-handle
 * loop drives the transfer, and the loop also paces the upload and watches the deadline and the
 * shutdown signal. Another thread may touch only the Waker, under its mutex. After the transfer
 * the checks run in a fixed order, which decides the error a caller sees.
 */
#include "community/research_runner.hpp"

#include "core/digest.hpp"
#include "platform/https.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace quill::community {

namespace {

using Clock = std::chrono::steady_clock;
using accounts::api_error;

ApiError unavailable() { return api_error(502, "research_unavailable"); }
// Keeps an error status from the service and turns the rest into 502: 404 stays 404, while 200
// with an unusable body, or 0 for "no status", becomes 502.
ApiError invalid_answer(long status) {
  return api_error(status >= 400 && status <= 999 ? static_cast<std::uint16_t>(status) : 502,
                   "invalid_community_response");
}
ApiError cancelled() { return api_error(503, "research_cancelled"); }
ApiError read_failed() { return api_error(500, "export_read_failed"); }

bool path_accepted(std::string_view path) {
  return path.size() >= kResearchPathPrefix.size() &&
         path.substr(0, kResearchPathPrefix.size()) == kResearchPathPrefix &&
         path.find('\\') == std::string_view::npos;
}

// Owns a descriptor, with -1 for none, so the early returns in prepare_upload and the request
// still close the file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A signal can interrupt read before any byte arrives; that is no failure of the file, so the call
// is repeated.
ssize_t read_retrying(int fd, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, len);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The upload body: the open file, what its headers declare, and what has gone out so far.
struct Upload {
  // The same descriptor serves hashing and sending, so replacing the file under its path in
  // between does not change what goes out.
  Fd file;
  std::uint64_t length = 0;
  core::Sha256 declared{};
  core::Sha256Stream sent;
  // Bytes read from the file for sending, compared with `length` to notice a file that grew or
  // shrank after it was hashed.
  std::uint64_t count = 0;
  bool verified = false; // the declared length went out and matched its digest
  bool failed = false;   // a read failure or a body that differs from its headers
  std::chrono::nanoseconds pause{};
  std::optional<Clock::time_point> ready_at; // the pending chunk may be read from then on
  // Set by on_read when it pauses the transfer and cleared by the request loop, which has to
  // resume it; curl does not resume by itself.
  bool paused = false;
};

// Feeds curl one chunk at a time with a wait before each. The first call for a chunk sets ready_at
// and pauses; the call after the resume finds the time reached and reads. With a zero pause both
// happen in one call.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const auto now = Clock::now();
  if (!up->ready_at) up->ready_at = now + up->pause;
  if (now < *up->ready_at) {
    up->paused = true;
    return CURL_READFUNC_PAUSE;
  }
  // Cleared so that the next call starts a new wait for the chunk after this one.
  up->ready_at.reset();
  const std::size_t room = std::min(size * n, kResearchUploadChunk);
  const ssize_t r = read_retrying(up->file.fd, buffer, room);
  if (r < 0) {
    up->failed = true;
    return CURL_READFUNC_ABORT;
  }
  if (r == 0) {
    // End of file is fine only once the declared length went out and its digest matched.
    if (up->verified) return 0;
    up->failed = true; // shorter than declared
    return CURL_READFUNC_ABORT;
  }
  up->count += static_cast<std::uint64_t>(r);
  if (up->verified || up->count > up->length) {
    up->failed = true; // longer than declared
    return CURL_READFUNC_ABORT;
  }
  up->sent.update(std::string_view(buffer, static_cast<std::size_t>(r)));
  if (up->count == up->length) {
    // The last declared byte: what went out must be what the headers promised, and nothing may
    // follow it in the file.
    char probe = 0;
    // The one-byte probe must return 0, end of file. A result of 1 means extra data and -1 a read
    // error, and both fail the upload.
    if (up->sent.finish() != up->declared || read_retrying(up->file.fd, &probe, 1) != 0) {
      up->failed = true;
      return CURL_READFUNC_ABORT;
    }
    up->verified = true;
  }
  return static_cast<std::size_t>(r);
}

struct Answer {
  std::optional<std::string> content_type; // of the last answer head
  std::string body;
  // Kept apart from curl's result, which would be just a write error, so that an oversized answer
  // can be told from a broken connection.
  bool over_limit = false;
};

// Picks the content type out of the header lines, which curl passes one per call. It returns the
// full size in each case, because a smaller value would make curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new answer head, for example after an interim 1xx one, so the value from
  // the earlier head is dropped.
  if (line.starts_with("HTTP/")) {
    a->content_type.reset();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive. Lowering ASCII letters by hand keeps the result independent
  // of the locale.
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // Within one head the first Content-Type counts and repeats are ignored.
  if (name != "content-type" || a->content_type) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.remove_suffix(1);
  // The field's own surrounding blanks belong to the HTTP syntax, not to the value.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  a->content_type = std::string(value);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::size_t len = size * n;
  // Checked before appending, so the stored body stays within the limit even when one block would
  // cross it.
  if (a->body.size() + len > kResearchAnswerLimit) {
    a->over_limit = true;
    return 0; // stops the transfer
  }
  a->body.append(data, len);
  return len;
}

// "application/json" exactly, before any ";"; a value with characters other than visible ASCII
// and tab counts as missing.
bool json_media_type(const std::optional<std::string>& raw) {
  if (!raw) return false;
  if (!platform::http_header_value_safe(*raw)) return false;
  // "application/json; charset=utf-8" passes. "application/json ;" does not, as the blank before
  // the semicolon stays in the compared part. Without a semicolon the whole value is compared.
  return std::string_view(*raw).substr(0, raw->find(';')) == "application/json";
}

// The multi handle that a shutdown wakes, for as long as the run owns it.
struct Waker {
  // Held during the wakeup and while the pointer is cleared, so a shutdown callback cannot wake a
  // handle that is being destroyed.
  std::mutex mutex;
  CURLM* multi = nullptr;
};

// Tears the transfer down on every return path. The waker loses its pointer first, then the easy
// handle leaves the multi handle, and then the multi handle is freed. The easy handle itself
// belongs to the client, which is declared earlier and so outlives this guard.
struct MultiGuard {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Waker> waker;
  ~MultiGuard() {
    {
      std::lock_guard lock(waker->mutex);
      waker->multi = nullptr;
    }
    if (easy) curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
};

// Opens, measures and hashes the upload file, then seeks back to its start.
std::expected<void, ApiError> prepare_upload(Upload& up, const std::filesystem::path& path) {
  up.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (up.file.fd < 0) return std::unexpected(read_failed());
  struct stat st {};
  if (::fstat(up.file.fd, &st) != 0) return std::unexpected(read_failed());
  // An empty file gets the same 413 as one that is too large.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kResearchUploadMaxBytes)
    return std::unexpected(api_error(413, "import_too_large"));
  up.length = static_cast<std::uint64_t>(st.st_size);
  core::Sha256Stream hash;
  std::vector<char> buffer(65'536, 0);
  for (;;) {
    const ssize_t r = read_retrying(up.file.fd, buffer.data(), buffer.size());
    if (r < 0) return std::unexpected(read_failed());
    if (r == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(r)));
  }
  up.declared = hash.finish();
  // Hashing left the position at the end; without the seek on_read would see end of file at once.
  if (::lseek(up.file.fd, 0, SEEK_SET) != 0) return std::unexpected(read_failed());
  return {};
}

} // namespace

ResearchResult research_upload_run(service::ShutdownReceiver cancel, const ResearchRequest& request,
                                   const ResearchRunnerLimits& limits) {
  // Status 0 makes this a 502 "invalid_community_response", before any endpoint is looked up.
  if (!path_accepted(request.path)) return std::unexpected(invalid_answer(0));
  return research_request_or_cancel(cancel, accounts::community_endpoint(), request, limits);
}

ResearchResult research_request_or_cancel(service::ShutdownReceiver& cancel,
                                          const accounts::CommunityEndpoint& endpoint,
                                          const ResearchRequest& request,
                                          const ResearchRunnerLimits& limits) {
  // A signal already raised ends the run before any connection is made.
  if (cancel.is_shutting_down()) return std::unexpected(cancelled());
  // Taken before the upload is hashed, so the time for that counts against the total as well.
  const auto deadline = Clock::now() + limits.total;

  // 1. Client.
  if (endpoint.base_url.empty()) return std::unexpected(unavailable());
  auto client = accounts::community_http_client(
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.total), endpoint.ca_file);
  if (!client) return std::unexpected(unavailable());
  CURL* easy = client->handle.get();

  // 2-4. URL, method, headers.
  platform::CurlHeaderList headers;
  // Both values go into header lines, where a line break would start a new header, so they are
  // checked before being added.
  if (!platform::http_header_value_safe(request.token) ||
      (request.generation && !platform::http_header_value_safe(*request.generation)))
    return std::unexpected(unavailable());
  headers.add("Authorization: Bearer " + request.token);
  headers.add("User-Agent: QuillStep Desktop");
  headers.add("Accept: application/json");
  if (request.generation) headers.add("X-QuillStep-Research-Generation: " + *request.generation);

  // 5-6. Body.
  Upload upload;
  upload.pause = limits.pause;
  const std::string url = endpoint.base_url + request.path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (request.upload_file) {
    // Done before the headers are completed, because they announce the measured length and the
    // digest.
    if (auto prepared = prepare_upload(upload, *request.upload_file); !prepared)
      return std::unexpected(prepared.error());
    headers.add("Content-Type: application/octet-stream");
    headers.add("Content-Length: " + std::to_string(upload.length));
    headers.add("X-QuillStep-SHA256: " + core::digest_hex(upload.declared));
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // With POST set and no POSTFIELDS, curl takes the body from the read callback.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kResearchUploadChunk));
  } else if (request.json_body) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    // curl keeps this pointer without copying, so the request must stay alive until the transfer
    // ends. The explicit size above lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  headers.add("Expect:"); // no 100-continue round before the body
  if (!headers.ok) return std::unexpected(unavailable());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  Answer answer;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);

  // 7. Send on this thread; a shutdown wakes the wait at once.
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(unavailable());
  // `easy` stays null until the add succeeds, so the guard does not remove a handle that was never
  // added.
  MultiGuard guard{multi, nullptr, std::make_shared<Waker>()};
  guard.waker->multi = multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return std::unexpected(unavailable());
  guard.easy = easy;
  // Dropped when the upload ends, so no request leaves a callback with the service's signal.
  const service::ShutdownRegistration wake_on_stop =
      cancel.on_shutdown([weak = std::weak_ptr<Waker>(guard.waker)] {
    // The weak pointer keeps the callback from prolonging the Waker's life; if the run is already
    // over, there is nothing to wake.
    auto waker = weak.lock();
    if (!waker) return;
    std::lock_guard lock(waker->mutex);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  // Each round checks for shutdown, lets curl work, collects finished transfers and then sleeps
  // until something is due. The deadline is tested after the work, so an answer completed in that
  // round still counts.
  for (;;) {
    if (cancel.is_shutting_down()) return std::unexpected(cancelled());
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return std::unexpected(unavailable());
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(unavailable());
    auto wait = deadline - now;
    // Sleeps for the shortest of the time to the deadline, the time to the next chunk and one
    // second: with 40 s left and a chunk due in 250 ms, it waits 250 ms.
    if (upload.paused && upload.ready_at)
      wait = std::min<Clock::duration>(wait, *upload.ready_at - now);
    wait = std::min<Clock::duration>(wait, std::chrono::seconds(1));
    // Rounded up, because rounding down could wake the loop just before the chunk is due and make
    // it spin. A chunk already due gives a negative wait, which becomes 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 0)), nullptr) !=
        CURLM_OK)
      return std::unexpected(unavailable());
    if (upload.paused && upload.ready_at && Clock::now() >= *upload.ready_at) {
      // Cleared before resuming, since curl can run callbacks inside curl_easy_pause and on_read
      // may set the flag again.
      upload.paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }
  // A shutdown during the last round wins over an answer that has just arrived.
  if (cancel.is_shutting_down()) return std::unexpected(cancelled());

  // A body that differed from its headers never counts, whatever the service answered.
  if (upload.failed) return std::unexpected(unavailable());
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The status is 0 when no answer head was received, for instance after a failed connection.
  if (status <= 0 || status > 999) return std::unexpected(unavailable());
  // 8. Redirects are never followed, and count as no usable answer.
  if (status >= 300 && status <= 399) return std::unexpected(unavailable());
  // 9. Content type.
  if (!json_media_type(answer.content_type)) return std::unexpected(invalid_answer(status));
  // 10. Body.
  if (answer.over_limit) return std::unexpected(invalid_answer(0));
  // Checked after the size limit on purpose: stopping in on_body also makes curl report an error,
  // which would otherwise hide the more exact one.
  if (result != CURLE_OK) return std::unexpected(unavailable());
  // 11. Status and JSON.
  return accounts::community_error_from_answer(static_cast<std::uint16_t>(status), answer.body);
}

} // namespace quill::community
