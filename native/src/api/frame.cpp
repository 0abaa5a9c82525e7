/*
 * Turns an HTTP request into an ApiRequest, picks who answers it, and turns the outcome into an
 * HttpResponse. A request whose query does not decode ends with an error before any routing. GETs
 * for lap telemetry and record downloads are matched by path segments, engineer paths by prefix,
 * and those handlers' responses go back untouched. The rest goes to the dispatcher, whose answer
 * is wrapped here by its kind.
 */
#include "api/frame.hpp"

#include "api/dispatch.hpp"
#include "api/errors.hpp"
#include "api/segments.hpp"
#include "core/integer_text.hpp"
#include "service/route_bodies.hpp"

namespace quill::api {

namespace {

constexpr std::string_view kEngineerPrefix = "/api/engineer/";

HttpResponse not_found_response() { return api_error_response(not_found_error()); }

} // namespace

std::expected<ApiRequest, ApiError> api_request_from_http(HttpRequest request) {
  ApiRequest r;
  // Path and query are read while the request is still whole; its members are moved out only
  // afterwards.
  r.path = std::string(request.path());
  // A query that does not decode is refused whole: reading it as empty would drop every
  // parameter, and a route would answer a different question than the one asked.
  auto query = service::form_query_parse(request.query());
  if (!query) return std::unexpected(invalid_query_error());
  r.query = std::move(*query);
  r.method = std::move(request.method);
  r.headers = std::move(request.headers);
  r.body = std::move(request.body);
  return r;
}

HttpResponse api_error_response(const ApiError& error) {
  return service::route_error_response(error);
}

HttpResponse api_fallback_handler(const ApiHandlers& h, const ServiceState& state,
                                  HttpRequest request) {
  auto read = api_request_from_http(std::move(request));
  if (!read) return api_error_response(read.error());
  const ApiRequest r = std::move(*read);
  // Worked out before the try because the catch block needs it too. "/api/engineer" (13
  // characters) does not count and goes to the dispatcher; "/api/engineer/" does.
  const bool engineer = r.path.size() > 13 && r.path.starts_with(kEngineerPrefix);
  try {
    const auto segs = path_segments(r.path);
    // For example, "/api/runs/abc/laps/3/telemetry" gives segs[2] "abc" and segs[4] "3". Other
    // methods on this path fall through to the dispatcher.
    if (r.method == "GET" && segs.size() == 6 && segs[0] == "api" && segs[1] == "runs" &&
        segs[3] == "laps" && segs[5] == "telemetry") {
      // Calling an empty std::function would throw and end as a 500, so an unbound handler is
      // answered with 404 first.
      if (!h.lap_telemetry_blocking) return not_found_response();
      // The body decodes the session segment itself, after its profile check.
      std::expected<std::int64_t, std::string> lap = std::unexpected(std::string("invalid digit"));
      // A lap segment that is no integer is not refused here: the handler receives the error in
      // place of the number.
      if (auto n = core::parse_signed_integer(segs[4])) lap = *n;
      return h.lap_telemetry_blocking(state, std::string(segs[2]), lap, r);
    }
    if (r.method == "GET" && segs.size() == 4 && segs[0] == "api" && segs[1] == "runs" &&
        segs[3] == "record") {
      if (!h.record_download_route) return not_found_response();
      return h.record_download_route(state, std::string(segs[2]), r.query, r);
    }
    if (engineer) {
      if (!h.engineer_route) return not_found_response();
      return h.engineer_route(state, r);
    }
    auto answer = api_dispatch_answer(h, state, r);
    if (!answer) return api_error_response(answer.error());
    if (auto* text = std::get_if<std::string>(&*answer))
      return HttpResponse::json_text(200, std::move(*text));
    if (auto* pieces = std::get_if<service::SharedPieces>(&*answer))
      return HttpResponse::json_pieces(200, std::move(*pieces));
    return HttpResponse::json(200, std::get<json::value>(*answer));
  } catch (...) {
    return api_error_response(
        ApiError{500, engineer ? "voice_state_unavailable" : "internal_error"});
  }
}

} // namespace quill::api
