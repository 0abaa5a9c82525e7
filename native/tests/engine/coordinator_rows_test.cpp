/*
 * Tests the functions that write into the session rows: filing laps, touching the archive,
 * recording pit stops and announcing an identified track, along with the recording preferences
 * that exclude car categories. Most take the EngineState and the rows together, edit a row in
 * place and report it through state.changed, state.dirty or state.events. The tests check those
 * reports as closely as the rows, since a call that has nothing to do should leave both alone.
 */
#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"
#include "recording/preferences.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

using test::J;

// Keeps the stored order, so comparing the result checks the sorting as well as the contents.
std::vector<std::int64_t> lap_numbers(const json::value& row) {
  std::vector<std::int64_t> out;
  for (const json::value& lap : row.at("laps").as_array()) out.push_back(lap.at("lap_number").to_number<std::int64_t>());
  return out;
}

TEST(CoordinatorCompleteLap, MergesSortsAndRefreshes) {
  // The stored laps 5, 2, 9 are deliberately out of order. Filing lap 7 has to sort the whole list
  // to 2, 5, 7, 9, not merely insert the new lap before 9.
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"session_id": "s1", "laps": [
      {"lap_number": 5, "lap_time_s": 31.0, "keep": 1},
      {"lap_number": 2, "lap_time_s": 32.0},
      {"lap_number": 9, "lap_time_s": 33.0}]}})").as_object();
  ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", 7, 30.0, J("[null,null,null]"),
                                       test::circle_lap(1), nullptr));
  EXPECT_EQ(lap_numbers(rows["s1"]), (std::vector<std::int64_t>{2, 5, 7, 9}));
  EXPECT_EQ(rows["s1"].at("laps_completed"), json::value(4));
  EXPECT_TRUE(state.dirty.contains("s1"));
  EXPECT_TRUE(state.changed);
  // Reference marks are refreshed on all the laps, not only the one just filed, because a new lap
  // can change which one is the reference.
  for (const json::value& lap : rows["s1"].at("laps").as_array())
    EXPECT_TRUE(lap.as_object().contains("is_reference"));

  // The same lap again merges into its record; members only the old one had survive.
  ASSERT_TRUE(coordinator_complete_lap(state, rows, "s1", 5, 30.5, J("[null,null,null]"),
                                       test::circle_lap(1), nullptr));
  // Lap 5 is found by its number and updated in place: the count stays at four, its time goes from
  // 31.0 to 30.5, and "keep" survives the merge.
  EXPECT_EQ(lap_numbers(rows["s1"]), (std::vector<std::int64_t>{2, 5, 7, 9}));
  EXPECT_EQ(rows["s1"].at("laps").at(1).at("keep"), json::value(1));
  EXPECT_EQ(rows["s1"].at("laps").at(1).at("lap_time_s"), json::value(30.5));
}

// A lap that can't be filed is skipped, not reported as an error: the call still returns true.
// Each case breaks one condition: lap number 0, time 0, time NaN, a single sample, or a session
// without a row.
TEST(CoordinatorCompleteLap, PreconditionsChangeNothing) {
  struct Case {
    const char* sid;
    std::int64_t lap;
    double time;
    std::size_t samples;
  };
  for (Case c : {Case{"s1", 0, 30.0, 100}, Case{"s1", 3, 0.0, 100}, Case{"s1", 3, NAN, 100},
                 Case{"s1", 3, 30.0, 1}, Case{"other", 3, 30.0, 100}}) {
    EngineState state = engine_default_state();
    // The null laps member would show even a small tidying of the row, such as replacing null with
    // an empty list.
    json::object rows = J(R"({"s1": {"laps": null}})").as_object();
    auto lap = test::circle_lap(1);
    lap.resize(c.samples);
    ASSERT_TRUE(coordinator_complete_lap(state, rows, c.sid, c.lap, c.time, nullptr, lap, nullptr));
    EXPECT_EQ(test::compact(rows), R"({"s1":{"laps":null}})") << c.sid << c.lap;
    EXPECT_FALSE(state.changed);
    EXPECT_TRUE(state.dirty.empty());
  }
}

TEST(CoordinatorArchiveTouch, ExcludedCategoryGetsNoRow) {
  EngineState state = engine_default_state();
  state.excluded_categories = {"GR3"};
  json::object rows;
  json::value sample = J(R"({"session_id": "s1", "extras": {"car_category": "GR3"}})");
  coordinator_archive_touch(state, rows, sample);
  EXPECT_TRUE(rows.empty());
  // The excluded session's id is remembered in runtime although no row is made and changed stays
  // false.
  EXPECT_EQ(state.runtime.at("archive_excluded_session"), json::value("s1"));
  EXPECT_FALSE(state.changed);

  // A replayed session is never excluded.
  coordinator_archive_touch(state, rows,
                            J(R"({"session_id": "replay-x", "extras": {"car_category": "GR3"}})"));
  EXPECT_TRUE(rows.contains("replay-x"));
}

// The id is trimmed before the lookup, so "  s1 " finds the existing row and its laps, and no
// second row appears. An id that is missing, null, a number or blank creates nothing.
TEST(CoordinatorArchiveTouch, TrimmedIdKeepsLaps) {
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"session_id": "s1", "laps": [{"lap_number": 1}]}})").as_object();
  coordinator_archive_touch(state, rows, J(R"({"session_id": "  s1 ", "timestamp": "x"})"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(test::compact(rows["s1"].at("laps")), R"([{"lap_number":1}])");
  for (const char* sid : {R"({})", R"({"session_id": null})", R"({"session_id": 4})",
                          R"({"session_id": "   "})"}) {
    // A new state for each id, so that neither a row nor the changed flag can carry over from the
    // case before.
    EngineState fresh = engine_default_state();
    json::object none;
    coordinator_archive_touch(fresh, none, J(sid));
    EXPECT_TRUE(none.empty()) << sid;
    EXPECT_FALSE(fresh.changed);
  }
}

TEST(RecordingPreferences, CategoryAndExcludedList) {
  const json::value grb = J(R"({"extras": {"car_category": "GRB"}})");
  EXPECT_EQ(recording::recording_category_of(grb), "GRB");
  // Category names are matched exactly, including case. An unknown name, null extras or a null
  // sample falls back to OTHER instead of failing.
  for (const char* s : {R"({"extras": {"car_category": "gr3"}})",
                        R"({"extras": {"car_category": "GRX"}})", R"({"extras": null})", "null"}) {
    const json::value sample = J(s);
    EXPECT_EQ(recording::recording_category_of(sample), "OTHER") << s;
  }
  auto set = recording::recording_prefs_parse(J(R"({"excluded": ["OTHER", "GR1", "GR1"]})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"GR1", "OTHER"}));
  // GR1 is a valid name and a repeat was accepted above, so the refusal of eight copies shows that
  // the length of the list is checked before duplicates are merged.
  for (const char* s : {R"({})", R"({"excluded": ["gr1"]})", R"({"excluded": [1]})",
                        R"({"excluded": ["GR1","GR1","GR1","GR1","GR1","GR1","GR1","GR1"]})"})
    EXPECT_EQ(recording::recording_prefs_parse(J(s)).error(), "invalid_recording_preferences") << s;
}

TEST(CoordinatorTrackIdentified, PushesEventWithSignature) {
  EngineState state = engine_default_state();
  json::object rows;
  // Sector times belong to one track, so identifying a new one has to reset them; the values set
  // here make that visible as three nulls below.
  state.runtime.as_object()["best_sector_times"] = J("[1.0, 2.0, 3.0]");
  coordinator_track_identified(state, rows, "Tsukuba Circuit", "track_hint", 77);
  ASSERT_EQ(state.events.size(), 1u);
  const json::value& event = state.events[0];
  EXPECT_EQ(event.at("type"), json::value("telemetry.track_identified"));
  EXPECT_EQ(event.at("ts"), json::value(77));
  EXPECT_EQ(event.at("payload").at("track_name"), json::value("Tsukuba Circuit"));
  EXPECT_EQ(event.at("payload").at("confidence"), json::value(0.0));
  EXPECT_TRUE(event.at("payload").at("signature").is_object());
  EXPECT_EQ(test::compact(state.runtime.at("best_sector_times")), "[null,null,null]");

  // The same name and source again: nothing at all; an unknown name sends no signature.
  coordinator_track_identified(state, rows, "Tsukuba Circuit", "track_hint", 78);
  EXPECT_EQ(state.events.size(), 1u);
  coordinator_track_identified(state, rows, "Nowhere Ring", "track_hint", 79);
  ASSERT_EQ(state.events.size(), 2u);
  EXPECT_TRUE(state.events[1].at("payload").at("signature").is_null());
  coordinator_track_identified(state, rows, "", "track_hint", 80);
  EXPECT_EQ(state.events.size(), 2u);
}

TEST(PitRows, RecordsOnceAndMarksSpan) {
  EngineState state = engine_default_state();
  json::object rows = J(R"({"s1": {"laps": [{"lap_number": 4}, {"lap_number": 5},
                                             {"lap_number": 6}, {"lap_number": 7}]}})").as_object();
  json::value stop = J(R"({"session_id": "s1", "lap_number": 5, "stopped_at": "t1",
                           "status": "servicing", "entry_lap_number": null, "end_lap_number": 6})");
  // With a null entry lap the span starts at lap_number, so 5 to 6 marks the two middle laps of 4,
  // 5, 6, 7.
  pit_record_stop_in_row(state, rows, stop);
  EXPECT_TRUE(state.changed);
  std::string marks;
  for (const json::value& lap : rows["s1"].at("laps").as_array())
    marks += lap.as_object().contains("has_pit_stop") ? "P" : "-";
  EXPECT_EQ(marks, "-PP-");
  // Cleared so that the flag reports on the second call alone. That call finds the stop already in
  // the row and adds nothing.
  state.changed = false;
  pit_record_stop_in_row(state, rows, stop);
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(rows["s1"].at("pit_stops").as_array().size(), 1u);

  // A forced finish closes the stop in progress as interrupted up to the last sample's lap.
  state.pit.as_object()["current"] = J(R"({"session_id": "s1", "lap_number": 5,
      "stopped_at": "t2", "status": "servicing", "fuel_added_l": 1.0})");
  state.runtime.as_object()["last_sample"] = J(R"({"lap_number": 7})");
  // The stop in progress has no end lap, so it takes 7 from last_sample. Its stopped_at of t2
  // differs from t1, which makes it a second entry, and the 1.0 l of added fuel confirms it as a
  // refuel. The status payload still shows it as current afterwards.
  pit_finish_current_stop(state, rows, true);
  const json::value& filed = rows["s1"].at("pit_stops").at(1);
  EXPECT_EQ(filed.at("status"), json::value("interrupted"));
  EXPECT_EQ(filed.at("end_lap_number"), json::value(7));
  EXPECT_EQ(filed.at("confidence"), json::value("confirmed_refuel"));
  EXPECT_EQ(pit_status_payload(state).at("current").at("confidence"),
            json::value("confirmed_refuel"));
}

}  // namespace
}  // namespace quill::engine
