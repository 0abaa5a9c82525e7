/*
 * Decides from a request's method, target and headers whether it may go on, and builds the refusal
 * and cross-origin headers that go with the decision. api_require_token sorts out preflights
 * first, then picks one candidate from the query or the header and leaves the verdict to
 * token_matches. The functions keep no state between requests.
 */
#include "service/access.hpp"

namespace quill::service {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Visible ASCII and tab only; anything else counts as no header at all.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

} // namespace

bool token_matches(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
    asm volatile("" : "+r"(diff)); // keeps the loop from stopping at the first difference
  }
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

bool is_preflight(const HttpRequest& request) {
  return request.method == "OPTIONS" && request.header("origin").has_value() &&
         request.header("access-control-request-method").has_value();
}

AccessDecision api_require_token(std::string_view token, const HttpRequest& request) {
  // Must come before the token check: browsers send a preflight without credentials, so it could
  // not pass that check.
  if (is_preflight(request)) return AccessDecision::Preflight;
  std::string candidate;
  if (request.path() == kLiveWsPath) {
    // On this path the Authorization header is not looked at, even when present; browsers cannot
    // set it on a WebSocket.
    auto query = form_query_map(request.query());
    if (auto it = query.find("access_token"); it != query.end()) candidate = it->second;
  } else if (auto auth = request.header("authorization"); auth && visible_ascii(*auth)) {
    if (auth->starts_with("Bearer ")) candidate = std::string(auth->substr(7));
  }
  return token_matches(candidate, token) ? AccessDecision::Pass : AccessDecision::Refuse;
}

HttpResponse access_refusal(const HttpRequest& request) {
  return HttpResponse::error(request.path() == kLiveWsPath ? 403 : 401, "Unauthorized");
}

HttpResponse cors_preflight_response(const HttpRequest& request) {
  HttpResponse r;
  r.status = 200;
  // The origin is echoed rather than answered with "*", which browsers reject when credentials are
  // allowed.
  if (auto origin = request.header("origin"))
    r.headers.emplace_back("access-control-allow-origin", std::string(*origin));
  r.headers.emplace_back("access-control-allow-credentials", "true");
  if (auto method = request.header("access-control-request-method"))
    r.headers.emplace_back("access-control-allow-methods", std::string(*method));
  if (auto headers = request.header("access-control-request-headers"))
    r.headers.emplace_back("access-control-allow-headers", std::string(*headers));
  r.headers.emplace_back("vary", std::string(kVary));
  return r;
}

void cors_decorate(const HttpRequest& request, HttpResponse& response) {
  if (auto origin = request.header("origin")) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    response.headers.emplace_back("access-control-allow-credentials", "true");
  }
  // Added even without an Origin, so a cache does not hand this answer to a cross-origin request.
  // Headers are appended, so a second call would double them.
  response.headers.emplace_back("vary", std::string(kVary));
}

} // namespace quill::service
