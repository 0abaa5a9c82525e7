// The second routing stage: the three raw-body POST routes, the JSON-object body rule, and the
// (method, route segments) table of the run, progression, community and catalog routes, on the
// archive state the first stage hands over (the real one under its mutex, or a working copy).
#pragma once

#include "api/handlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::api {

// A handler slot called with `args`; an empty slot answers 404 "Not Found" (its module has not
// registered it).
template <class F, class... A> ApiResult call_slot(const F& slot, A&&... args) {
  if (!slot) return std::unexpected(ApiError{404, "Not Found"});
  return slot(std::forward<A>(args)...);
}

ApiResult api_dispatch_segments(const ApiHandlers& handlers, ArchiveState& state,
                                const ApiRequest& request);

// A run edit named by the request's method and path (rename, delete, favourite, reference or lap
// deletion): the decoded session id, the action, the body and the path's lap number.
struct RunEditRequest {
  std::string session_id;
  std::string_view action;
  json::object body;
  std::optional<std::int64_t> lap_number;
};
// The edit the request names, or the error the route table answers for it (the body rule, then
// the path's lap number, then the id); nothing when the request names no edit.
std::optional<std::expected<RunEditRequest, ApiError>> run_edit_request(const ApiRequest& request);

// The fixed answer of GET on the single segment "health" (a "/health" written differently).
json::object static_health_answer();

} // namespace quill::api
