/*
 * Checks the state an engine starts from and what a new session does to it. The defaults are
 * compared as text with a golden file, then a fresh state is examined for section sizes, number
 * kinds and empty buffers. The last two tests write into states and read them back: one shows that
 * two states share no data with each other or with the defaults, the other which parts a reset
 * restores and which it leaves alone.
 */
#include "core/json.hpp"
#include "engine/coordinator.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace quill;

namespace {

json::value defaults_document() {
  // The defaults come by const reference, so building the value copies them and leaves the shared
  // object untouched.
  const json::object& d = engine::engine_runtime_defaults();
  return json::value(d);
}

} // namespace

TEST(CoordinatorState, DefaultsMatchGoldenText) {
  std::string golden = quill::test::file_text(QUILL_TEST_FIXTURES "/engine/engine-defaults.golden.json");
  ASSERT_FALSE(golden.empty());
  // Comparing text rather than values also pins member order and number spelling; the golden file
  // ends in a newline that has to be added here.
  EXPECT_EQ(json::write_pretty(defaults_document()) + "\n", golden);
}

TEST(CoordinatorState, SectionSizesAndNumberKinds) {
  engine::EngineState s = engine::engine_default_state();
  ASSERT_TRUE(s.runtime.is_object());
  ASSERT_TRUE(s.pit.is_object());
  ASSERT_TRUE(s.replay.is_object());
  // A default added or removed changes these counts, and the 78 is checked again after the reset
  // below.
  EXPECT_EQ(s.runtime.as_object().size(), 78u);
  EXPECT_EQ(s.pit.as_object().size(), 16u);
  EXPECT_EQ(s.replay.as_object().size(), 18u);
  // The counters are integers; times and levels are floating-point zeros.
  EXPECT_TRUE(s.runtime.at("delta_reference_revision").is_int64());
  EXPECT_TRUE(s.pit.at("count").is_int64());
  EXPECT_TRUE(s.replay.at("saved_laps").is_int64());
  EXPECT_TRUE(s.replay.at("missing_packets").is_int64());
  EXPECT_TRUE(s.runtime.at("current_lap_time_s").is_double());
  EXPECT_TRUE(s.pit.at("loading_until").is_double());
  EXPECT_TRUE(s.replay.at("elapsed").is_double());
  EXPECT_EQ(json::write_compact(s.runtime.at("current_lap_sector_times")), "[null,null,null]");
  EXPECT_TRUE(s.samples.empty() && s.replay_samples.empty() && s.events.empty());
  EXPECT_TRUE(s.dirty.empty() && s.excluded_categories.empty());
  EXPECT_FALSE(s.changed);
  // Keys that only their writers add are not among the defaults.
  EXPECT_FALSE(s.runtime.as_object().contains("current_lap_start_position"));
  EXPECT_FALSE(s.runtime.as_object().contains("archive_excluded_session"));
}

TEST(CoordinatorState, StatesShareNoData) {
  engine::EngineState a = engine::engine_default_state();
  engine::EngineState b = engine::engine_default_state();
  a.runtime.as_object()["race_state"] = "running";
  // An array inside the section: a copy that went only one level deep would let this write show in
  // b.
  a.runtime.as_object()["best_sector_times"].as_array()[0] = 30.5;
  a.pit.as_object()["count"] = 4;
  EXPECT_EQ(b.runtime.at("race_state"), "waiting");
  EXPECT_TRUE(b.runtime.at("best_sector_times").as_array()[0].is_null());
  EXPECT_EQ(b.pit.at("count"), 0);
  EXPECT_EQ(engine::engine_runtime_defaults().at("runtime").at("race_state"), "waiting");
  // An unknown section name yields null.
  EXPECT_EQ(engine::engine_default_section("nonexistent"), json::value(nullptr));
}

TEST(CoordinatorState, ResetForNewSessionKeepsReplayAndEvents) {
  engine::EngineState s = engine::engine_default_state();
  s.replay.as_object()["active"] = true;
  s.replay.as_object()["session_id"] = "replay-1";
  s.replay_samples.emplace_back(json::object{{"lap_number", 1}});
  s.samples.emplace_back(json::object{{"lap_number", 2}});
  s.runtime.as_object()["race_state"] = "running";
  s.runtime.as_object()["grid_position"] = 3;
  s.pit.as_object()["count"] = 2;
  s.dirty.insert("x");
  s.excluded_categories.insert("GR3");
  s.changed = true;
  engine::engine_push_event(s, "telemetry.motion", json::object{}, 5);
  json::value replay_before = s.replay;

  // The two ids differ so that a swap of session_id and receiver_session_id would show.
  engine::engine_reset_for_new_session(s, "a", "b");

  EXPECT_EQ(s.runtime.at("session_id"), "a");
  EXPECT_EQ(s.runtime.at("receiver_session_id"), "b");
  EXPECT_EQ(s.runtime.at("race_state"), "waiting");
  EXPECT_TRUE(s.runtime.at("grid_position").is_null());
  // Still 78: the ids overwrite members that the defaults already hold and add none.
  EXPECT_EQ(s.runtime.as_object().size(), 78u);
  // The ids keep their places at the head of the section.
  EXPECT_EQ(s.runtime.as_object().begin()->key(), "session_id");
  EXPECT_EQ(s.pit, engine::engine_default_section("pit"));
  EXPECT_TRUE(s.samples.empty());
  EXPECT_EQ(s.replay, replay_before);
  EXPECT_EQ(s.replay_samples.size(), 1u);
  EXPECT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.dirty.size(), 1u);
  EXPECT_EQ(s.excluded_categories.size(), 1u);
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(s.runtime.at("delta_reference_points").is_null());
  EXPECT_TRUE(s.runtime.at("delta_reference_time_s").is_null());
}
