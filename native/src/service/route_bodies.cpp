/*
 * Answers the download, lap telemetry and engineer requests on a blocking thread. Each handler
 * takes the profile gate through open_request, checks its arguments and calls the supplied
 * service; failures travel as ApiError values and are turned into responses by one function. Where
 * the gate is held inside an immediately called lambda, the end of the lambda is what releases it.
 * A finished download passes its temporary file to a stream, which then owns it and yields it
 * chunk by chunk.
 */
#include "service/route_bodies.hpp"

#include "core/integer_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quill::service {

namespace {

const ApiError kNotImplemented{501, "not_implemented"};
const ApiError kStateUnavailable{500, "state_unavailable"};
const ApiError kInvalidLapNumber{422, "invalid_lap_number"};
const ApiError kSessionNotFound{404, "session_or_lap_not_found"};

// An empty string tells the reader that the file has ended. After a failed read the file is gone
// as well, so a further call reports an ordinary end: the error is seen once.
class FileDownload final : public BodyStream {
public:
  // A chunk size of 0 becomes 1, because a read into an empty buffer returns 0 and would pass for
  // the end of the file.
  FileDownload(core::TempFile file, std::size_t chunk)
      : file_(std::move(file)), chunk_(chunk == 0 ? 1 : chunk) {}

  std::expected<std::string, std::string> next_chunk() override {
    if (!file_) return std::string();
    std::string buffer(chunk_, '\0');
    ssize_t n;
    do {
      n = ::read(file_->fd(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved first, since closing the file may overwrite errno.
      const int err = errno;
      file_.reset();
      return std::unexpected(core::os_error_text(err));
    }
    if (n == 0) {
      file_.reset(); // the end: the file goes now, not when the answer is dropped
      return std::string();
    }
    // A read may give less than asked. With chunks of 65536 bytes, a file of 150000 normally comes
    // as 65536, 65536 and 18928, then the empty string.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

private:
  std::optional<core::TempFile> file_;
  std::size_t chunk_;
};

// Opening steps of every body: the profile gate for reading, then the request's profile check.
using GateGuard = ProfileGate::ReadGuard;
std::expected<GateGuard, ApiError> open_request(const RouteBodyServices& services,
                                                const ServiceState& state,
                                                const RequestHeaders& headers) {
  auto gate = state.profile_gate->read();
  if (gate.poisoned()) return std::unexpected(kStateUnavailable);
  // The profile is checked with the gate already held, so it can't switch between the check and
  // the caller's use of the state. The guard moves out with the result, and the caller decides how
  // long it lives.
  if (services.check_request_profile) {
    if (auto checked = services.check_request_profile(state, headers); !checked)
      return std::unexpected(checked.error());
  }
  return gate;
}

std::optional<std::string> decode_segment(const RouteBodyServices& services,
                                          const std::string& segment) {
  // Without a decoder each segment counts as malformed, and the callers answer 404.
  if (!services.decode_id_segment) return std::nullopt;
  return services.decode_id_segment(segment);
}

} // namespace

HttpResponse route_error_response(const ApiError& error) {
  // Both ends are allowed: 100 and 999 pass, 99 and 1000 become 500. The code text is kept either
  // way.
  const unsigned status = error.status >= 100 && error.status <= 999 ? error.status : 500;
  return HttpResponse::error(status, error.code);
}

std::shared_ptr<BodyStream> record_download_stream(core::TempFile file, std::size_t chunk) {
  return std::make_shared<FileDownload>(std::move(file), chunk);
}

HttpResponse lap_telemetry_blocking(const RouteBodyServices& services, const ServiceState& state,
                                    const std::string& session_segment,
                                    const std::expected<std::int64_t, std::string>& lap_number,
                                    const RequestHeaders& headers, const std::string& body) {
  // The body is judged before any lock is taken.
  if (!body.empty()) {
    auto value = json::parse(body);
    if (!value) return route_error_response({422, "invalid_json"});
    if (!value->is_object()) return route_error_response({422, "object_required"});
  }
  // The order of the steps picks the error when several apply: a failed profile check comes before
  // a bad lap number, and that before a bad session id. The gate is gone once the lambda returns,
  // so the text is copied into the response without it.
  auto text = [&]() -> std::expected<std::shared_ptr<const std::string>, ApiError> {
    auto gate = open_request(services, state, headers);
    if (!gate) return std::unexpected(gate.error());
    if (!lap_number) return std::unexpected(kInvalidLapNumber);
    auto session_id = decode_segment(services, session_segment);
    if (!session_id) return std::unexpected(kSessionNotFound);
    if (!services.lap_telemetry_route) return std::unexpected(kNotImplemented);
    return services.lap_telemetry_route(state, *session_id, *lap_number);
  }();
  if (!text) return route_error_response(text.error());
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = **text;
  return r;
}

HttpResponse record_download_route(const RouteBodyServices& services, const ServiceState& state,
                                   const std::string& session_segment,
                                   const std::map<std::string, std::string>& query,
                                   const RequestHeaders& headers) {
  std::string session_id;
  auto document = [&]() -> std::expected<std::shared_ptr<void>, ApiError> {
    auto gate = open_request(services, state, headers);
    if (!gate) return std::unexpected(gate.error());
    std::optional<std::int64_t> lap;
    // No lap_number means the whole session; one that can't be parsed is an error and doesn't fall
    // back to that.
    if (auto it = query.find("lap_number"); it != query.end()) {
      lap = core::parse_signed_integer(it->second);
      if (!lap) return std::unexpected(kInvalidLapNumber);
    }
    auto decoded = decode_segment(services, session_segment);
    if (!decoded) return std::unexpected(kSessionNotFound);
    session_id = std::move(*decoded);
    if (!services.session_export_document) return std::unexpected(kNotImplemented);
    return services.session_export_document(state, session_id, lap);
  }(); // the gate is released here: the file is written without it
  if (!document) return route_error_response(document.error());
  if (!services.record_export_temp_file) return route_error_response(kNotImplemented);
  auto file = services.record_export_temp_file(session_id, std::move(*document));
  if (!file) return route_error_response(file.error());

  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=record.quillstep");
  r.headers.emplace_back("Cache-Control", "no-store");
  // Without a readable size no length is announced; the file is still streamed, and the
  // connection closes after it.
  struct stat st {};
  if (::fstat(file->fd(), &st) == 0)
    r.headers.emplace_back("Content-Length",
                           std::to_string(static_cast<std::uint64_t>(st.st_size)));
  r.stream = record_download_stream(std::move(*file));
  return r;
}

HttpResponse engineer_route(const RouteBodyServices& services, const ServiceState& state,
                            const std::string& method, const std::vector<std::string>& segments,
                            const RequestHeaders& headers, const std::string& body) {
  // The gate stays held until the answer is built, through a whole synthesis, so a profile
  // switch waits for it.
  auto gate = open_request(services, state, headers);
  if (!gate) return route_error_response(gate.error());
  // Checking the length first keeps the index accesses here and below within bounds.
  const bool engineer = segments.size() >= 3 && segments[0] == "api" && segments[1] == "engineer";
  if (engineer && method == "GET" && segments.size() == 3 && segments[2] == "voices") {
    if (!services.engineer_voices) return route_error_response(kNotImplemented);
    return services.engineer_voices(state);
  }
  if (engineer && method == "POST" && segments.size() == 3 && segments[2] == "speak") {
    // Parsed only to refuse broken JSON; the service gets the raw text.
    if (!json::parse(body)) return route_error_response({422, "invalid_json"});
    if (!services.engineer_speak) return route_error_response(kNotImplemented);
    return services.engineer_speak(state, body);
  }
  if (engineer && method == "POST" && segments.size() == 4 && segments[2] == "packages") {
    if (!services.engineer_packages) return route_error_response(kNotImplemented);
    return services.engineer_packages(state, segments[3]);
  }
  // A known path with the wrong method ends here too: POST on voices gives 404, not 405.
  return route_error_response({404, "Not Found"});
}

} // namespace quill::service
