// The access check in front of everything the local listener serves, and the cross-origin policy
// behind it. A request passes only when it proves it knows the service token: the exact header
// "Authorization: Bearer <token>", or on "/ws/live" only the query member `access_token`. The
// comparison takes the same time wherever the candidate first differs.
//
// Without a token only a cross-origin preflight passes (OPTIONS with Origin and
// Access-Control-Request-Method); the cross-origin layer answers it and it is never routed, so
// no route runs and no body is read for a request that did not prove the token.
#pragma once

#include "service/http_types.hpp"

#include <optional>
#include <string_view>

namespace quill::service {

inline constexpr std::string_view kLiveWsPath = "/ws/live";

// Compares all bytes when the lengths match; the result passes an optimisation barrier.
bool token_matches(std::string_view candidate, std::string_view token);

enum class AccessDecision {
  Pass,      // proven: on to the cross-origin layer and the routes
  Preflight, // a preflight: the cross-origin layer answers it
  Refuse,    // answered with `access_refusal` and the connection closed
};

// Looks only at method, target and headers of `request`; never at its body.
AccessDecision api_require_token(std::string_view token, const HttpRequest& request);

// 401 {"detail":"Unauthorized"}, 403 on exactly "/ws/live"; no cross-origin headers.
HttpResponse access_refusal(const HttpRequest& request);

// True for OPTIONS with both Origin and Access-Control-Request-Method.
bool is_preflight(const HttpRequest& request);

// The answer to a preflight: the origin, method and headers asked for echoed, credentials
// allowed, and "vary".
HttpResponse cors_preflight_response(const HttpRequest& request);

// Adds the cross-origin headers to an answer of a request that passed the check: the origin
// echoed (when the request had one), credentials allowed, and "vary".
void cors_decorate(const HttpRequest& request, HttpResponse& response);

} // namespace quill::service
