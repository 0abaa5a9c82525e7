#include "engine/coordinator.hpp"

#include "coordinator_test_laps.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quill::engine {
namespace {

using test::J;

constexpr std::size_t kPerLap = 30 * 60;

// A live stream of 30 s laps whose samples from lap 3 on carry the game's time of the lap before.
// The stream starts in the middle of lap 1 as far as timing knows, so lap 1 is never closed.
json::value live_sample(std::size_t i) {
  json::value s = test::circle_sample(i);
  std::int64_t lap = s.at("lap_number").as_int64();
  json::object& extras = s.as_object()["extras"].as_object();
  if (lap == 3) extras["last_lap_time_s"] = 30.0;
  if (lap >= 4) extras["last_lap_time_s"] = 29.5;
  return s;
}

struct LiveRun {
  EngineState state = engine_default_state();
  json::object rows;
  std::vector<std::string> failures;
  std::size_t lap_changes = 0;

  LiveRun() {
    engine_reset_for_new_session(state, "s1", "s1");
    coordinator_archive_touch(state, rows, live_sample(0));
  }
  void feed(std::size_t from, std::size_t to,
            const std::function<void(std::size_t, json::value&)>& edit = {}) {
    for (std::size_t i = from; i < to; ++i) {
      json::value s = live_sample(i);
      if (edit) edit(i, s);
      auto step = coordinator_timing_step(state, rows, s, static_cast<double>(i) / 60.0,
                                          1000 + static_cast<std::int64_t>(i));
      if (!step) failures.push_back(step.error());
      else if (step->lap_changed) ++lap_changes;
    }
  }
  std::vector<json::value> events_of(std::string_view type) const {
    std::vector<json::value> out;
    for (const auto& e : state.events)
      if (e.at("type") == json::value(type)) out.push_back(e);
    return out;
  }
  std::vector<std::int64_t> lap_numbers() {
    std::vector<std::int64_t> out;
    for (const auto& lap : rows["s1"].at("laps").as_array())
      out.push_back(lap.at("lap_number").as_int64());
    return out;
  }
};

TEST(CoordinatorTimingStep, ClosesEachLapOnceWithCallOutAndBest) {
  LiveRun run;
  run.feed(0, 4 * kPerLap + 30);
  ASSERT_TRUE(run.failures.empty()) << run.failures.front();
  EXPECT_EQ(run.lap_numbers(), (std::vector<std::int64_t>{2, 3, 4}));

  auto calls = run.events_of("engineer.lap");
  ASSERT_EQ(calls.size(), 3u);
  // The first timed lap is never best, a faster one is, an equally fast one is not.
  EXPECT_EQ(test::compact(calls[0].at("payload").at("lap_number")), "2");
  EXPECT_EQ(calls[0].at("payload").at("best"), json::value(false));
  EXPECT_EQ(calls[1].at("payload").at("best"), json::value(true));
  EXPECT_EQ(calls[2].at("payload").at("best"), json::value(false));
  EXPECT_FALSE(calls[0].as_object().contains("ts"));
  EXPECT_EQ(calls[1].at("payload").at("seconds").as_double(), 29.5);
  EXPECT_EQ(run.state.runtime.at("best_lap_time_s").as_double(), 29.5);
  EXPECT_EQ(run.state.runtime.at("last_sample").at("extras").at("packet_id"),
            json::value(static_cast<std::int64_t>(4 * kPerLap + 30)));
  // The buffer holds the lap under way, which starts with the sample that closed the last lap.
  EXPECT_LE(run.state.samples.size(), 31u);
  EXPECT_GE(run.events_of("telemetry.lap").size(), 3u);
}

TEST(CoordinatorTimingStep, FailedLapCloseIsReportedOnceAndTimingGoesOn) {
  LiveRun run;
  // A broken packet counter makes the analysis of lap 2 fail.
  run.feed(0, 3 * kPerLap + 30, [](std::size_t i, json::value& s) {
    if (i < kPerLap || i >= 2 * kPerLap) return;
    json::object& extras = s.as_object()["extras"].as_object();
    extras["packet_id"] = "broken";
    extras["tcs_active"] = true;
  });
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0], "Invalid packet counter");
  // Lap 2 is given up, lap 3 is filed; only lap 3 gets a call-out.
  EXPECT_EQ(run.lap_numbers(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(run.events_of("engineer.lap").size(), 1u);
  EXPECT_LE(run.state.samples.size(), 31u);
}

TEST(CoordinatorTimingStep, LapBufferStopsAtTheRecordingLimit) {
  LiveRun run;
  run.feed(0, 10);
  run.state.samples.resize(kLapSampleLimit, json::value(nullptr));
  run.feed(10, 12);
  EXPECT_EQ(run.state.samples.size(), kLapSampleLimit);
  EXPECT_EQ(test::compact(run.state.runtime.at("lap_telemetry_issues")), R"(["lap_sample_limit"])");
  EXPECT_EQ(run.state.runtime.at("lap_telemetry_complete"), json::value(false));
}

TEST(CoordinatorTimingStep, AnnouncedTrackReplacesOnlyASignatureMatch) {
  struct Case {
    const char* known;   // null: no track yet
    const char* source;
    const char* hint;
    const char* name_after;
    const char* source_after;
  } cases[] = {
      {nullptr, nullptr, "Monza", "Monza", "track_hint"},
      {"Suzuka Circuit", "signature_after_first_full_lap", "suzuka-circuit", "Suzuka Circuit",
       "signature_after_first_full_lap"},
      {"Suzuka Circuit", "signature_after_first_full_lap", "Monza", "Monza", "track_hint_override"},
      {"Suzuka Circuit", "track_hint", "Monza", "Suzuka Circuit", "track_hint"},
  };
  for (const Case& c : cases) {
    LiveRun run;
    json::object& rt = run.state.runtime.as_object();
    rt["inferred_track_name"] = c.known ? json::value(c.known) : json::value(nullptr);
    rt["inferred_track_source"] = c.source ? json::value(c.source) : json::value(nullptr);
    run.feed(0, 1, [&](std::size_t, json::value& s) {
      s.as_object()["extras"].as_object()["track_name"] = c.hint;
    });
    EXPECT_EQ(run.state.runtime.at("inferred_track_name"), json::value(c.name_after)) << c.hint;
    EXPECT_EQ(run.state.runtime.at("inferred_track_source"), json::value(c.source_after)) << c.hint;
  }
}

}  // namespace
}  // namespace quill::engine
