// "coordinator_process" end to end: a three-lap race on a real track from the grid to the flag,
// in process through the dispatcher and once more through the quillstep-op executable.
#include "engine/coordinator.hpp"

#include "coordinator_test_race.hpp"
#include "core/dispatch.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace quill::engine {
namespace {

using test::compact;
using test::J;
using test::run_op_tool;

constexpr const char* kTrack = "Tsukuba Circuit";

// Lap 2 is the fastest, lap 3 slower again. A fast car keeps the laps short.
const test::Race& race() {
  static const test::Race r = test::race_frames(kTrack, {80.0, 84.0, 82.0});
  return r;
}

// The request of the race's first `count` frames (all by default).
json::value race_request(std::size_t count = SIZE_MAX) {
  const json::array& frames = race().frames;
  json::object request;
  request["op"] = "coordinator_process";
  request["frames"] = json::array(frames.begin(), frames.begin() + std::min(count, frames.size()));
  return request;
}

const json::value& race_reply() {
  static const json::value reply = [] {
    auto r = core::core_dispatch_op(race_request());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::value();
  }();
  return reply;
}

// The request that goes on from `reply` with the given frames.
json::value follow_up(const json::value& reply, json::array frames) {
  json::object request;
  request["op"] = "coordinator_process";
  request["engine"] = reply.at("engine");
  request["rows"] = reply.at("rows");
  request["frames"] = std::move(frames);
  return request;
}

// The last frame of the race again 0.1 s later, and the one before it (its packet counter one
// lower) a second later.
json::array repeated_and_stale_frames() {
  const json::array& frames = race().frames;
  json::value again = frames.back();
  json::value stale = frames[frames.size() - 2];
  double now = frames.back().at("now").as_double();
  again.as_object()["now"] = now + 0.1;
  stale.as_object()["now"] = now + 1.0;
  return json::array{again, stale};
}

TEST(CoordinatorProcessRace, LapsFromTheGridWithTrackAndBestLap) {
  const json::value& reply = race_reply();
  ASSERT_TRUE(reply.is_object());
  const json::array& events = reply.at("events").as_array();
  const auto& starts = race().lap_starts;
  const std::int64_t lap2_ms = 1000 + static_cast<std::int64_t>(starts[1]);

  // The lap changes' events in the order they came: the lap view at full progress, the track
  // once, after lap 1, and the call-outs with the best lap.
  std::vector<std::string> seen;
  for (const json::value& e : events) {
    std::string type(e.at("type").as_string());
    const json::value& p = e.at("payload");
    if (type == "telemetry.lap" && p.at("progress_ratio") == json::value(1.0)) {
      seen.push_back("view");
    } else if (type == "telemetry.track_identified") {
      EXPECT_EQ(e.at("ts"), json::value(lap2_ms));
      EXPECT_EQ(p.at("track_name"), json::value(kTrack));
      EXPECT_EQ(p.at("source"), json::value("signature_after_stability_check"));
      EXPECT_FALSE(p.at("signature").is_null());
      seen.push_back("track");
    } else if (type == "engineer.lap") {
      EXPECT_EQ(p.at("session_id"), json::value("race-1"));
      std::int64_t lap = p.at("lap_number").as_int64();
      EXPECT_NEAR(p.at("seconds").as_double(), race().lap_times[lap - 1], 1e-9);
      seen.push_back("lap " + std::to_string(lap) + (p.at("best").as_bool() ? " best" : ""));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"view", "track", "lap 1", "view", "lap 2 best", "view",
                                            "lap 3"}));

  const json::value& row = reply.at("rows").at("race-1");
  EXPECT_EQ(row.at("track_name"), json::value(kTrack));
  const json::array& laps = row.at("laps").as_array();
  ASSERT_EQ(laps.size(), 3u);
  for (std::size_t k = 0; k < laps.size(); ++k) {
    EXPECT_EQ(laps[k].at("lap_number"), json::value(static_cast<std::int64_t>(k + 1)));
    EXPECT_NEAR(laps[k].at("lap_time_s").as_double(), race().lap_times[k], 1e-9);
    EXPECT_EQ(laps[k].at("telemetry_complete"), json::value(true)) << k;
  }
  EXPECT_EQ(compact(reply.at("dirty")), R"(["race-1"])");
  EXPECT_EQ(reply.at("changed"), json::value(true));
  EXPECT_EQ(reply.at("engine").at("state").at("race_state"), json::value("finished"));
}

TEST(CoordinatorProcessRace, RepeatedAndStaleFramesProduceNothing) {
  const json::value& reply = race_reply();
  ASSERT_TRUE(reply.is_object());
  auto next = coordinator_process_batch(follow_up(reply, repeated_and_stale_frames()));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(compact(next->at("events")), "[]");
  EXPECT_EQ(compact(next->at("dirty")), "[]");
  EXPECT_EQ(next->at("changed"), json::value(false));
  EXPECT_EQ(next->at("engine"), reply.at("engine"));
  EXPECT_EQ(next->at("rows"), reply.at("rows"));
}

TEST(CoordinatorProcessRace, ThroughTheOperationTool) {
  const json::value& reply = race_reply();
  ASSERT_TRUE(reply.is_object());
  // The start of the race, a batch with a frame whose sample is no object, and the repeated and
  // stale frames after the race.
  json::value start = race_request(300);
  auto in_process = core::core_dispatch_op(start);
  ASSERT_TRUE(in_process) << in_process.error();
  auto [answers, status] = run_op_tool({
      compact(start),
      R"({"op": "coordinator_process", "frames": [{"sample": 5}, {"sample": {}}]})",
      compact(follow_up(reply, repeated_and_stale_frames())),
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(answers.size(), 3u);
  // The executable answers exactly as the dispatcher does in process.
  EXPECT_TRUE(answers[0] == compact(*in_process)) << answers[0].substr(0, 300);
  EXPECT_EQ(answers[1], R"({"error":"Sample must be an object"})");
  auto after = json::parse(answers[2]);
  ASSERT_TRUE(after);
  EXPECT_EQ(compact(after->at("events")), "[]");
  EXPECT_EQ(after->at("changed"), json::value(false));
}

TEST(CoordinatorProcessReplay, StartReplayNamesPacesAndFilesTheRun) {
  json::array frames;
  // Laps of 10 s.
  for (std::size_t i = 0; i < 60 * 45; ++i)
    frames.push_back(test::stream_frame(test::replay_sample(i, 10.0), i));
  json::object request;
  request["start_replay"] = J(R"({"display_name": "  Test  "})");
  request["frames"] = std::move(frames);
  auto reply = coordinator_process_batch(json::value(std::move(request)));
  ASSERT_TRUE(reply) << reply.error();

  // First the start's replay event, trimmed name and no time stamp.
  const json::array& events = reply->at("events").as_array();
  ASSERT_GT(events.size(), 3u);
  EXPECT_EQ(events[0].at("type"), json::value("telemetry.replay"));
  EXPECT_EQ(events[0].as_object().size(), 2u);
  EXPECT_EQ(events[0].at("payload").at("display_name"), json::value("Test"));

  // Then sample/replay pairs of one frame, at least 0.05 s of engine time apart, except that a
  // completed lap always shows.
  ASSERT_EQ((events.size() - 1) % 2, 0u);
  std::int64_t last_frame = -1000;
  json::value last_saved = 0;
  for (std::size_t k = 1; k < events.size(); k += 2) {
    const json::value& sample = events[k];
    const json::value& status = events[k + 1];
    ASSERT_EQ(sample.at("type"), json::value("telemetry.sample")) << k;
    ASSERT_EQ(status.at("type"), json::value("telemetry.replay")) << k;
    ASSERT_EQ(sample.at("ts"), status.at("ts")) << k;
    std::int64_t frame = sample.at("ts").as_int64() - 1000;
    const json::value& saved = status.at("payload").at("saved_laps");
    if (saved == last_saved) {
      EXPECT_GE(static_cast<double>(frame) / 60 - static_cast<double>(last_frame) / 60, 0.05 - 1e-9)
          << "frame " << frame;
    }
    last_frame = frame;
    last_saved = saved;
  }

  const json::value& row = reply->at("rows").at("replay-test");
  EXPECT_EQ(row.at("recording_source"), json::value("replay"));
  EXPECT_EQ(row.at("display_name"), json::value("Test"));
  const json::array& laps = row.at("laps").as_array();
  ASSERT_GE(laps.size(), 3u);
  for (std::size_t k = 0; k < laps.size(); ++k)
    EXPECT_EQ(laps[k].at("lap_number"), json::value(static_cast<std::int64_t>(k + 1)));
  EXPECT_EQ(compact(reply->at("dirty")), R"(["replay-test"])");
  EXPECT_EQ(reply->at("changed"), json::value(true));
}

} // namespace
} // namespace quill::engine
