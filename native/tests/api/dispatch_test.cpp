/*
 * Checks how a request's method, path, query and body pick a handler and shape the answer or the
 * error. recording_handlers fills an ApiHandlers with lambdas that note their arguments in a Seen,
 * and the tests compare those notes, or the error's code, with what the request should cause. The
 * RouterTable and RunGet tests call api_dispatch_segments on a plain ArchiveState; the
 * DispatchTable tests call api_dispatch on a ServiceState, whose archive and telemetry sit behind
 * locks. The lambdas hold the Seen by reference, so it has to outlive the handlers' use.
 */
#include "api/dispatch.hpp"
#include "api/frame.hpp"
#include "api/router.hpp"
#include "api_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quill::api {
namespace {

using namespace testing;

// What the stand-in slots saw.
struct Seen {
  // In call order, as the slot's name and, after a colon, the argument worth checking.
  std::vector<std::string> calls;
  // Stays empty until the run list slot is called, so a comparison with false also proves that the
  // call took place.
  std::optional<bool> summary;
  // The catalog slot notes its arguments here and in last_q and adds nothing to calls.
  std::optional<std::int64_t> page;
  std::string last_q;
};

// Slots not assigned here stay as ApiHandlers makes them; the "Not Found" rows marked as empty
// slots depend on that, so filling another slot can change the expected results below.
ApiHandlers recording_handlers(Seen& seen) {
  ApiHandlers h;
  h.runs_list_payload = [&seen](ArchiveState& state, bool summary) -> ApiResult {
    seen.calls.push_back("runs_list");
    seen.summary = summary;
    json::array ids;
    for (const auto& m : state.session_index)
      ids.push_back(json::string(m.key()));
    return ids;
  };
  h.progression_route = [&seen](ArchiveState&, const std::string& op,
                                const json::object&) -> ApiResult {
    seen.calls.push_back("progression:" + op);
    // The second record has a number for its session id, to show that the dispatcher passes such a
    // record on and still gives it a track_preview.
    return *json::parse(R"({"records":[{"session_id":"a"},{"session_id":7}]})");
  };
  h.service_snapshot_route = [&seen](const ServiceState&, const ApiRequest& r) -> ApiResult {
    seen.calls.push_back("snapshot:" + r.path);
    return json::object{{"snapshot", true}};
  };
  h.inline_control_route = [&seen](const ServiceState&, std::string_view route,
                                   const ApiRequest&) -> ApiResult {
    seen.calls.push_back("inline:" + std::string(route));
    return json::object{};
  };
  h.catalog_list = [&seen](std::int64_t page, const std::string& q, const std::string&,
                           const std::string&) -> ApiResult {
    seen.page = page;
    seen.last_q = q;
    // The 401 must not reach the caller as it is: the path table expects 502 "catalog_unavailable"
    // for this query.
    if (q == "fail") return std::unexpected(ApiError{401, "sign_in_required"});
    return json::object{{"items", json::array{}}};
  };
  h.category_best_route = [&seen](ArchiveState&, const std::string& id, std::int64_t lap,
                                  const std::string& scope) -> ApiResult {
    // Joins the decoded id, the parsed lap and the scope, so one string comparison checks all
    // three, as in "category_best:b c:3:own".
    seen.calls.push_back("category_best:" + id + ":" + std::to_string(lap) + ":" + scope);
    return json::object{};
  };
  h.run_import_route = [&seen](ArchiveState&, const std::string&, const std::string& name,
                               const std::optional<CatalogItem>&) -> ApiResult {
    seen.calls.push_back("import:" + name);
    return json::object{{"run", nullptr}};
  };
  h.community_account_action = [&seen](ArchiveState&, const std::string& action,
                                       const json::object&) -> ApiResult {
    seen.calls.push_back("community:" + action);
    return json::object{};
  };
  return h;
}

ArchiveState two_runs() { return two_runs_state(); }

struct Answer {
  unsigned status;
  std::string code; // "detail" of an error, empty on success
};
// A successful ApiResult carries no status, so 200 is filled in here and the table can compare
// both outcomes alike.
Answer outcome(const ApiResult& r) {
  if (r) return {200, ""};
  return {r.error().status, r.error().code};
}

// Several rows pin the order of the checks. A body of "[1]" on an unknown path gives 422 and not
// 404, so the body is judged before the route. Lap 0 of an unknown run gives 400, so the number is
// judged before the run is looked up, while lap 2 gets as far as 404. Text that is no number,
// "abc", gives 422 instead of 400. The import path with a trailing slash loses its exemption from
// JSON parsing, though "/api/runs/" otherwise works like "/api/runs".
TEST(RouterTable, PathsBodiesAndMethods) {
  struct Case {
    std::string method, path, body;
    std::map<std::string, std::string> query;
    unsigned status;
    std::string code;
  } cases[] = {
      {"GET", "/api/runs/", "", {}, 200, ""},
      {"GET", "/api/runs//", "", {}, 200, ""},
      {"GET", "//api/runs", "", {}, 200, ""},
      {"GET", "/api//runs", "", {}, 404, "Not Found"},
      {"GET", "/api/runs", "[1]", {}, 422, "object_required"},
      {"GET", "/nowhere", "[1]", {}, 422, "object_required"},
      {"GET", "/nowhere", "{", {}, 422, "invalid_json"},
      {"POST", "/api/runs/import/", "RECORD\x01", {}, 422, "invalid_json"},
      {"HEAD", "/api/runs", "", {}, 404, "Not Found"},
      {"OPTIONS", "/health/", "", {}, 404, "Not Found"},
      {"GET", "/health/", "", {}, 200, ""},
      {"GET", "/api/runs/b%20c", "", {}, 200, ""},
      {"GET", "/api/runs/b c", "", {}, 200, ""},
      {"GET", "/api/runs/b%2", "", {}, 404, "session_not_found"},
      {"GET", "/api/runs/nope", "", {}, 404, "session_not_found"},
      {"GET", "/api/catalog", "", {{"page", "0"}}, 422, "invalid_page"},
      {"GET", "/api/catalog", "", {{"page", "100001"}}, 422, "invalid_page"},
      {"GET", "/api/catalog", "", {{"page", "five"}}, 422, "invalid_page"},
      {"GET", "/api/catalog", "", {{"page", "+5"}}, 200, ""},
      {"GET", "/api/catalog", "", {{"q", "fail"}}, 502, "catalog_unavailable"},
      {"GET", "/api/catalog", "", {{"track", std::string(161, 't')}}, 422, "invalid_query"},
      {"GET", "/api/runs/a/category-best", "", {}, 422, "invalid_lap_number"},
      {"GET", "/api/runs/a/category-best", "", {{"lap_number", "-2"}}, 422, "invalid_lap_number"},
      {"GET", "/api/runs/a/category-best", "", {{"lap_number", "0"}}, 422, "invalid_lap_number"},
      {"GET",
       "/api/runs/a/category-best",
       "",
       {{"lap_number", "2"}, {"scope", "ALL"}},
       422,
       "invalid_scope"},
      {"GET", "/api/runs/a/category-best", "", {{"lap_number", "2"}, {"scope", "all"}}, 200, ""},
      {"DELETE", "/api/runs/a/laps/abc", "", {}, 422, "invalid_lap_number"},
      {"DELETE", "/api/runs/nope/laps/0", "", {}, 400, "invalid_lap_number"},
      {"DELETE", "/api/runs/b%zz/laps/-1", "", {}, 400, "invalid_lap_number"},
      {"DELETE", "/api/runs/nope/laps/2", "", {}, 404, "lap_not_found"},
      {"PATCH", "/api/runs/nope", "{}", {}, 404, "session_not_found"},
      {"POST", "/api/runs/nope/reference", "", {}, 404, "session_or_lap_not_found"},
      {"POST", "/api/community/research/invitation/import", "", {}, 200, ""},
      {"GET", "/api/community/research/invitation/import", "", {}, 404, "Not Found"},
      {"POST", "/api/community/records/sync", "", {}, 404, "Not Found"}, // empty slot
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that a DELETE or PATCH row cannot affect the rows after it.
    Seen seen;
    auto h = recording_handlers(seen);
    ArchiveState state = two_runs();
    auto r = api_dispatch_segments(h, state, request(c.method, c.path, c.body, c.query));
    auto got = outcome(r);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.path;
  }
}

TEST(RouterTable, QueryFlagsAndSegmentsReachTheirHandlers) {
  Seen seen;
  auto h = recording_handlers(seen);
  ArchiveState state = two_runs();
  auto run = [&](std::map<std::string, std::string> q) {
    // Assigning keeps the same object, so the references inside the handlers stay valid while the
    // notes of the previous request are dropped.
    seen = {};
    return api_dispatch_segments(h, state, request("GET", "/api/runs", "", std::move(q)));
  };
  // Capitals are not a summary; "no" is not a refusal of the progression part.
  auto capital = run({{"summary", "TRUE"}});
  ASSERT_TRUE(capital);
  EXPECT_EQ(seen.summary, false);
  EXPECT_TRUE(capital->at("progression").is_null());
  auto with_progress = run({{"summary", "1"}, {"include_progress", "no"}});
  ASSERT_TRUE(with_progress);
  EXPECT_EQ(seen.summary, true);
  // Compared as text, which also fixes the order of records and members: track_preview comes after
  // the members the slot returned.
  EXPECT_EQ(json::write_compact(with_progress->at("progression")),
            R"({"records":[{"session_id":"a","track_preview":null},)"
            R"({"session_id":7,"track_preview":null}]})");
  auto without = run({{"summary", "true"}, {"include_progress", "false"}});
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->at("progression").is_null());
  // The object keeps insertion order, so this checks the order in which the answer's members are
  // written as well as their names.
  const auto& keys = without->as_object();
  std::vector<std::string> names;
  for (const auto& m : keys)
    names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"runs", "progression", "ts"}));

  // 120 two-byte characters pass the "q" limit, 121 do not.
  std::string q120;
  // Gives 240 bytes, so a limit that counted bytes would already refuse this string; the "e" added
  // below makes 241 bytes but 121 characters.
  for (int i = 0; i < 120; ++i)
    q120 += "\xc3\xa9";
  EXPECT_TRUE(api_dispatch_segments(h, state, request("GET", "/api/catalog", "", {{"q", q120}})));
  // The request named no page, so 1 is the default that reaches the slot.
  EXPECT_EQ(seen.page, 1);
  auto longer =
      api_dispatch_segments(h, state, request("GET", "/api/catalog", "", {{"q", q120 + "e"}}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().code, "invalid_query");

  seen = {};
  ASSERT_TRUE(api_dispatch_segments(
      h, state, request("GET", "/api/runs/b%20c/category-best", "", {{"lap_number", "+3"}})));
  // "%20" arrives decoded, "+3" arrives as 3, and the missing scope arrives as "own".
  EXPECT_EQ(seen.calls, std::vector<std::string>{"category_best:b c:3:own"});

  seen = {};
  ASSERT_TRUE(
      api_dispatch_segments(h, state, request("POST", "/api/runs/import", "raw bytes, not JSON")));
  // The body is not parsed as JSON on this path, and a request without a name imports under
  // "session.json".
  EXPECT_EQ(seen.calls, std::vector<std::string>{"import:session.json"});
}

TEST(RunGet, LapsNumberedInLapOrderHighestFirst) {
  Seen seen;
  auto h = recording_handlers(seen);
  ArchiveState state = two_runs();
  auto r = api_dispatch_segments(h, state, request("GET", "/api/runs/b%20c"));
  ASSERT_TRUE(r) << r.error().code;
  const auto& run = r->at("run").as_object();
  std::vector<std::string> names;
  for (const auto& m : run)
    names.emplace_back(m.key());
  // Stops the test before size() - 2 could wrap around on a shorter list.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "stats");
  EXPECT_EQ(names.back(), "laps");
  const auto& laps = run.at("laps").as_array();
  ASSERT_EQ(laps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Index 0 must hold lap 3, index 1 lap 2 and index 2 lap 1. The cast keeps the subtraction
    // signed and of the type the JSON value stores.
    EXPECT_EQ(laps[i].at("lap_number"), json::value(3 - std::int64_t(i)));
    EXPECT_EQ(laps[i].at("session_lap_number"), json::value(3 - std::int64_t(i)));
    EXPECT_FALSE(laps[i].as_object().contains("full_telemetry"));
  }
  EXPECT_TRUE(r->as_object().contains("ts"));
}

// ---- the first-level table ----

TEST(DispatchTable, SummaryAndProgressTruthChoosesTheRow) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string body;
    std::vector<std::string> calls;
    std::optional<bool> summary;
  } cases[] = {
      {{{"summary", "1"}, {"include_progress", "0"}}, "", {"snapshot:/api/runs"}, std::nullopt},
      {{{"summary", "true"}, {"include_progress", "false"}},
       "",
       {"snapshot:/api/runs"},
       std::nullopt},
      // A body keeps the request away from the snapshot: the list under the mutex.
      {{{"summary", "1"}, {"include_progress", "0"}}, "{}", {"runs_list"}, true},
      {{{"summary", "1"}}, "", {"runs_list", "progression:snapshot"}, true},
      {{{"summary", "1"}, {"include_progress", "no"}},
       "",
       {"runs_list", "progression:snapshot"},
       true},
      {{{"summary", "TRUE"}, {"include_progress", "0"}}, "", {"runs_list"}, false},
      {{}, "", {"runs_list"}, false},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto h = recording_handlers(seen);
    auto state = service_over(two_runs());
    auto r = api_dispatch(h, state, request("GET", "/api/runs", c.body, c.query));
    ASSERT_TRUE(r) << r.error().code;
    // Compares the whole list, so an extra call or a progression call ahead of the run list fails
    // too.
    EXPECT_EQ(seen.calls, c.calls) << c.body << " " << c.query.size();
    EXPECT_EQ(seen.summary, c.summary);
  }
}

TEST(DispatchTable, FixedPathsGoToTheirRows) {
  struct Case {
    std::string method, path, body;
    std::string call; // the slot reached, or the error code
  } cases[] = {
      {"GET", "/health", "", "snapshot:/health"},
      {"GET", "/health", "{}", "inline:health"},
      {"GET", "/api/recording/replay", "", "snapshot:/api/recording/replay"},
      {"GET", "/api/recording/replay", "{}", "inline:replay_status"},
      {"PUT", "/api/telemetry/relay", "", "inline:relay"},
      {"POST", "/api/recording/preferences", "", "inline:recording_preferences"},
      {"POST", "/api/recording/replay/start", "", "inline:replay_start"},
      {"POST", "/api/recording/replay/stop", "", "inline:replay_stop"},
      {"POST", "/api/runs/new", "", "inline:runs_new"},
      {"GET", "/api/obs", "", "Not Found"}, // the OBS slot is empty here
      // Without local profiles a login reaches the community routes of the second table.
      {"POST", "/api/community/login", "", "community:login"},
      {"GET", "/api/catalog/not-a-uuid/preview", "", "invalid_publication_id"},
      {"POST", "/api/catalog/not-a-uuid/import", "", "invalid_publication_id"},
      {"GET", "/api/runs/a/laps/2/telemetry", "", "Not Found"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto h = recording_handlers(seen);
    auto state = service_over(two_runs());
    auto r = api_dispatch(h, state, request(c.method, c.path, c.body));
    // A success that reached no recording slot becomes an empty string, which matches no row and
    // so fails the comparison.
    const std::string got = r ? (seen.calls.empty() ? "" : seen.calls.back()) : r.error().code;
    EXPECT_EQ(got, c.call) << c.method << " " << c.path << " " << c.body;
  }
}

TEST(DispatchTable, ChangingRequestsAdvanceTheChangeCounter) {
  Seen seen;
  auto h = recording_handlers(seen);
  auto state = service_over(two_runs());
  // The guard is a temporary that is gone when the lambda returns its copy of the number, so the
  // telemetry lock is not held while the next request runs.
  auto counter = [&] { return state.telemetry->lock()->change_counter; };
  ASSERT_TRUE(api_dispatch(h, state, request("POST", "/api/community/vault/delete")));
  EXPECT_EQ(counter(), 0u); // community routes run on a copy
  // A refused change must leave the counter alone, although its method is a changing one.
  ASSERT_FALSE(api_dispatch(h, state, request("PATCH", "/api/runs/nope", "{}")));
  EXPECT_EQ(counter(), 0u);
  ASSERT_TRUE(api_dispatch(h, state, request("GET", "/api/runs")));
  EXPECT_EQ(counter(), 0u);
  // This handler changes nothing itself, so the step from 0 to 1 below comes from the dispatcher.
  h.training_tasks_route = [](const std::filesystem::path&, bool,
                              const json::object&) -> ApiResult { return json::object{}; };
  ASSERT_TRUE(api_dispatch(h, state, request("POST", "/api/training-tasks", "{}")));
  EXPECT_EQ(counter(), 1u);
}

TEST(DispatchTable, ArchiveChangingDuringThreeCopiesRunsTheFourthUnderTheLock) {
  auto state = service_over(two_runs());
  // Kept for comparing addresses; the lock is released again at the end of this statement.
  const ArchiveState* real = &*state.archive->lock();
  std::vector<const ArchiveState*> ran_on;
  ApiHandlers h;
  // Tells a copy from the real archive by address. It raises the revision only on a copy, because
  // the run on the real archive is expected to hold the lock already and must not take it again.
  h.runs_list_payload = [&](ArchiveState& on, bool) -> ApiResult {
    ran_on.push_back(&on);
    // Another writer changes the archive while the copy is worked on.
    if (&on != real) ++state.archive->lock()->archive_revision;
    // Returns the number of the run, so the [4] expected at the end proves that the results of the
    // three outdated copies were dropped.
    return json::array{static_cast<std::int64_t>(ran_on.size())};
  };
  auto r = api_dispatch(h, state, request("GET", "/api/runs"));
  ASSERT_TRUE(r);
  // Has to hold before ran_on[3] is read. The copies are compared with the real archive and not
  // with each other, since a later copy may reuse an earlier one's address.
  ASSERT_EQ(ran_on.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(ran_on[i], real);
  EXPECT_EQ(ran_on[3], real);
  EXPECT_EQ(r->at("runs"), (json::array{4}));
}

} // namespace
} // namespace quill::api
