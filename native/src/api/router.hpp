// The second routing stage: the three raw-body POST routes, the JSON-object body rule, and the
// (method, route segments) table of the run, progression, community and catalog routes, on the
// archive state the first stage hands over (the real one under its mutex, or a working copy).
#pragma once

#include "api/handlers.hpp"

namespace quill::api {

// A handler slot called with `args`; an empty slot answers 404 "Not Found" (its module has not
// registered it).
template <class F, class... A> ApiResult call_slot(const F& slot, A&&... args) {
  if (!slot) return std::unexpected(ApiError{404, "Not Found"});
  return slot(std::forward<A>(args)...);
}

ApiResult api_dispatch_segments(const ApiHandlers& handlers, ArchiveState& state,
                                const ApiRequest& request);

// The fixed answer of GET on the single segment "health" (a "/health" written differently).
json::object static_health_answer();

} // namespace quill::api
