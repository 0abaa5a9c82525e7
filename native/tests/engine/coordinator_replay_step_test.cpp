/*
 * Drives a replay through coordinator_process_replay_sample and checks what comes out: paced view
 * events, filed laps and failures for malformed samples. Each test calls replay_start first, which
 * sets the session the steps belong to. The steps then share one EngineState, which gathers events
 * and dirty ids, and one rows object, which receives the laps.
 */
#include "engine/coordinator.hpp"

#include "coordinator_test_race.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

using test::J;

TEST(ReplayStep, PacesViewsAndFilesLaps) {
  EngineState state = engine_default_state();
  json::object rows;
  ASSERT_TRUE(replay_start(state, rows, J(R"({"display_name": "  Test  "})"), "replay-test", 0.0));
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].at("payload").at("display_name"), json::value("Test"));
  // Drops the event pushed by replay_start, so that the view pairs counted below begin at index 0.
  state.events.clear();

  // 5700 samples at 60 per second make 95 s of engine time, with now taken from the index and not
  // from a real clock.
  for (std::size_t i = 0; i < 60 * 95; ++i) {
    double now = static_cast<double>(i) / 60.0;
    auto step = coordinator_process_replay_sample(state, rows, test::replay_sample(i), now, 1000 + i);
    ASSERT_TRUE(step) << i << ": " << step.error();
  }
  // Views come in sample/replay pairs, at most one pair per 0.05 s of engine time plus one per
  // completed lap.
  ASSERT_EQ(state.events.size() % 2, 0u);
  std::size_t pairs = state.events.size() / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    EXPECT_EQ(state.events[2 * p].at("type"), json::value("telemetry.sample"));
    EXPECT_EQ(state.events[2 * p + 1].at("type"), json::value("telemetry.replay"));
  }
  // One pair per 0.05 s is 20 a second, so 95 s allow 1900, and 4 more are left for completed
  // laps.
  EXPECT_LE(pairs, 95u * 20u + 4u);
  EXPECT_EQ(state.runtime.at("last_sample").at("session_id"), json::value("replay-test"));

  ASSERT_TRUE(rows.contains("replay-test")) << test::compact(state.replay).substr(0, 1500);
  const json::value& row = rows["replay-test"];
  EXPECT_EQ(row.at("recording_source"), json::value("replay"));
  EXPECT_EQ(row.at("display_name"), json::value("Test"));
  const json::array& laps = row.at("laps").as_array();
  ASSERT_FALSE(laps.empty());
  // Laps are stored in order and without gaps: index 0 holds lap 1, index 1 holds lap 2.
  for (std::size_t k = 0; k < laps.size(); ++k)
    EXPECT_EQ(laps[k].at("lap_number"), json::value(static_cast<std::int64_t>(k + 1)));
  EXPECT_TRUE(state.dirty.contains("replay-test"));
}

TEST(ReplayStep, SampleThatIsNeitherObjectNorNullFails) {
  EngineState state = engine_default_state();
  json::object rows;
  ASSERT_TRUE(replay_start(state, rows, J("{}"), "replay-test", 0.0));
  // The four refused samples share one state with the null step after them, so a refusal must not
  // end the replay.
  for (const char* s : {"3", R"("x")", "[1]", "false"})
    EXPECT_FALSE(coordinator_process_replay_sample(state, rows, J(s), 1.0, 0)) << s;
  // A missing sample is a step like any other.
  EXPECT_TRUE(coordinator_process_replay_sample(state, rows, J("null"), 1.0, 0));
}

}  // namespace
}  // namespace quill::engine
