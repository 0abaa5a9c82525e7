/*
 * Feeds a 60 Hz stream one sample at a time through coordinator_process_sample, whose results pile
 * up in one EngineState and one rows object passed to each call. The test then checks the filed
 * laps and the counts of emitted views. The repeated sample has to come last, since it is compared
 * with the state the whole run left.
 */
#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

// Samples in a 30 s lap at 60 a second: 1800.
constexpr std::size_t kPerLap = 30 * 60;

std::size_t count_of(const EngineState& state, std::string_view type) {
  std::size_t n = 0;
  for (const auto& e : state.events) n += e.at("type") == json::value(type);
  return n;
}

TEST(CoordinatorProcessSample, PaddedStreamIdFilesItsLapsUnderTheTrimmedId) {
  EngineState state = engine_default_state();
  json::object rows;
  // 5430 samples: three full laps and half a second more, so that lap 3 gets completed.
  for (std::size_t i = 0; i < 3 * kPerLap + 30; ++i) {
    json::value s = test::circle_sample(i, 30.0, "  s1 ");
    if (s.at("lap_number").as_int64() > 2)
      s.as_object()["extras"].as_object()["last_lap_time_s"] = 30.0;
    auto step = coordinator_process_sample(state, rows, std::move(s), static_cast<double>(i) / 60.0,
                                           1000 + static_cast<std::int64_t>(i), 7);
    ASSERT_TRUE(step) << i << ": " << step.error();
  }
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows.contains("s1"));
  std::vector<std::int64_t> laps;
  for (const auto& lap : rows["s1"].at("laps").as_array()) laps.push_back(lap.at("lap_number").as_int64());
  EXPECT_EQ(laps, (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(state.dirty.contains("s1"));
  EXPECT_TRUE(state.changed);
  EXPECT_EQ(state.runtime.at("last_sample").at("session_id"), json::value("s1"));
  // One motion view per sample, the sample view paced at 0.05 s.
  EXPECT_EQ(count_of(state, "telemetry.motion"), 3 * kPerLap + 30);
  // 0.05 s is three sample steps, so about 1810 of the 5430 samples show, well below the bound of
  // 2715.
  EXPECT_LT(count_of(state, "telemetry.sample"), (3 * kPerLap + 30) / 2);
  EXPECT_EQ(count_of(state, "engineer.lap"), 2u);
  EXPECT_EQ(state.runtime.at("max_speed_kph"), test::circle_sample(0).at("speed_kph"));

  // The same datagram again is dropped without a trace.
  std::size_t events = state.events.size();
  json::value runtime = state.runtime;
  // Index 5429 is the last one the loop sent; its engine time is now half a sample later.
  json::value again = test::circle_sample(3 * kPerLap + 29, 30.0, "  s1 ");
  ASSERT_TRUE(coordinator_process_sample(state, rows, again, (3 * kPerLap + 29.5) / 60.0, 1, 7));
  EXPECT_EQ(state.events.size(), events);
  EXPECT_EQ(state.runtime, runtime);
}

}  // namespace
}  // namespace quill::engine
