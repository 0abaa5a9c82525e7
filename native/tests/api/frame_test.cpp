/*
 * Calls api_fallback_handler directly with hand-built requests and checks which handler it picks,
 * what arguments that handler gets and what answer comes back. The handlers are stubs placed in an
 * ApiHandlers. In the first test they note their arguments in a shared list, which is compared
 * with the expected text for each target. In the second they throw, to show how a failure is
 * answered and whether the same state can serve the next request.
 */
#include "api/frame.hpp"
#include "api_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quill::api {
namespace {

using namespace testing;

service::HttpRequest http(std::string method, std::string target, std::string body = {}) {
  service::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

TEST(RequestFrame, HandlersByPathAndTheirArguments) {
  std::vector<std::string> seen;
  ApiHandlers h;
  // A lap that does not parse still reaches the handler, as an error value: "first" gives "bad",
  // while "+2" gives 2. The id arrives still percent-encoded.
  h.lap_telemetry_blocking = [&](const ServiceState&, const std::string& id,
                                 std::expected<std::int64_t, std::string> lap,
                                 const ApiRequest&) {
    seen.push_back("telemetry:" + id + ":" + (lap ? std::to_string(*lap) : "bad"));
    return service::HttpResponse::json(200, json::object{});
  };
  h.record_download_route = [&](const ServiceState&, const std::string& id,
                                const std::map<std::string, std::string>& q, const ApiRequest&) {
    // The guard matters because at() throws on a missing key, and one record case has no query.
    seen.push_back("record:" + id + ":" + (q.count("lap_number") ? q.at("lap_number") : ""));
    return service::HttpResponse::json(200, json::object{});
  };
  h.engineer_route = [&](const ServiceState&, const ApiRequest& r) {
    seen.push_back("engineer:" + r.method + ":" + r.path);
    return service::HttpResponse::json(200, json::object{});
  };
  // The route comes without its "/api/telemetry/" prefix. For a=1+2&a=3%204 the later value wins
  // and %20 becomes a space, leaving "3 4".
  h.inline_control_route = [&](const ServiceState&, std::string_view route,
                               const ApiRequest& r) -> ApiResult {
    seen.push_back("dispatch:" + std::string(route) + ":" +
                   (r.query.count("a") ? r.query.at("a") : ""));
    return json::object{};
  };
  auto state = service_over(two_runs_state());
  // Extra slashes at the start or end of a path are tolerated, but an empty segment inside counts:
  // "/api/runs//record" gives an empty id.
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/runs/a%20b/laps/first/telemetry", "telemetry:a%20b:bad"}, // decoded by the route body
      {"GET", "/api/runs/x/laps/+2/telemetry", "telemetry:x:2"},
      {"GET", "//api/runs/x/record//?lap_number=3", "record:x:3"},
      {"GET", "/api/runs//record", "record::"},
      {"DELETE", "/api/engineer/x", "engineer:DELETE:/api/engineer/x"},
      {"GET", "/api/telemetry/relay?a=1+2&a=3%204", "dispatch:relay:3 4"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto answer = api_fallback_handler(h, state, http(c.method, c.target));
    EXPECT_EQ(answer.status, 200u) << c.target << " " << answer.body;
    // Stops the test here when no handler ran, since the next check reads seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0], c.want);
  }
  // A POST of a lap-telemetry path and "/api/engineer" without its slash go to the dispatcher.
  auto post = api_fallback_handler(h, state, http("POST", "/api/runs/x/laps/1/telemetry"));
  // The stubs set above answer 200, so a 404 shows that none of them produced this answer.
  EXPECT_EQ(post.status, 404u);
  EXPECT_EQ(post.body, R"({"detail":"Not Found"})");
  auto bare = api_fallback_handler(h, state, http("GET", "/api/engineer"));
  EXPECT_EQ(bare.body, R"({"detail":"Not Found"})");
}

TEST(RequestFrame, ErrorStatusesAndFailedHandlers) {
  // 1000 and 99 lie outside the range of HTTP statuses and become 500, with the code kept as the
  // detail; 409 passes unchanged.
  EXPECT_EQ(api_error_response({1000, "odd"}).status, 500u);
  EXPECT_EQ(api_error_response({1000, "odd"}).body, R"({"detail":"odd"})");
  EXPECT_EQ(api_error_response({99, "low"}).status, 500u);
  EXPECT_EQ(api_error_response({409, "profile_busy"}).status, 409u);

  // Shared by both counting stubs below, so each block must start from zero for its first request
  // to throw.
  int calls = 0;
  ApiHandlers h;
  h.engineer_route = [](const ServiceState&, const ApiRequest&) -> service::HttpResponse {
    throw std::runtime_error("voice failed");
  };
  // Under the archive mutex (second-level row): the first call throws while holding it.
  h.training_tasks_route = [&](const std::filesystem::path&, bool,
                               const json::object&) -> ApiResult {
    if (++calls == 1) throw std::runtime_error("handler failed");
    return json::object{{"ok", true}};
  };
  // On a working copy: nothing is held while it throws.
  h.runs_list_payload = [&](ArchiveState&, bool) -> ApiResult {
    if (++calls == 1) throw std::runtime_error("read failed");
    return json::array{};
  };
  {
    auto state = service_over(two_runs_state());
    auto failed = api_fallback_handler(h, state, http("GET", "/api/runs"));
    EXPECT_EQ(failed.status, 500u);
    // The exception's own text, "read failed", does not reach the client.
    EXPECT_EQ(failed.body, R"({"detail":"internal_error"})");
    auto next = api_fallback_handler(h, state, http("GET", "/api/runs"));
    EXPECT_EQ(next.status, 200u) << next.body;
  }
  calls = 0;
  {
    auto state = service_over(two_runs_state());
    auto failed = api_fallback_handler(h, state, http("POST", "/api/training-tasks"));
    EXPECT_EQ(failed.body, R"({"detail":"internal_error"})");
    // The lock it held is poisoned: later users are told, and other state still serves.
    auto next = api_fallback_handler(h, state, http("POST", "/api/training-tasks"));
    // The stub would succeed on a second call, so this 500 comes from the poisoned lock and not
    // from the handler.
    EXPECT_EQ(next.status, 500u);
    EXPECT_EQ(next.body, R"({"detail":"state_unavailable"})");
    auto engineer = api_fallback_handler(h, state, http("POST", "/api/engineer/speak"));
    EXPECT_EQ(engineer.status, 500u);
    EXPECT_EQ(engineer.body, R"({"detail":"voice_state_unavailable"})");
  }
}

} // namespace
} // namespace quill::api
