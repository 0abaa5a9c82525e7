/*
 * Exercises lap timing on JSON state: starting and stopping the lap clock, handling gaps, deciding
 * what a lap change means, and deriving progress and sector splits. For each sample,
 * timing_begin_sample updates the runtime and returns a decision; unless its action is "early",
 * timing_finish_sample then works out progress with that decision as context. The runtime's
 * last_sample is what the next sample is compared with, and the caller must store it between
 * steps. Most tests call the functions directly on a prepared runtime, while others go through the
 * dispatchers, where state travels inside the request and the reply.
 */
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace quill;

namespace {

json::value parse(const char* text) { return *json::parse(text); }

// The timestamp is fixed, so unless a test replaces it, elapsed time can come only from the packet
// counter, at 60 packets a second. The lap is a JSON value so that a test can pass 1.0 as well as
// 1. A packet_id already in the extras is overwritten.
json::value sample(json::value lap, std::int64_t packet, double x = 0, double z = 0,
                   double speed = 100, json::object extras = {}) {
  extras["packet_id"] = packet;
  json::object s;
  s["timestamp"] = "2024-05-01T10:00:00.000000Z";
  s["lap_number"] = std::move(lap);
  s["pos_x"] = x;
  s["pos_z"] = z;
  s["speed_kph"] = speed;
  s["extras"] = std::move(extras);
  return s;
}

// A runtime in the middle of a timed lap whose previous sample is `previous`.
json::value timed_runtime(const json::value& previous, double clock = 10.0) {
  json::object rt;
  rt["lap_start_monotonic"] = 100.0;
  rt["current_lap_time_s"] = clock;
  rt["last_sample"] = previous;
  rt["ignore_first_lap_completion"] = false;
  rt["lap_telemetry_complete"] = true;
  rt["lap_trajectory_continuous"] = true;
  rt["lap_integrated_length_m"] = 5000.0;
  rt["current_lap_start_position"] = json::array{0.0, 0.0};
  return rt;
}

// Gives NaN for a missing or non-numeric member. NaN equals nothing, so a check on such a member
// fails even when both sides are missing.
double num(const json::value& v, std::string_view key) {
  auto n = json::get_number(v, key);
  return n ? *n : NAN;
}

}  // namespace

TEST(TimingDispatch, ReplyShapeAndUnknownNames) {
  auto reply = timing::timing_dispatch(parse(R"({"op":"timing_reset"})"));
  ASSERT_TRUE(reply);
  // This refers into the reply, which must outlive it.
  const auto& state = *json::get(*reply, "state");
  EXPECT_EQ(json::write_compact(*json::get(*reply, "result")),
            R"({"value":null,"extras":{"lap_elapsed_s":0}})");
  EXPECT_TRUE(json::get(state, "lap_start_monotonic")->is_null());  // NaN now
  EXPECT_EQ(json::write_compact(*json::get(state, "best_sector_times")), "[null,null,null]");
  EXPECT_TRUE(json::get_bool(state, "lap_telemetry_complete").value());
  // Operation names must match exactly: a trailing space, a number and a missing name all get the
  // same error.
  for (const char* bad : {R"({"op":"timing_reset "})", R"({"op":1})", R"({})"})
    EXPECT_EQ(timing::timing_dispatch(parse(bad)).error(), "Unknown timing operation");

  // A reason that is not text is still recorded, as an empty one.
  auto incomplete = timing::timing_dispatch(parse(R"({"op":"timing_incomplete","reason":5})"));
  EXPECT_EQ(json::write_compact(*json::get(*json::get(*incomplete, "state"), "lap_telemetry_issues")),
            R"([""])");
}

TEST(TimingBegin, StartsAndUntimedSamples) {
  // Clean start: grid sample, then lap 1 eighteen packets (0.3 s) later.
  json::value grid = sample(0, 1000);
  json::value rt = parse(R"({"lap_start_monotonic":null,"ignore_first_lap_completion":true})");
  rt.as_object()["last_sample"] = grid;
  // Eighteen packets at 60 per second are 0.3 s, soon enough after the grid for the lap to count
  // from its start. That clears the flag which would make its completion be ignored.
  json::value s = sample(1, 1018);
  auto d = timing::timing_begin_sample(rt, s, 50.0);
  EXPECT_EQ(json::get_bool(rt, "ignore_first_lap_completion"), false);
  EXPECT_EQ(json::get_bool(d, "buffer_reset"), true);
  EXPECT_EQ(json::get_string(d, "action"), "early");
  EXPECT_EQ(num(rt, "lap_start_monotonic"), 50.0);

  struct MidLap {
    const char* name;
    json::value lap;
    std::int64_t packet;
  };
  // At 36 packets, 0.6 s, the start is too late to count as clean, and a lap number of 1.0 is not
  // taken for the integer 1. Both still reset the buffer, but the unfinished first lap is marked
  // to be ignored.
  for (const auto& c : {MidLap{"too slow", 1, 1036}, MidLap{"float lap", 1.0, 1018}}) {
    json::value rt2 = parse(R"({"lap_start_monotonic":null})");
    rt2.as_object()["last_sample"] = grid;
    json::value s2 = sample(c.lap, c.packet);
    auto d2 = timing::timing_begin_sample(rt2, s2, 50.0);
    EXPECT_EQ(json::get_bool(rt2, "ignore_first_lap_completion"), true) << c.name;
    EXPECT_EQ(json::get_bool(d2, "buffer_reset"), true) << c.name;
  }

  // Paused after running: untimed, progress carried over.
  json::value prev = sample(2, 500);
  json::value rt3 = timed_runtime(prev);
  // A ratio unlike any default shows that the progress is carried over and not computed again.
  rt3.as_object()["last_progress_ratio"] = 0.42;
  json::value paused = sample(2, 501, 0, 0, 0, json::object{{"paused", true}});
  auto d3 = timing::timing_begin_sample(rt3, paused, 60.0);
  EXPECT_EQ(json::get_string(d3, "action"), "early");
  EXPECT_EQ(num(d3, "progress"), 0.42);
  // The lap clock stands still while paused, although "now" has moved on.
  EXPECT_EQ(num(rt3, "current_lap_time_s"), 10.0);
}

TEST(TimingBegin, LapClockAcrossStepsAndGaps) {
  struct Case {
    const char* name;
    std::int64_t from, to;
    bool resumed;
    double advance;
    bool gap_recorded;
    bool fuel_missing;
  };
  // The clock advances by packets / 60. The counter wraps at 2^32, so 4294967290 to 5 is 6 + 5 =
  // 11 packets. A gap of exactly 2 s is recorded but keeps the fuel data; one packet more marks it
  // as missing. A repeated or falling counter and a resumed stream advance nothing, since no
  // duration can be trusted.
  const Case cases[] = {
      {"normal step", 100, 118, false, 0.3, false, false},
      {"two second gap", 100, 220, false, 2.0, true, false},
      {"just over two seconds", 100, 221, false, 121.0 / 60, true, true},
      {"counter wraps", 4294967290, 5, false, 11.0 / 60, false, false},
      {"same counter", 100, 100, false, 0.0, true, true},
      {"counter backwards", 100, 99, false, 0.0, true, true},
      {"stream resumed", 100, 700, true, 0.0, true, true},
  };
  for (const auto& c : cases) {
    json::value prev = sample(3, c.from);
    json::value rt = timed_runtime(prev);
    json::object extras;
    if (c.resumed) extras["stream_resumed"] = true;
    json::value s = sample(3, c.to, 0, 0, 100, extras);
    auto d = timing::timing_begin_sample(rt, s, 60.0);
    EXPECT_EQ(json::get_string(d, "action"), "append") << c.name;
    EXPECT_NEAR(num(rt, "current_lap_time_s"), 10.0 + c.advance, 1e-9) << c.name;
    // The begin step also writes the lap clock into the sample's own extras.
    EXPECT_EQ(num(*json::get(s, "extras"), "lap_elapsed_s"), num(rt, "current_lap_time_s"));
    const json::array* issues = json::get_array(rt, "lap_telemetry_issues");
    // The issue list may not exist when nothing was recorded, which counts as empty.
    EXPECT_EQ(issues != nullptr && !issues->empty(), c.gap_recorded) << c.name;
    EXPECT_EQ(json::get_bool(rt, "fuel_lap_has_missing_data").value_or(false), c.fuel_missing)
        << c.name;
    // The decision reports the same gap that the runtime records.
    EXPECT_EQ(json::get_bool(d, "boundary_gap"), c.gap_recorded) << c.name;
  }
  // A two-second gap logs its size.
  json::value prev = sample(3, 100);
  // A fresh runtime keeps this entry first in the interruption list.
  json::value rt = timed_runtime(prev);
  json::value s = sample(3, 220);
  timing::timing_begin_sample(rt, s, 60.0);
  const auto& entry = json::get_array(rt, "telemetry_interruptions")->at(0);
  EXPECT_EQ(json::write_compact(entry),
            R"({"reason":"packet_gap_or_counter_reset","lap_number":3,)"
            R"("at":"2024-05-01T10:00:00.000000Z","gap_s":2.0})");
}

TEST(TimingBegin, LapChangeResolution) {
  struct Case {
    const char* name;
    int from, to;
    double game_time;
    bool telemetry_complete;
    double distance;
    const char* action;
  };
  // A lap time from the game settles completion even with incomplete telemetry and a position far
  // from the start. Without one, the position decides: 150 from the start completes, 1200 does
  // not. A jump of two laps is discarded despite a game time, and a falling lap number starts
  // over.
  const Case cases[] = {
      {"game time, incomplete telemetry", 3, 4, 95.0, false, 5000, "complete"},
      {"near start without game time", 3, 4, 0, true, 150, "complete"},
      {"far from start", 3, 4, 0, true, 1200, "discard"},
      {"skipped a lap", 3, 5, 95.0, true, 0, "discard"},
      {"lap went down", 4, 3, 95.0, true, 0, "early"},
  };
  for (const auto& c : cases) {
    // The lap start in timed_runtime is the origin, so x alone is the distance from it.
    json::value prev = sample(c.from, 100, c.distance, 0);
    json::value rt = timed_runtime(prev);
    rt.as_object()["lap_telemetry_complete"] = c.telemetry_complete;
    rt.as_object()["best_lap_time_s"] = 90.0;
    json::object extras;
    // Zero in the table means that the game sent no lap time.
    if (c.game_time > 0) extras["last_lap_time_s"] = c.game_time;
    json::value s = sample(c.to, 101, c.distance, 0, 100, extras);
    auto d = timing::timing_begin_sample(rt, s, 60.0);
    EXPECT_EQ(json::get_string(d, "action"), c.action) << c.name;
    bool complete = std::string_view(c.action) == "complete";
    EXPECT_EQ(json::get_bool(d, "lap_changed"), complete) << c.name;
    if (std::string_view(c.name) == "lap went down") {
      // A lower lap number is treated as a new session: the old best is dropped and the lap under
      // way will not count.
      EXPECT_TRUE(json::get(rt, "best_lap_time_s")->is_null());
      EXPECT_EQ(json::get_bool(rt, "ignore_first_lap_completion"), true);
    }
    if (std::string_view(c.action) == "discard") {
      // Discarding a lap must not cost the best time already held.
      EXPECT_EQ(num(rt, "best_lap_time_s"), 90.0);
    }
  }
}

TEST(TimingFinish, ProgressAndSplits) {
  // Progress from the integrated distance.
  struct Case {
    json::value estimated;
    double integrated;
    json::value expected;
  };
  // 5000 of 4000 is capped at 1.0 and 1000 of 4000 gives 0.25. An estimated length of zero or null
  // gives no progress, so nothing is divided by it.
  const Case cases[] = {{4000.0, 5000, 1.0}, {4000.0, 1000, 0.25}, {0.0, 1000, nullptr},
                        {nullptr, 1000, nullptr}};
  for (const auto& c : cases) {
    json::object rt;
    rt["estimated_lap_length_m"] = c.estimated;
    rt["lap_integrated_length_m"] = c.integrated;
    rt["last_progress_ratio"] = 0.1;
    json::value runtime = rt;
    auto p = timing::timing_finish_sample(runtime, sample(1, 1), json::value(nullptr),
                                          json::value(nullptr));
    EXPECT_EQ(p ? json::num(*p) : json::value(nullptr), c.expected);
    if (!p) {
      // Without a result the last known ratio stays in place.
      EXPECT_EQ(num(runtime, "last_progress_ratio"), 0.1);
    }
  }

  // Thresholds of the estimated thirds: sector 1 ends two thirds into a half-second step.
  json::value runtime = parse(R"({"estimated_lap_length_m":1000,"lap_integrated_length_m":350,
    "lap_telemetry_complete":true,"lap_trajectory_continuous":true,"last_sector_ratio":0.30,
    "current_lap_time_s":10.5,"current_lap_sector_times":[null,null,null],
    "current_lap_sector_splits":[null,null,null],"current_sector_delta_to_best":[null,null,null]})");
  auto p = timing::timing_finish_sample(runtime, sample(1, 1),
                                        parse(R"({"previous_elapsed":10.0})"), json::value(nullptr));
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p, 0.35, 1e-12);
  // The step runs from 0.30 to 0.35 while the clock goes from 10.0 to 10.5. One third lies (0.3333
  // - 0.30) / 0.05 = 2/3 of the way, so the split is 10.333 and not the clock at the sample.
  EXPECT_NEAR(*json::as_number(json::get_array(runtime, "current_lap_sector_splits")->at(0)),
              10.0 + 0.5 * (1.0 / 3 - 0.30) / 0.05, 1e-9);
  EXPECT_NEAR(num(runtime, "last_sector_ratio"), 0.35, 1e-12);

  // Below one second of lap clock the ratio advances without a split.
  runtime.as_object()["current_lap_time_s"] = 0.8;
  // From 0.6 to 0.7 the step passes two thirds, which would normally write the second split.
  runtime.as_object()["last_sector_ratio"] = 0.6;
  runtime.as_object()["lap_integrated_length_m"] = 700;
  timing::timing_finish_sample(runtime, sample(1, 1), parse(R"({"previous_elapsed":0.7})"),
                               json::value(nullptr));
  EXPECT_TRUE(json::get_array(runtime, "current_lap_sector_splits")->at(1).is_null());
  EXPECT_NEAR(num(runtime, "last_sector_ratio"), 0.7, 1e-12);
}

TEST(TimingBestSectors, MatchBasisAndPerSectorImprovement) {
  // The runtime is taken by value, so each run works on its own copy and "held" can be used twice
  // unchanged.
  auto run = [](json::value rt, const char* sectors, double time, const char* basis) {
    timing::timing_update_best_sectors(rt, parse(sectors), time,
                                       basis ? std::optional<std::string>(basis) : std::nullopt);
    return rt;
  };
  json::value empty = json::object();
  // The sectors add up to 100.0. A lap time 6 ms away is refused as not matching them, while 4 ms
  // away is accepted.
  const json::value slower = run(empty, "[30.1,40.2,29.7]", 100.006, "b");
  EXPECT_FALSE(json::get(slower, "best_sector_times"));
  const json::value within = run(empty, "[30.1,40.2,29.7]", 100.004, "b");
  ASSERT_TRUE(json::get(within, "best_sector_times"));
  EXPECT_EQ(json::write_compact(*json::get(within, "best_sector_times")), "[30.1,40.2,29.7]");
  json::value held = parse(R"({"best_sector_times":[30.0,null,29.0],"best_sector_basis":"b"})");
  // On the same basis each sector keeps its own best: 30.0 stays over 30.5, the null is filled
  // with 40.0, and 28.5 beats 29.0. The three may therefore come from different laps.
  const json::value merged = run(held, "[30.5,40.0,28.5]", 99.0, "b");
  ASSERT_TRUE(json::get(merged, "best_sector_times"));
  EXPECT_EQ(json::write_compact(*json::get(merged, "best_sector_times")), "[30.0,40.0,28.5]");
  // Sectors measured on another basis cannot be compared, so all three are replaced, even the
  // first, which gets slower.
  auto other = run(held, "[30.5,40.0,28.5]", 99.0, "c");
  EXPECT_EQ(json::write_compact(*json::get(other, "best_sector_times")), "[30.5,40.0,28.5]");
  EXPECT_EQ(json::get_string(other, "best_sector_basis"), "c");

  // The basis is compared as text, so its spacing and digits matter; a change here would make
  // stored bests look foreign.
  EXPECT_EQ(timing::timing_sector_basis(json::object()),
            R"([null, "estimated_thirds", [0.3333333333333333, 0.6666666666666666], "lap_distance"])");
  // An empty signature object is enough to change the basis.
  auto with_sig = parse(R"({"active_track_signature_ref":{}})");
  EXPECT_NE(timing::timing_sector_basis(with_sig).find("\"signature\""), std::string::npos);
}

TEST(TimingMarkIncomplete, OncePerLapAndBoundedHistory) {
  json::value rt = json::object();
  json::value s = sample(2, 1);
  // The second call with the same reason adds nothing to either list.
  for (int i = 0; i < 2; ++i)
    timing::timing_mark_incomplete(rt, "packet_gap_or_counter_reset", s, 1.0);
  EXPECT_EQ(json::get_array(rt, "lap_telemetry_issues")->size(), 1u);
  EXPECT_EQ(json::get_array(rt, "telemetry_interruptions")->size(), 1u);
  for (int i = 0; i < 25; ++i) {
    // Emptying the issue list stands in for a new lap, so every call is recorded again.
    rt.as_object()["lap_telemetry_issues"] = json::array();
    timing::timing_mark_incomplete(rt, std::to_string(i), s, i);
  }
  const auto& history = *json::get_array(rt, "telemetry_interruptions");
  // Twenty-six entries went in, one from the first loop and 25 from this one. The oldest six are
  // dropped, leaving reasons 5 to 24.
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(json::get_string(history.back(), "reason"), "24");
  EXPECT_EQ(json::get_string(history.front(), "reason"), "5");
}

TEST(TimingFinish, ProgressAlongTheSignaturePath) {
  const char* ref = R"({"points":[[0,0],[100,0],[200,0],[300,0],[400,0],[500,0],[600,0],[700,0],
    [800,0],[900,0],[1000,0]],"cumulative":[0,100,200,300,400,500,600,700,800,900,1000],
    "total":1000})";
  struct Case {
    json::value origin;
    bool with_first;
    double expected;
    json::value origin_after;
  };
  // The sample at x = 100 lies 0.1 along the path, and progress is measured from the origin with
  // wrap-around: 0.1 - 0.8 = -0.7 becomes 0.3. With no origin, the lap's first sample at x = 50
  // sets it to 0.05, leaving 0.05. With neither, the raw 0.1 is used and the origin stays null.
  const Case cases[] = {
      {0.8, false, 0.3, 0.8},
      {0.1, false, 0.0, 0.1},
      {nullptr, false, 0.1, nullptr},
      {nullptr, true, 0.05, 0.05},
  };
  for (const auto& c : cases) {
    json::value rt = json::object();
    rt.as_object()["active_track_signature_ref"] = parse(ref);
    rt.as_object()["signature_lap_origin"] = c.origin;
    json::value first = c.with_first ? sample(1, 1, 50.0) : json::value(nullptr);
    auto p = timing::timing_finish_sample(rt, sample(1, 2, 100.0), json::value(nullptr), first);
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p, c.expected, 1e-12);
    const json::value& o = *json::get(rt, "signature_lap_origin");
    if (c.origin_after.is_null())
      EXPECT_TRUE(o.is_null());
    else
      EXPECT_NEAR(*json::as_number(o), *json::as_number(c.origin_after), 1e-12);
  }
}

// Drives samples through the operations as a caller holding its own state would.
TEST(TimingOperations, ScriptedLapsFromGridAndFromMidLap) {
  auto drive = [](int first_lap, bool from_grid) {
    json::value state = parse(R"({"lap_start_monotonic":null,"ignore_first_lap_completion":true})");
    std::vector<std::string> actions;
    std::int64_t packet = 1000;
    double now = 10.0;
    auto step = [&](json::value s) {
      json::object req{{"op", "timing_begin"}, {"state", state}, {"sample", s}, {"now", now}};
      auto reply = core::core_dispatch_op(req);
      EXPECT_TRUE(reply);
      // The request holds copies, so the changed state has to be taken back from the reply;
      // otherwise the next step would start from old values.
      state = *json::get(*reply, "state");
      json::value decision = *json::get(*json::get(*reply, "result"), "value");
      // The begin step adds to the sample's extras, and they must be copied back so that the
      // finish step and last_sample see them.
      s.as_object()["extras"] = *json::get(*json::get(*reply, "result"), "extras");
      actions.emplace_back(*json::get_string(decision, "action"));
      if (actions.back() != "early") {
        // The decision from the begin step is handed on as context, which is where finish finds
        // the clock of the previous sample.
        json::object fin{{"op", "timing_finish"}, {"state", state}, {"sample", s},
                         {"context", decision}};
        state = json::copy_member(*core::core_dispatch_op(fin), "state");
      }
      // The operations are given the previous sample through the state, so the caller stores it
      // after each step, early ones included.
      state.as_object()["last_sample"] = s;
      packet += 6;  // 0.1 s at 60 packets per second
      now += 0.1;
    };
    if (from_grid) step(sample(0, packet));
    for (int lap = first_lap; lap <= first_lap + 1; ++lap)
      for (int i = 0; i < 50; ++i) {
        json::object extras;
        // Fifty steps of 0.1 s make a lap of 5.0 s; the game reports it on the first sample of the
        // following lap.
        if (i == 0 && lap > first_lap) extras["last_lap_time_s"] = 5.0;
        step(sample(lap, packet, 0, 0, 0, extras));
      }
    json::object last_extras{{"last_lap_time_s", 5.0}};
    step(sample(first_lap + 2, packet, 0, 0, 0, last_extras));
    return actions;
  };
  auto from_grid = drive(1, true);
  // Index 0 is the grid sample, 1 to 50 are lap 1, and 51 is the first sample of lap 2, where lap
  // 1 completes.
  EXPECT_EQ(from_grid[1], "early");  // the clean start resets the lap
  EXPECT_EQ(from_grid[2], "append");
  EXPECT_EQ(from_grid[51], "complete");
  EXPECT_EQ(from_grid.back(), "complete");
  auto mid_lap = drive(3, false);
  // Joined in the middle, lap 3 is discarded at index 50 even though a game time is present,
  // because its start was not seen. Lap 4 was seen whole and completes.
  EXPECT_EQ(mid_lap[50], "discard");
  EXPECT_EQ(mid_lap.back(), "complete");
}

TEST(TimingBegin, AccelerationWindowAndPreviousSample) {
  // The sample is a second after the previous one, so its g readings are taken.
  json::value prev = sample(3, 100);
  // The lateral reading is negative to show that its peak is taken by magnitude, 0.5.
  json::object extras;
  extras["lateral_g"] = -0.5;
  extras["longitudinal_g"] = 0.25;
  json::value s = sample(3, 160, 0, 0, 100, extras);
  s.as_object()["timestamp"] = "2024-05-01T10:00:01.000000Z";

  struct Case {
    const char* name;
    const char* window;  // the stored window, or nullptr for none
    const char* kept;    // the window afterwards ("now" is 60)
    double lat, brake, accel;
  };
  // With "now" at 60, 57.5 stays and 56.5 goes, and stale entries are removed wherever they sit,
  // not just at the front. Braking is the largest negative longitudinal value with its sign
  // turned, acceleration the largest positive, both at least 0. An entry with a time but no
  // readings, or with a null, is kept and adds nothing to the missing peaks.
  const Case cases[] = {
      {"stale entries lead", "[[50.0,9.0,-9.0],[56.5,1.5,-2.0],[58.0,0.1,0.5]]",
       "[[58.0,0.1,0.5],[60.0,-0.5,0.25]]", 0.5, 0.0, 0.5},
      {"a stale entry inside", "[[57.5,0.2,-3.0],[10.0,9.0,9.0],[59.0,-1.0,null]]",
       "[[57.5,0.2,-3.0],[59.0,-1.0,null],[60.0,-0.5,0.25]]", 1.0, 3.0, 0.25},
      {"entries that are no list or have no time", R"([5,[],[58.0],"x",[59.5,2.0,1.0]])",
       "[[58.0],[59.5,2.0,1.0],[60.0,-0.5,0.25]]", 2.0, 0.0, 1.0},
      {"empty window", "[]", "[[60.0,-0.5,0.25]]", 0.5, 0.0, 0.25},
  };
  for (const auto& c : cases) {
    json::value rt = timed_runtime(prev);
    rt.as_object()["g_window"] = parse(c.window);
    timing::timing_begin_sample(rt, s, 60.0);
    EXPECT_EQ(json::write_compact(*json::get(rt, "g_window")), c.kept) << c.name;
    EXPECT_EQ(num(rt, "peak_lat_3s"), c.lat) << c.name;
    EXPECT_EQ(num(rt, "peak_brake_3s"), c.brake) << c.name;
    EXPECT_EQ(num(rt, "peak_accel_3s"), c.accel) << c.name;
  }

  // Without a window one is made and stored after the peaks; the previous sample stays where it
  // was, unchanged, while the step writes new members around it.
  json::value rt = timed_runtime(prev);
  // This is a copy, so a later change to the stored sample would show up in the comparison.
  json::value before = rt.as_object()["last_sample"];
  timing::timing_begin_sample(rt, s, 60.0);
  EXPECT_EQ(*json::get(rt, "last_sample"), before);
  std::vector<std::string> keys;
  for (const auto& m : rt.as_object()) keys.emplace_back(m.key());
  ASSERT_GE(keys.size(), 6u);
  // timed_runtime puts last_sample third; members added later must not move it.
  EXPECT_EQ(keys[2], "last_sample");
  auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key); };
  // Both are positions in the same key list, so the smaller one was inserted earlier.
  EXPECT_LT(at("peak_accel_3s"), at("g_window"));
  EXPECT_EQ(json::write_compact(*json::get(rt, "g_window")), "[[60.0,-0.5,0.25]]");
}

TEST(TimingSupport, AssignReusingGivesExactlyTheSource) {
  // The previous sample is overwritten in place by the next one; whatever the two look like,
  // the result must read exactly as the new sample, key order and number kinds included.
  const char* cases[][2] = {
      {R"({"a":1,"b":"long text beyond the short form","c":{"x":[1,2,3]}})",
       R"({"a":2.0,"b":"short","c":{"x":[4,5,6]}})"},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2,"c":3})"},
      {R"({"a":[1,2],"b":{"k":true}})", R"({"a":[1,2,3],"b":{"k":null}})"},
      {R"({"a":"text","b":[1]})", R"({"a":5,"b":"text"})"},
      {R"([1,{"a":1}])", R"({"a":[1]})"},
      {"null", R"({"a":-0.0,"b":18446744073709551615,"c":-1})"},
  };
  for (const auto& c : cases) {
    json::value target = parse(c[0]);
    const json::value source = parse(c[1]);
    json::assign_reusing(target, source);
    // The text shows key order, number kinds and the sign of -0.0, which a comparison of values
    // may let pass.
    EXPECT_EQ(json::write_compact(target), json::write_compact(source)) << c[0];
    EXPECT_EQ(target, source) << c[0];
  }
}
