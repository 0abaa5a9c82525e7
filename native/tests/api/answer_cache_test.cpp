// The finished answers of the polled reads: the kept run list reads exactly as the list built
// afresh after every kind of change, a poll with nothing changed hands back the same bytes, and
// the dispatcher's cached rows answer as the built ones (the time aside) with the same refusals.
#include "api/answer_cache.hpp"
#include "api/dispatch.hpp"
#include "api/run_list.hpp"
#include "api_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quill::api {
namespace {

using namespace testing;

std::string built(ArchiveState& state) {
  auto list = runs_list_payload(state, true);
  EXPECT_TRUE(list);
  return list ? json::write_compact(*list) : std::string();
}

ArchiveState varied_state() {
  ArchiveState a = two_runs_state();
  a.session_index["same start"] =
      row("same start", "2024-01-02T10:00:00", json::array{lap(1, 79.0)});
  a.session_index["no start"] = row("no start", "", json::array{lap(1, 90.0)});
  a.session_index["idle"] = row("idle", "2024-02-01T10:00:00", json::array{});
  json::object pits = row("pits", "2024-03-01T10:00:00", nullptr);
  pits["pit_stops"] = json::array{json::object{{"status", "completed"}}};
  a.session_index["pits"] = std::move(pits);
  a.session_index["stored"] = row("stored", "2024-01-03T10:00:00", nullptr);
  a.session_index["stored"].as_object()["laps_completed"] = 4;
  return a;
}

// A trace of 21 points round a circle of `radius`, closing on itself: long enough for a preview.
json::array closed_trace(double radius) {
  json::array points;
  for (int k = 0; k <= 20; ++k) {
    const double a = 2 * 3.141592653589793 * (k % 20) / 20;
    points.push_back(json::object{{"x", radius * std::cos(a)}, {"z", radius * std::sin(a)}});
  }
  return points;
}

TEST(AnswerCache, TheKeptRunListReadsAsTheListBuiltAfreshAfterEveryChange) {
  auto lock = std::make_shared<service::ArchiveStateLock>(varied_state());
  // Each change as the state's writers make it: the row changed and a counter moved.
  const struct {
    const char* name;
    std::function<void(ArchiveState&)> change;
  } changes[] = {
      {"nothing", [](ArchiveState&) {}},
      {"a rename",
       [](ArchiveState& s) {
         s.session_index["a"].as_object()["display_name"] = "Renamed";
         ++s.archive_revision;
       }},
      {"a lap added to the live row",
       [](ArchiveState& s) {
         s.session_index["b c"].as_object()["laps"].as_array().push_back(lap(4, 78.5));
         ++s.archive_revision;
       }},
      {"an integer turned into a double",
       [](ArchiveState& s) {
         s.session_index["stored"].as_object()["laps_completed"] = 4.0;
         ++s.archive_revision;
       }},
      {"laps loaded into a stored row",
       [](ArchiveState& s) {
         s.session_index["stored"].as_object()["laps"] = json::array{lap(1, 70.0), lap(2, 71.0)};
         ++s.lap_cache_epoch;
       }},
      {"a closed trace on the live row's fastest lap (its preview)",
       [](ArchiveState& s) {
         s.session_index["b c"].as_object()["laps"].as_array()[3].as_object()["trace_points"] =
             closed_trace(100.0);
         ++s.archive_revision;
       }},
      {"the preview's trace changed, nothing else",
       [](ArchiveState& s) {
         s.session_index["b c"].as_object()["laps"].as_array()[3].as_object()["trace_points"] =
             closed_trace(120.0);
         ++s.archive_revision;
       }},
      {"a small member of every loaded lap refreshed",
       [](ArchiveState& s) {
         for (json::value& l : s.session_index["b c"].as_object()["laps"].as_array())
           l.as_object()["delta_to_best_s"] = 0.25;
         ++s.archive_revision;
       }},
      {"a row removed",
       [](ArchiveState& s) {
         json::erase_keep_order(s.session_index, "same start");
         ++s.archive_revision;
       }},
      {"a row added",
       [](ArchiveState& s) {
         s.session_index["new"] = row("new", "2025-01-01T10:00:00", json::array{lap(1, 88.0)});
         ++s.archive_revision;
       }},
      {"full telemetry dropped from a lap",
       [](ArchiveState& s) {
         auto& l = s.session_index["new"].as_object()["laps"].as_array()[0].as_object();
         l["full_telemetry"] = json::object{{"columns", json::array{"t"}}};
         ++s.archive_revision;
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(*lock->lock());
    auto first = runs_summary_text(*lock);
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, built(*lock->lock()));
    // Nothing changed since: the very same bytes.
    auto again = runs_summary_text(*lock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
    // The worker's JSON form of the same list.
    EXPECT_EQ(json::write_compact(runs_summary_list_locked(*lock->lock())), **first);
  }
}

TEST(AnswerCache, APoisonedArchiveAnswersStateUnavailable) {
  service::ArchiveStateLock lock(two_runs_state());
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto text = runs_summary_text(lock);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), (ApiError{500, "state_unavailable"}));
}

// The product's run list and a counting progression slot, with or without the kept answers.
struct Rig {
  int progression_calls = 0;
  ApiHandlers h;
  ServiceState state = service_over(varied_state());
  TempFolder folder;
  explicit Rig(bool cached) {
    state.archive->lock()->data_folder = folder.path;
    state.snapshots = std::make_shared<service::PendingValueSlot>();
    h.cached_answers = cached;
    h.runs_list_payload = runs_list_payload;
    h.service_snapshot_route = [](const ServiceState&, const ApiRequest&) -> ApiResult {
      return std::unexpected(ApiError{500, "not_expected"});
    };
    h.progression_route = [this](ArchiveState&, const std::string& op,
                                 const json::object&) -> ApiResult {
      ++progression_calls;
      return json::object{{"op", op}, {"records", json::array{json::object{{"session_id", "a"}}}}};
    };
  }
  std::string answer(const ApiRequest& r) {
    auto a = api_dispatch_answer(h, state, r);
    if (!a) return "error " + std::to_string(a.error().status) + " " + a.error().code;
    json::value v = *json::parse(api_answer_text(*a));
    if (json::object* o = v.if_object()) json::erase_keep_order(*o, "ts");
    return json::write_compact(v);
  }
};

TEST(AnswerCache, CachedRowsAnswerAsTheBuiltOnesAndReadTheProgressionOncePerChange) {
  const std::map<std::string, std::string> no_progress{{"summary", "true"},
                                                       {"include_progress", "0"}};
  const std::map<std::string, std::string> with_progress{{"summary", "1"}};
  const ApiRequest requests[] = {
      request("GET", "/api/runs", "", no_progress),
      request("GET", "/api/runs", "{}", no_progress),
      request("GET", "/api/runs", "[1]", no_progress),
      request("GET", "/api/runs", "{", no_progress),
      request("GET", "/api/runs", "", with_progress),
      request("GET", "/api/runs", "7", with_progress),
      request("GET", "/api/progression"),
  };
  Rig cached(true), built_each_time(false);
  // The built path answers the snapshot row through its slot; the cached one reads the list.
  built_each_time.h.service_snapshot_route = [](const ServiceState& s, const ApiRequest&) {
    json::object out;
    out["runs"] = *runs_list_payload(*s.archive->lock(), true);
    out["progression"] = nullptr;
    return ApiResult(std::move(out));
  };
  for (const ApiRequest& r : requests) {
    SCOPED_TRACE(r.path + " body " + r.body);
    EXPECT_EQ(cached.answer(r), built_each_time.answer(r));
  }
  // Three progression reads answered, one made; an archive change makes the next one.
  EXPECT_EQ(cached.progression_calls, 1);
  ++cached.state.archive->lock()->archive_revision;
  EXPECT_EQ(
      cached.answer(request("GET", "/api/progression")),
      R"({"progression":{"op":"snapshot","records":[{"session_id":"a","track_preview":null}]}})");
  EXPECT_EQ(cached.progression_calls, 2);
  EXPECT_EQ(cached.answer(request("GET", "/api/progression")),
            built_each_time.answer(request("GET", "/api/progression")));
  EXPECT_EQ(cached.progression_calls, 2);

  // While the worker's snapshot is published, the summary list answers it.
  *cached.state.snapshots->lock() =
      json::parse(R"({"runs":{"runs":[1],"progression":null,"ts":5}})").value();
  EXPECT_EQ(cached.answer(requests[0]), R"({"runs":[1],"progression":null,"saving_lap":true})");
}

} // namespace
} // namespace quill::api
