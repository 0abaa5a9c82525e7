/*
 * Keeps a single pending incident in the logs folder and turns it into a report that can be
 * previewed, uploaded and dismissed. The path runs from begin_run or record_incident, which store
 * the incident, through build_report, which fixes the report text for it, to send_report, which
 * uploads the stored bytes and then calls dismiss. The incident's id ties these steps together,
 * and the later ones compare it with what is on disk. State lives in files, so the lock orders
 * work only between users of the same Reports object; pending_incident and send_report's own reads
 * take no lock.
 */
#include "desktop/src/crash_reports.hpp"

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "desktop/src/app_info.hpp"
#include "desktop/src/diagnostics.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/https_request.hpp"
#include "core/utf8.hpp"
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#ifndef QUILL_DIAGNOSTICS_HOST
#define QUILL_DIAGNOSTICS_HOST ""
#endif

namespace quill::desktop {

namespace {

constexpr std::string_view kDiagnosticsPath = "/api/desktop/diagnostics/";

// Reads at most `limit` bytes of an open file from its current position.
std::expected<std::string, int> read_upto(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf{};
  // Each read asks for no more than what is left of the limit, so the result cannot exceed it. A
  // caller that has to notice an oversized file asks for one byte more than it accepts.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}


} // namespace

bool incident_kind_known(std::string_view kind) {
  for (std::string_view k :
       {"backend", "startup", "interface", "unhandled", "native_panic", "unclean_exit"})
    if (kind == k) return true;
  return false;
}

UploadTarget upload_target_from_build() {
  UploadTarget target;
  if (const char* base = std::getenv("QUILLSTEP_DIAGNOSTICS_BASE_URL"); base && *base) {
    std::string b(base);
    if (b.rfind("https://", 0) == 0) {
      while (!b.empty() && b.back() == '/') b.pop_back();
      // The trailing slashes are gone by now because kDiagnosticsPath brings its own leading one.
      target.url = b + std::string(kDiagnosticsPath);
    }
    // Read only inside this branch: the CA file has no effect on the built-in host.
    if (const char* ca = std::getenv("QUILLSTEP_DIAGNOSTICS_CA_FILE"); ca && *ca)
      target.ca_file = ca;
    return target;
  }
  std::string_view host = QUILL_DIAGNOSTICS_HOST;
  if (!host.empty()) target.url = "https://" + std::string(host) + std::string(kDiagnosticsPath);
  return target;
}

std::expected<void, std::string> crash_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  if (!path.has_parent_path()) return std::unexpected(std::string("report_directory_missing"));
  if (!core::write_file_atomic(path, bytes, 0600))
    return std::unexpected(std::string("report_write_failed"));
  return {};
}

std::expected<std::string, std::string> crash_read_report(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("report_not_found"));
  // The extra byte separates full from oversized: 262,144 bytes pass, while a larger file stops at
  // 262,145 and is refused below without being read to its end.
  auto bytes = read_upto(fd, kReportLimit + 1);
  ::close(fd);
  if (!bytes) return std::unexpected(std::string("report_read_failed"));
  if (bytes->size() > kReportLimit) return std::unexpected(std::string("report_too_large"));
  return std::move(*bytes);
}

std::expected<void, std::string> crash_upload_report(std::string_view report, std::string_view id,
                                                     const UploadTarget& target) {
  if (target.url.empty()) return std::unexpected(std::string("report_network_failed"));
  platform::HttpsRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers = {"Content-Type: application/json", "X-QuillStep-Consent: diagnostics-v1"};
  request.body = std::string(report);
  request.connect_timeout_s = 5;
  request.total_timeout_s = 20;
  request.max_body = kUploadReplyLimit;
  request.ca_file = target.ca_file;
  auto reply = platform::https_request(request);
  if (!reply) return std::unexpected(std::string("report_network_failed"));
  if (reply->status == 429) return std::unexpected(std::string("report_rate_limited"));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(std::string("report_server_unavailable"));
  if (reply->body_over) return std::unexpected(std::string("report_server_unavailable"));
  auto parsed = json::parse(reply->body);
  // A 2xx status is not enough. The reply must also confirm this very id, because send_report
  // deletes the local files once this function succeeds.
  if (!parsed || !parsed->is_object() || json::get_bool(*parsed, "accepted") != true ||
      json::get_string(*parsed, "id") != id)
    return std::unexpected(std::string("report_server_unavailable"));
  return {};
}

std::optional<std::string> Reports::begin_run() {
  if (!create_logs_folder(folder_)) return std::string("report_write_failed");
  struct stat st {};
  // The old marker has to be tested before write_active_run puts it back; in the other order every
  // start would look like an unclean exit.
  if (::stat((folder_ / "active-run").c_str(), &st) == 0) record_incident("unclean_exit");
  if (auto w = write_active_run(); !w) return w.error();
  return std::nullopt;
}

std::expected<void, std::string> Reports::write_active_run() {
  // begin_run tests only that the marker exists, so the content carries no meaning there.
  return crash_write_file(folder_ / "active-run", "1");
}

std::expected<void, std::string> Reports::clear_active_run() {
  // Unlike in dismiss, a file that is already missing counts as a failure here.
  if (::unlink((folder_ / "active-run").c_str()) != 0)
    return std::unexpected(platform::path_text(folder_ / "active-run") + ": " +
                           std::string(std::strerror(errno)));
  return {};
}

void Reports::record_incident(std::string_view kind) {
  if (!incident_kind_known(kind)) return;
  // A call never waits for a build_report that is still reading logs; the incident is dropped
  // instead.
  auto guard = lock_.try_lock();
  if (!guard || guard->poisoned()) return;
  // The first incident wins. Checking under the lock keeps two threads from both finding none and
  // overwriting each other. An unreadable or malformed incident file counts as none and is
  // replaced.
  if (pending_incident()) return;
  auto id = platform::random_uuid_v4();
  if (!id) return;
  json::object incident;
  incident["id"] = *id;
  incident["kind"] = kind;
  (void)crash_write_file(folder_ / "pending-incident.json", json::write_compact(incident));
}

// Takes no lock itself, since record_incident, build_report and dismiss call it while holding the
// lock. A missing, oversized or malformed file and an absent field all give the same answer, none.
std::optional<Incident> Reports::pending_incident() const {
  auto bytes = crash_read_report(folder_ / "pending-incident.json");
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = json::get_string(*parsed, "id");
  auto kind = json::get_string(*parsed, "kind");
  if (!id || !kind) return std::nullopt;
  return Incident{std::string(*id), std::string(*kind)};
}

std::expected<std::string, std::string> Reports::build_report(std::string_view id,
                                                              std::string_view version) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("report_unavailable"));
  auto incident = pending_incident();
  if (!incident || incident->id != id) return std::unexpected(std::string("report_not_found"));
  const auto report_path = folder_ / "pending-report.json";
  // A report already stored for this id is returned unchanged, so the previewed text stays the
  // text that is sent, whatever has been logged since. One left from another id falls through and
  // is overwritten.
  if (auto stored = crash_read_report(report_path)) {
    auto parsed = json::parse(*stored);
    if (parsed && parsed->is_object() && json::get_string(*parsed, "id") == id) {
      if (!core::utf8_valid(*stored)) return std::unexpected(std::string("report_read_failed"));
      return std::move(*stored);
    }
  }
  std::string events;
  // The older file comes first, so events run forward in time and trimming from the front drops
  // the oldest. A file that cannot be opened is skipped, as before the first rotation.
  for (const char* name : {"application.log.1", "application.log"}) {
    int fd = ::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::unexpected(std::string("report_read_failed"));
    }
    // A log of 100,000 bytes is read from offset 26,272, which may fall inside a line or a
    // character.
    off_t start = st.st_size > static_cast<off_t>(kLogTailBytes)
                      ? st.st_size - static_cast<off_t>(kLogTailBytes)
                      : 0;
    if (::lseek(fd, start, SEEK_SET) < 0) {
      ::close(fd);
      return std::unexpected(std::string("report_read_failed"));
    }
    // The limit still matters after the seek, because the log can grow after fstat.
    auto tail = read_upto(fd, kLogTailBytes);
    ::close(fd);
    if (!tail) return std::unexpected(std::string("report_read_failed"));
    events += name;
    events += '\n';
    // Repairs a character that the tail's start has split.
    std::string text = platform::utf8_with_replacement(*tail);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Redacting one line at a time keeps a match from running over a line break, which some
      // patterns, such as the quoted secret, would accept.
      events += redact_text(line);
      events += '\n';
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  auto serialise = [&](const std::string& ev) {
    json::object report;
    report["id"] = incident->id;
    report["kind"] = incident->kind;
    report["version"] = version;
    report["os"] = running_os();
    report["arch"] = running_arch();
    report["events"] = ev;
    return json::write_pretty(report);
  };
  std::string text = serialise(events);
  // The limit applies to the finished JSON, where quotes and backslashes in the events take
  // escapes, so the text is serialised again after each cut.
  while (text.size() > kReportLimit) {
    // Drop the oldest quarter of the events' characters, counted in scalar values.
    std::size_t chars = 0;
    for (unsigned char c : events)
      if ((c & 0xC0) != 0x80) ++chars;
    std::size_t drop = chars / 4;
    // With one to three characters left a quarter rounds down to 0 and nothing would shrink, so
    // all of them go.
    if (drop == 0) drop = chars;
    std::size_t seen = 0, i = 0;
    // Stops at the first byte of the character after the dropped ones. For "éabc", 4 characters in
    // 5 bytes, drop is 1 and i ends at 2, so é goes whole.
    for (; i < events.size(); ++i) {
      if ((static_cast<unsigned char>(events[i]) & 0xC0) != 0x80) {
        if (seen == drop) break;
        ++seen;
      }
    }
    events.erase(0, i);
    text = serialise(events);
  }
  if (auto w = crash_write_file(report_path, text); !w) return std::unexpected(w.error());
  return text;
}

std::expected<std::string, std::string> Reports::send_report(std::string_view id, bool consent,
                                                             const UploadTarget& target) {
  if (!consent) return std::unexpected(std::string("report_consent_required"));
  // Only what build_report has stored can be sent; without an earlier preview the answer is
  // "report_not_found".
  auto stored = crash_read_report(folder_ / "pending-report.json");
  if (!stored) return std::unexpected(stored.error());
  auto parsed = json::parse(*stored);
  if (!parsed) return std::unexpected(std::string("report_read_failed"));
  auto pending = pending_incident();
  if (json::get_string(*parsed, "id") != id || !pending || pending->id != id)
    return std::unexpected(std::string("report_not_found"));
  // Runs without the lock, so a slow server does not hold up other users of it. A failed upload
  // leaves both files in place for another try.
  if (auto up = crash_upload_report(*stored, id, target); !up) return std::unexpected(up.error());
  if (auto d = dismiss(id); !d) return std::unexpected(d.error());
  return std::string(id);
}

std::expected<void, std::string> Reports::dismiss(std::string_view id) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("report_unavailable"));
  auto pending = pending_incident();
  // Success for an id that is no longer pending: dismissing twice does no harm, and an old id
  // cannot remove a newer incident.
  if (!pending || pending->id != id) return {};
  // The incident goes first. A report left behind without it is ignored by the id checks, so the
  // second unlink's result is not needed.
  if (::unlink((folder_ / "pending-incident.json").c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::string("report_write_failed"));
  ::unlink((folder_ / "pending-report.json").c_str());
  return {};
}

} // namespace quill::desktop
