// The access check on its own: which requests prove the token, and the cross-origin answers.
#include "service/access.hpp"

#include <gtest/gtest.h>

using namespace quill::service;

namespace {
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

HttpRequest req(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), {}};
}

// Escapes each byte, even letters and digits that need no escape: A becomes %41. A request built
// with it passes only if the query is decoded before the comparison.
std::string percent_all(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // An unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : s)
    out += std::string("%") + hex[c >> 4] + hex[c & 15];
  return out;
}
} // namespace

TEST(AccessCheck, Decisions) {
  ASSERT_EQ(kToken.size(), 43u);
  std::string first_changed = kToken, last_changed = kToken;
  // The token begins with A and ends with e, so X is a real change at either end.
  first_changed[0] = 'X';
  last_changed.back() = 'X';
  struct Case {
    HttpRequest request;
    AccessDecision expected;
  };
  // On ordinary paths the Authorization header has to prove the token: its name in either case,
  // then exactly Bearer, one space and the token with nothing after it. On /ws/live, matched
  // exactly, the header does not count and the access_token query parameter does, percent-decoded,
  // with the last of several winning. A path such as /nowhere is refused too, for lack of a token.
  const Case cases[] = {
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + kToken}}), AccessDecision::Pass},
      {req("GET", "/api/runs", {{"authorization", "Bearer " + kToken}}), AccessDecision::Pass},
      {req("GET", "/api/runs", {{"Authorization", "bearer " + kToken}}), AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer  " + kToken}}), AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + kToken + " "}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + kToken + "a"}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + kToken.substr(1)}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + first_changed}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + last_changed}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bearer " + kToken + "\x80"}}),
       AccessDecision::Refuse},
      {req("GET", "/api/runs", {{"Authorization", "Bear"}}), AccessDecision::Refuse},
      {req("GET", "/api/runs?access_token=" + kToken), AccessDecision::Refuse},
      {req("GET", "/nowhere"), AccessDecision::Refuse},
      {req("GET", "/ws/live?access_token=" + kToken), AccessDecision::Pass},
      {req("GET", "/ws/live?access_token=" + percent_all(kToken)), AccessDecision::Pass},
      {req("GET", "/ws/live?access_token=wrong&access_token=" + kToken), AccessDecision::Pass},
      {req("GET", "/ws/live?access_token=" + kToken + "&access_token=wrong"),
       AccessDecision::Refuse},
      {req("GET", "/ws/live", {{"Authorization", "Bearer " + kToken}}), AccessDecision::Refuse},
      {req("GET", "/ws/live/?access_token=" + kToken), AccessDecision::Refuse},
      {req("GET", "/WS/LIVE?access_token=" + kToken), AccessDecision::Refuse},
      // Only a preflight passes without a token; any other OPTIONS must prove it.
      {req("OPTIONS", "/api/runs",
           {{"Origin", "http://a"}, {"Access-Control-Request-Method", "POST"}}),
       AccessDecision::Preflight},
      {req("OPTIONS", "/api/runs"), AccessDecision::Refuse},
      {req("OPTIONS", "/api/runs", {{"Origin", "http://a"}}), AccessDecision::Refuse},
      {req("OPTIONS", "/api/runs", {{"Authorization", "Bearer " + kToken}}), AccessDecision::Pass},
  };
  // The headers are written into the message because many cases share a method and target.
  for (const auto& c : cases) {
    std::string hdrs;
    for (const auto& [k, v] : c.request.headers)
      hdrs += k + ": " + v + "; ";
    EXPECT_EQ(api_require_token(kToken, c.request), c.expected)
        << c.request.method << " " << c.request.target << " " << hdrs;
  }
}

TEST(AccessCheck, RefusalAndCrossOriginAnswers) {
  auto refusal = access_refusal(req("GET", "/api/runs", {{"Origin", "http://a"}}));
  EXPECT_EQ(refusal.status, 401u);
  EXPECT_EQ(refusal.body, R"({"detail":"Unauthorized"})");
  // The refusal names no allowed origin although the request gave one, so a browser keeps the
  // answer from a page of another origin.
  for (const auto& [k, v] : refusal.headers)
    EXPECT_NE(k, "access-control-allow-origin");
  // The WebSocket path answers 403 instead of 401, and its query string does not hinder the match.
  EXPECT_EQ(access_refusal(req("GET", "/ws/live?x=1")).status, 403u);

  auto pre = cors_preflight_response(
      req("OPTIONS", "/api/runs",
          {{"Origin", "http://a"},
           {"Access-Control-Request-Method", "DELETE"},
           {"Access-Control-Request-Headers", "authorization,x-quillstep-profile"}}));
  // Wraps the response headers in a request to borrow its header lookup.
  HttpRequest as_headers{"", "", pre.headers, ""};
  // The origin is echoed rather than sent as *, which browsers do not accept together with
  // credentials.
  EXPECT_EQ(as_headers.header("access-control-allow-origin"), "http://a");
  EXPECT_EQ(as_headers.header("access-control-allow-methods"), "DELETE");
  EXPECT_EQ(as_headers.header("access-control-allow-headers"), "authorization,x-quillstep-profile");
  EXPECT_EQ(as_headers.header("access-control-allow-credentials"), "true");
  // The answer depends on these three request headers, so a cache has to keep answers apart by
  // them.
  EXPECT_EQ(as_headers.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(as_headers.header("access-control-max-age"));
}

TEST(AccessCheck, FormQueryMap) {
  auto q = form_query_map("a=1+2&b=%41&a=3");
  // A repeated name keeps its last value: 1+2 is replaced by 3.
  EXPECT_EQ(q["a"], "3");
  EXPECT_EQ(q["b"], "A");
  EXPECT_EQ(form_query_map("a=1+2")["a"], "1 2");
  EXPECT_TRUE(form_query_map("").empty());
  // A bad escape: nothing decodes (the routes refuse it), the access check reads no token.
  EXPECT_FALSE(form_query_parse("a=1&x=%zz").has_value());
  EXPECT_FALSE(form_query_parse("a=%4").has_value());
  // One bad escape empties the whole map, so even a well-formed token beside it is not found.
  EXPECT_TRUE(form_query_map("access_token=t&x=%zz").empty());
  // A name without = and a name with nothing after it both give an empty value.
  EXPECT_EQ(form_query_parse("a&b=").value(), (std::map<std::string, std::string>{{"a", ""}, {"b", ""}}));
}
