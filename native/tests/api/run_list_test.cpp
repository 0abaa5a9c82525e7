// The run list and the loading of a run's laps, on a real archive.
#include "archive_state_fixture.hpp"

#include "api/run_list.hpp"
#include "service/worker.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace quill;
namespace fs = std::filesystem;
using test::complete_lap;

namespace {

using RunList = test::ArchiveStateDir;

// The whole list's answer as JSON.
std::expected<json::value, core::ApiError> full_list(service::ArchiveStateLock& lock) {
  auto pieces = api::runs_full_list_pieces(lock);
  if (!pieces) return std::unexpected(pieces.error());
  auto parsed = json::parse(service::shared_pieces_join(*pieces));
  if (!parsed) return std::unexpected(core::ApiError{500, parsed.error()});
  return std::move(*parsed);
}

// Lap `n` with a trace of its own and its refreshed member "delta_to_best_s" at `delta`.
json::value traced_lap(int n, json::value delta) {
  json::value lap = *json::parse(complete_lap(n, 79.0 + n));
  lap.as_object()["trace_points"] = json::array{json::array{n, n}, json::array{n + 1, n}};
  lap.as_object()["delta_to_best_s"] = std::move(delta);
  return lap;
}

// Files lap `n` into the session's row as a lap's close does: the lap appended, every lap's
// "delta_to_best_s" refreshed (to n, as the row's "mark"), the laps counted, a new revision.
void file_traced_lap(service::ArchiveState& state, std::string_view id, int n) {
  json::object& row = state.session_index.at(id).as_object();
  json::array& laps = row["laps"].as_array();
  laps.push_back(traced_lap(n, n));
  for (json::value& lap : laps)
    lap.as_object()["delta_to_best_s"] = n;
  row["laps_completed"] = n;
  row["mark"] = n;
  service::next_count_for_key(state, id);
  ++state.archive_revision;
}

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
  json::object live = parse(R"({"session_id":"live","started_at":"2026-01-03T10:00:00+00:00",
                                "laps_completed":1,"mark":1})")
                          .as_object();
  live["laps"] = json::array{traced_lap(1, 1)};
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
      file_traced_lap(*state, "live", n);
      state->session_index.at("a").as_object()["mark"] = n;
    }
    filing_done = true;
  });
  int reads = 0;
  while (!filing_done || reads < 3) {
    auto answer = full_list(lock);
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
      EXPECT_EQ(lap.at("trace_points"),
                traced_lap(int(lap.at("lap_number").to_number<double>()), 0).at("trace_points"));
    }
    EXPECT_EQ(json::member_or_null(runs[1], "mark"), json::member_or_null(now, "mark"));
    EXPECT_EQ(runs[2], expected->as_array()[2]);
  }
  filing.join();
  // Beside nothing the copy stays current; the laps it loaded reach the state.
  auto last = full_list(lock);
  ASSERT_TRUE(last);
  auto state = lock.lock();
  EXPECT_EQ(last->at("runs"), *api::runs_list_payload(*state, false));
  EXPECT_TRUE(json::get_array(state->session_index.at("b"), "laps"));
}

// The whole list's text with its time left out, and the text the locked read of the state gives
// in its place.
std::string without_time(const std::string& text) { return text.substr(0, text.rfind(':') + 1); }
std::string locked_list_text(service::ArchiveStateLock& lock) {
  auto state = lock.lock();
  auto runs = api::runs_list_payload(*state, false);
  EXPECT_TRUE(runs);
  return "{\"runs\":" + json::write_compact(runs ? *runs : json::value()) +
         ",\"progression\":null,\"ts\":";
}
std::string list_text(service::ArchiveStateLock& lock) {
  auto pieces = api::runs_full_list_pieces(lock);
  EXPECT_TRUE(pieces) << (pieces ? "" : pieces.error().code);
  return pieces ? without_time(service::shared_pieces_join(*pieces)) : std::string();
}

// After a first read keeps every entry, a change of one kind reaches the next read, byte for byte
// what the locked read of the state gives: the entries kept for the sessions it left alone, the
// changed session read again.
TEST_F(RunList, AReadAfterAChangeIsTheLockedReadOfTheState) {
  using Change = std::function<void(service::ArchiveState&)>;
  const struct {
    const char* name;
    Change change;
    bool text_changes = true;
  } cases[] = {
      {"a sample moves the live row alone",
       [](auto& s) {
         s.session_index.at("live").as_object()["updated_at"] = "2026-01-03T10:05:00+00:00";
         ++s.archive_revision;
       }},
      {"a lap is filed into the live session", [](auto& s) { file_traced_lap(s, "live", 3); }},
      {"two laps are filed, one read seeing neither",
       [](auto& s) {
         file_traced_lap(s, "live", 3);
         file_traced_lap(s, "live", 4);
       }},
      {"a lap with a trace longer than a hold copies is filed",
       [](auto& s) {
         file_traced_lap(s, "live", 3);
         json::array trace;
         for (int i = 0; i < 100000; ++i)
           trace.push_back(json::array{i, 0.5 * i});
         s.session_index.at("live").at("laps").as_array().back().as_object()["trace_points"] =
             std::move(trace);
       }},
      {"a stored run is renamed",
       [](auto& s) {
         s.session_index.at("a").as_object()["display_name"] = "Renamed";
         service::next_count_for_key(s, "a");
         ++s.archive_revision;
       }},
      {"a lap's number reads the same but is written otherwise",
       [](auto& s) {
         s.session_index.at("live").at("laps").at(0).as_object()["delta_to_best_s"] = 1.0;
         service::next_count_for_key(s, "live");
         ++s.archive_revision;
       }},
      {"a saved lap lets go of its full telemetry",
       [](auto& s) {
         json::erase_keep_order(s.session_index.at("live").at("laps").at(0).as_object(),
                                "full_telemetry");
         service::next_count_for_key(s, "live");
         ++s.archive_revision;
       },
       false},
      {"the live row is made anew with its laps last",
       [](auto& s) {
         json::object& row = s.session_index.at("live").as_object();
         json::value laps = std::move(row["laps"]);
         json::erase_keep_order(row, "laps");
         row["laps"] = std::move(laps);
         ++s.archive_revision;
       }},
      {"a session is deleted",
       [](auto& s) {
         json::erase_keep_order(s.session_index, "a");
         s.session_revisions.erase("a");
         ++s.archive_revision;
       }},
      {"a session is imported",
       [](auto& s) {
         json::object row = parse(R"({"session_id":"new","started_at":"2026-01-04T10:00:00+00:00",
                                      "laps_completed":1})")
                                .as_object();
         row["laps"] = json::array{traced_lap(1, 0)};
         s.session_index["new"] = std::move(row);
         service::next_count_for_key(s, "new");
         ++s.archive_revision;
       }},
      {"a run's laps are let go and read from the file again",
       [](auto& s) {
         s.session_index.at("b").as_object()["laps"] = nullptr;
         ++s.lap_cache_epoch;
       },
       false},
      {"a session loses its driving",
       [](auto& s) {
         json::object& row = s.session_index.at("a").as_object();
         row["laps"] = json::array();
         row["laps_completed"] = 0;
         service::next_count_for_key(s, "a");
         ++s.archive_revision;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    seed(R"([{"session_id":"a","display_name":"A","started_at":"2026-01-02T10:00:00+00:00",
              "laps_completed":2,"laps":[)" + complete_lap(1, 80.0) + "," + complete_lap(2, 81.0) +
         R"(]},
             {"session_id":"b","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
              "laps":[)" + complete_lap(1, 82.0) + R"(]}])");
    service::ArchiveState loaded = load();
    json::object live = parse(R"({"session_id":"live","started_at":"2026-01-03T10:00:00+00:00",
                                  "laps":null,"updated_at":"2026-01-03T10:00:00+00:00"})")
                            .as_object();
    json::array laps{traced_lap(1, 1), traced_lap(2, 2)};
    laps[0].as_object()["full_telemetry"] = json::object{{"speed", json::array{1, 2, 3}}};
    live["laps"] = std::move(laps);
    live["laps_completed"] = 2;
    loaded.session_index["live"] = std::move(live);
    service::ArchiveStateLock lock(std::move(loaded));
    const std::string first = list_text(lock);
    EXPECT_EQ(first, locked_list_text(lock));
    c.change(*lock.lock());
    const std::string after = list_text(lock);
    EXPECT_EQ(after != first, c.text_changes);
    EXPECT_EQ(after, locked_list_text(lock));
    // Read once more with nothing changed: the kept entries alone.
    EXPECT_EQ(list_text(lock), after);
  }
}

// Readers at once beside laps being filed share the kept entries: each answer is the state of
// one instant, and the last, beside nothing, is the locked read.
TEST_F(RunList, ReadersAtOnceShareTheKeptEntries) {
  seed(R"([{"session_id":"a","started_at":"2026-01-02T10:00:00+00:00","laps_completed":1,
            "laps":[)" + complete_lap(1, 80.0) + R"(]}])");
  service::ArchiveState loaded = load();
  json::object live = parse(R"({"session_id":"live","started_at":"2026-01-03T10:00:00+00:00",
                                "laps_completed":0,"mark":0})")
                          .as_object();
  live["laps"] = json::array();
  loaded.session_index["live"] = std::move(live);
  service::ArchiveStateLock lock(std::move(loaded));
  constexpr int kLaps = 120;
  std::atomic<bool> filing_done{false};
  std::thread filing([&] {
    for (int n = 1; n <= kLaps; ++n)
      file_traced_lap(*lock.lock(), "live", n);
    filing_done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      int reads = 0;
      while (!filing_done || reads < 2) {
        auto answer = full_list(lock);
        ++reads;
        if (!answer) {
          ++failures;
          return;
        }
        for (const json::value& run : answer->at("runs").as_array()) {
          if (json::get_string(run, "session_id") != "live") continue;
          const json::array& laps = run.at("laps").as_array();
          bool same_instant = json::value(laps.size()) == run.at("laps_completed");
          for (const json::value& lap : laps)
            same_instant = same_instant && lap.at("delta_to_best_s") == run.at("mark");
          if (!same_instant) ++failures;
        }
      }
    });
  for (std::thread& t : readers)
    t.join();
  filing.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list_text(lock), locked_list_text(lock));
}

} // namespace
