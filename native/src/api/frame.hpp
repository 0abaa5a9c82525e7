// The request frame of the local HTTP API: every request that passed the access check and is not
// the live WebSocket arrives here (the listener has already read the body within its limit and
// runs this on the blocking pool). It sends lap-telemetry reads, record downloads and the
// engineer's paths to handlers that build their own answers and everything else to the
// dispatcher, whose result becomes a JSON answer or {"detail": code}.
#pragma once

#include "api/handlers.hpp"

namespace quill::api {

// The request as the dispatchers see it: path without the query, the query as form pairs; 400
// "invalid_query" when the query does not decode.
std::expected<ApiRequest, ApiError> api_request_from_http(HttpRequest request);

// {"detail": code} with the error's status, or 500 when that lies outside 100..999.
HttpResponse api_error_response(const ApiError& error);

// The service's fallback route. A handler that throws answers 500 "internal_error" (engineer
// paths: "voice_state_unavailable") and the service goes on serving.
HttpResponse api_fallback_handler(const ApiHandlers& handlers, const ServiceState& state,
                                  HttpRequest request);

} // namespace quill::api
