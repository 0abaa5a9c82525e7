/*
 * Fetches one run's record over HTTP on loopback and puts it at the destination path. The entry
 * function checks the request, configures a libcurl handle and runs it, while two callbacks feed a
 * shared state object during the blocking call: header lines lead to one decision on status,
 * length and temporary file, and body bytes then go either to that file or to an error buffer.
 * Once the transfer ends, the entry function turns the state into an error text, or syncs the file
 * and renames it. The callbacks report trouble by storing a reason and stopping the transfer, so
 * that stored reason is read before libcurl's own code.
 */
#include "recording/export_client.hpp"

#include "core/json.hpp"
#include "core/temp_file.hpp"
#include "platform/files.hpp"
#include "platform/https.hpp"

#include <cstdio>

namespace quill::recording {

namespace {

constexpr const char* kReadFailed = "export_read_failed";
constexpr const char* kWriteFailed = "export_write_failed";
// An error answer is a short JSON text; more than this is not one.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

std::string limit_text(std::uint64_t size) {
  return "record_limit_file:" + std::to_string(size) + ":" + std::to_string(kRecordFileLimit);
}

// A CR or LF in a value would end its header line early and start another. Tab and bytes from 0x80
// up pass; the loop variable is unsigned so that those high bytes don't compare as negative, below
// 0x20.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The callbacks reach this object through a raw pointer, so it must stay at one address until
// curl_easy_perform returns. It borrows the curl handle and doesn't free it.
struct Transfer {
  CURL* curl = nullptr;
  std::filesystem::path folder;
  bool headers_done = false;
  long status = 0;
  std::optional<std::uint64_t> declared;
  std::optional<std::string> failure; // our own reason for stopping the transfer
  std::optional<core::TempFile> file;
  std::uint64_t copied = 0;
  std::string error_body;

  bool success_status() const { return status >= 200 && status <= 299; }

  // At the end of the final header block: the length check, then the temporary file.
  bool headers_complete() {
    headers_done = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An error status leaves `file` empty, and body() then collects the answer's text instead.
    if (!success_status()) return true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 when no length was announced. `declared` then stays empty, and only the
    // running count in body() enforces the limit.
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    if (declared && *declared > kRecordFileLimit) {
      failure = limit_text(*declared);
      return false;
    }
    // A destination that is a bare file name has an empty parent path and is refused here.
    if (folder.empty()) {
      failure = kWriteFailed;
      return false;
    }
    // Using the destination's own folder keeps the later rename within one directory.
    auto made = core::TempFile::create(folder, 0666);
    if (!made) {
      failure = kWriteFailed;
      return false;
    }
    file.emplace(std::move(*made));
    return true;
  }

  bool body(std::string_view bytes) {
    if (!success_status()) {
      if (error_body.size() + bytes.size() > kErrorBodyLimit) {
        failure = kReadFailed;
        return false;
      }
      error_body.append(bytes);
      return true;
    }
    if (!file) {
      failure = kWriteFailed;
      return false;
    }
    if (copied + bytes.size() > kRecordFileLimit) {
      // The full size is unknown at this point, so the text carries the smallest size over the
      // limit: "record_limit_file:536870913:536870912".
      failure = limit_text(kRecordFileLimit + 1);
      return false;
    }
    if (!platform::write_all(file->fd(), bytes)) {
      failure = kWriteFailed;
      return false;
    }
    // Counted only after a successful write, so the total can be compared with the announced
    // length at the end.
    copied += bytes.size();
    return true;
  }
};

// libcurl calls this once per header line, and an empty line closes a block. Returning anything
// but the number of bytes handed in makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer (100 Continue) is followed by the real one.
    if (code >= 100 && code < 200) return size * n;
    if (!t->headers_complete()) return 0;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Body bytes need the status and the file, so the header step is run here if no closing empty
  // line has triggered it.
  if (!t->headers_done && !t->headers_complete()) return 0;
  return t->body(std::string_view(data, size * n)) ? size * n : 0;
}

std::string error_answer_text(const std::string& body) {
  auto value = json::parse(body);
  if (!value) return kReadFailed;
  auto detail = json::get_string(*value, "detail");
  if (!detail) return kReadFailed;
  return std::string(*detail);
}

} // namespace

// Works byte by byte: "a/b" becomes "a%2Fb", and the two UTF-8 bytes C3 A9 become "%C3%A9". Since
// "%" is escaped too, text that already holds "%2F" turns into "%252F".
std::string export_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool escaped = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' ||
                         c == '>' || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' ||
                         c == '%';
    if (escaped) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::expected<void, std::string> export_record_via_service(const RecordExportRequest& request,
                                                           std::chrono::milliseconds time_limit) {
  if (request.lap_number && *request.lap_number < 1)
    return std::unexpected(std::string("invalid_lap_number"));

  // A token or profile that would break the header block is a request that cannot be built.
  if (!header_safe(request.token) || (request.profile && !header_safe(*request.profile)))
    return std::unexpected(std::string(kReadFailed));
  std::string url = "http://127.0.0.1:" + std::to_string(request.port) + "/api/runs/" +
                    export_path_segment(request.session_id) + "/record";
  if (request.lap_number) url += "?lap_number=" + std::to_string(*request.lap_number);

  platform::HttpClientOptions options;
  options.protocols = "http";
  options.max_redirects = 0;
  options.total_limit = time_limit;
  options.connect_limit = time_limit;
  options.stall_limit = std::chrono::seconds(0);
  auto client = platform::http_client(options);
  if (!client) return std::unexpected(std::string(kReadFailed));
  CURL* c = client->get();

  // libcurl keeps a pointer to this list rather than a copy, so it has to live until the transfer
  // has finished.
  platform::CurlHeaderList headers;
  auto add_header = [&headers](const std::string& line) { return headers.add(line); };
  bool built = add_header("Authorization: Bearer " + request.token);
  if (request.profile) {
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    built =
        built && add_header(request.profile->empty() ? std::string("X-QuillStep-Profile;")
                                                     : "X-QuillStep-Profile: " + *request.profile);
  }
  if (!built) return std::unexpected(std::string(kReadFailed));

  Transfer t;
  t.curl = c;
  t.folder = request.destination.parent_path();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A callback that stops the transfer leaves only a general write error in `rc`; `failure` holds
  // the precise reason and is therefore tested first.
  const CURLcode rc = curl_easy_perform(c);

  // Every return below drops `t.file` unless it was moved into place: no temporary file stays.
  if (t.failure) return std::unexpected(*t.failure);
  if (rc != CURLE_OK) {
    // A body that stopped short of its announced length is a bad answer; any other break once
    // the body had begun is a body that could not be read to its end.
    if (rc == CURLE_PARTIAL_FILE) return std::unexpected(std::string(kReadFailed));
    const bool in_body = t.headers_done && t.success_status();
    return std::unexpected(std::string(in_body ? kWriteFailed : kReadFailed));
  }
  // Covers a transfer that succeeded without the header step having run; the status is still 0
  // then and would count as an error answer.
  if (!t.headers_done) t.headers_complete();
  if (t.failure) return std::unexpected(*t.failure);
  if (!t.success_status()) return std::unexpected(error_answer_text(t.error_body));
  if (!t.file) return std::unexpected(std::string(kWriteFailed));
  if (t.declared && *t.declared != t.copied) return std::unexpected(std::string(kReadFailed));
  // Syncing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  if (!t.file->sync()) return std::unexpected(std::string(kWriteFailed));
  std::error_code ec;
  std::filesystem::rename(t.file->path(), request.destination, ec);
  if (ec) return std::unexpected(std::string(kWriteFailed));
  // Called only after the rename worked, so each earlier return still drops the file. The folder
  // sync that follows can't fail the export, as the destination has already been replaced.
  t.file->keep();
  (void)core::fsync_folder(t.folder);
  return {};
}

} // namespace quill::recording
