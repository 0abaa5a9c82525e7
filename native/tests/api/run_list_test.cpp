// The run list and the loading of a run's laps, on a real archive.
#include "archive_state_fixture.hpp"

#include "api/run_list.hpp"
#include "service/worker.hpp"

#include <atomic>
#include <fstream>
#include <thread>

using namespace quill;
namespace fs = std::filesystem;
using test::complete_lap;

namespace {

using RunList = test::ArchiveStateDir;

std::string ids(const json::value& list) {
  std::string out;
  for (const json::value& entry : list.as_array())
    out += std::string(json::get_string(entry, "session_id").value_or("?")) + " ";
  return out;
}

TEST_F(RunList, NewestFirstTiesKeepIndexOrderAndLapsLoadOnDemand) {
  seed(R"([{"session_id":"old","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 80.0) + R"(]},
           {"session_id":"tie1","started_at":"2026-01-05T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 81.0) + R"(]},
           {"session_id":"none","laps_completed":1,"laps":[)" + complete_lap(1, 82.0) + R"(]},
           {"session_id":"tie2","started_at":"2026-01-05T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(3, 83.0) + "," + complete_lap(1, 84.0) + "," +
       complete_lap(2, 85.0) + R"(]},
           {"session_id":"pits","started_at":"2026-01-09T10:00:00+00:00","laps_completed":0,
            "pit_stops":[{"status":"completed"}],"laps":[]},
           {"session_id":"idle","started_at":"2026-01-10T10:00:00+00:00","laps_completed":0,
            "laps":[]}])");
  service::ArchiveState state = load();

  auto summary = api::runs_list_payload(state, true);
  ASSERT_TRUE(summary);
  EXPECT_EQ(ids(*summary), "pits tie1 tie2 old none ");
  // The summary list reads no laps.
  EXPECT_FALSE(json::get_array(state.session_index.at("tie2"), "laps"));

  auto full = api::runs_list_payload(state, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(ids(*full), "pits tie1 tie2 old none ");
  const json::value& tie2 = full->as_array()[2];
  EXPECT_EQ(tie2.at("laps").as_array().size(), 3u);
  EXPECT_EQ(tie2.at("laps").at(0).at("lap_number"), json::value(3)); // highest first
  EXPECT_EQ(full->as_array()[0].at("laps"), json::value(json::array()));
  // The loaded laps stay in the session index.
  EXPECT_TRUE(state.session_index.at("tie2").at("laps").is_array());
}

TEST_F(RunList, LoadingLapsOnceAndItsFailure) {
  seed(R"([{"session_id":"s","laps_completed":1,"laps":[)" + complete_lap(1, 80.0) + "]}]");
  service::ArchiveState state = load();
  ASSERT_TRUE(api::run_load_laps(state, "missing"));
  ASSERT_TRUE(api::run_load_laps(state, "s"));
  EXPECT_EQ(state.session_index.at("s").at("laps").as_array().size(), 1u);
  // Loaded laps are not read again, even once the archive is gone.
  fs::remove(db());
  EXPECT_TRUE(api::run_load_laps(state, "s"));
  state.session_index.at("s").as_object().erase("laps");
  std::ofstream(db()) << "garbage";
  auto failed = api::runs_list_payload(state, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_FALSE(failed.error().code.empty());
}

// The whole list read while laps are filed into a live session (each filing a new revision, so
// the working copies go stale and the list ends up read under the mutex, from the last copy where
// a session did not change) answers the state of one instant: the live session with as many laps
// as its row counts and the same mark as the stored run changed with it, the run left alone as a
// locked read gives it.
TEST_F(RunList, TheWholeListBesideFiledLapsIsTheStateOfOneInstant) {
  seed(R"([{"session_id":"a","started_at":"2026-01-02T10:00:00+00:00","laps_completed":2,
            "laps":[)" + complete_lap(1, 80.0) + "," + complete_lap(2, 81.0) + R"(]},
           {"session_id":"b","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 82.0) + R"(]}])");
  service::ArchiveState loaded = load();
  ASSERT_TRUE(api::run_load_laps(loaded, "a")); // one stored run's laps loaded, one not
  // Each lap carries a trace of its own; every filing refreshes a small member of every lap
  // with the row's mark, as the refresh of the reference lap does.
  const auto traced_lap = [&](int n) {
    json::value l = parse(complete_lap(n, 79.0 + n));
    l.as_object()["trace_points"] = json::array{json::array{n, n}, json::array{n + 1, n}};
    l.as_object()["delta_to_best_s"] = 1;
    return l;
  };
  json::object live = parse(R"({"session_id":"live","started_at":"2026-01-03T10:00:00+00:00",
                                "laps_completed":1,"mark":1})")
                          .as_object();
  live["laps"] = json::array{traced_lap(1)};
  loaded.session_index.at("a").as_object()["mark"] = 1;
  loaded.session_index["live"] = live;
  service::ArchiveState reference = loaded;
  const auto expected = api::runs_list_payload(reference, false);
  ASSERT_TRUE(expected);
  service::ArchiveStateLock lock(std::move(loaded));

  constexpr int kLaps = 300;
  std::atomic<bool> filing_done{false};
  std::thread filing([&] {
    for (int n = 2; n <= kLaps; ++n) {
      auto state = lock.lock();
      json::object& row = state->session_index.at("live").as_object();
      json::array& laps = row["laps"].as_array();
      laps.push_back(traced_lap(n));
      for (json::value& lap : laps)
        lap.as_object()["delta_to_best_s"] = n;
      row["laps_completed"] = n;
      row["mark"] = n;
      state->session_index.at("a").as_object()["mark"] = n;
      service::next_count_for_key(*state, "live");
      ++state->archive_revision;
    }
    filing_done = true;
  });
  int reads = 0;
  while (!filing_done || reads < 3) {
    auto answer = api::runs_full_list_read(lock);
    ++reads;
    if (!answer || ids(answer->at("runs")) != "live a b ") {
      ADD_FAILURE() << (answer ? ids(answer->at("runs")) : answer.error().code);
      break;
    }
    const json::array& runs = answer->at("runs").as_array();
    EXPECT_EQ(answer->at("progression"), json::value(nullptr));
    const json::value& now = runs[0];
    EXPECT_EQ(json::value(now.at("laps").as_array().size()), now.at("laps_completed"));
    for (const json::value& lap : now.at("laps").as_array()) {
      EXPECT_EQ(lap.at("delta_to_best_s"), now.at("mark"));
      EXPECT_EQ(lap.at("trace_points"), traced_lap(int(lap.at("lap_number").to_number<double>()))
                                            .at("trace_points"));
    }
    EXPECT_EQ(json::member_or_null(runs[1], "mark"), json::member_or_null(now, "mark"));
    EXPECT_EQ(runs[2], expected->as_array()[2]);
  }
  filing.join();
  // Beside nothing the copy stays current; the laps it loaded reach the state.
  auto last = api::runs_full_list_read(lock);
  ASSERT_TRUE(last);
  auto state = lock.lock();
  EXPECT_EQ(last->at("runs"), *api::runs_list_payload(*state, false));
  EXPECT_TRUE(json::get_array(state->session_index.at("b"), "laps"));
}

} // namespace
