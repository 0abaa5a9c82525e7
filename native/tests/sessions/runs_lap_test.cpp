/*
 * Turns recorded samples into trace points, a driving summary and a full lap row, and checks each
 * stage against small hand-made samples whose results can be worked out on paper. The helpers
 * build those samples. The later tests run the whole analysis, either through the dispatcher by
 * its op name or by a direct call, and read the reply's "lap" and "breaks". A generated lap of
 * 7200 samples covers the full row, while laps of two to four samples isolate breaks, pit stops
 * and errors. No state is shared between the tests.
 */
#include "../engine/recording_lap_fixture.hpp"
#include "core/dispatch.hpp"
#include "sessions/runs.hpp"

#include "sessions_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quill;
using quill::test::J;

namespace {

std::vector<json::value> samples_of(const char* text) {
  const json::value v = J(text);
  return std::vector<json::value>(v.as_array().begin(), v.as_array().end());
}

// n bare samples, 1/60 s apart, with the given member filled by `value(i)`.
template <class F> std::vector<json::value> bare_samples(std::size_t n, F&& fill) {
  // The timestamp step multiplies before it divides, so rounding never builds up: samples 1 and 2
  // fall at 16666 and 33333 µs, and sample 60 at exactly 1000000. Dividing first would lose a
  // little more with each sample.
  std::vector<json::value> out;
  for (std::size_t i = 0; i < n; ++i) {
    json::object s;
    s["timestamp"] = test::lap_timestamp(static_cast<std::int64_t>(i) * 1000000 / 60);
    // Extras must exist before `fill` runs, because callers such as point_indexes write into it
    // through as_object(), which fails on a missing object.
    s["extras"] = json::object();
    fill(s, i);
    out.emplace_back(std::move(s));
  }
  return out;
}

// Shows which samples survive thinning. Each sample carries its own index as lap_elapsed_s, which
// the trace reports as time_s, so the times read back are the indexes kept. This works only while
// lap_elapsed_s takes precedence over the timestamps.
std::vector<std::size_t> point_indexes(std::size_t n, const std::vector<std::size_t>& breaks) {
  auto samples = bare_samples(n, [](json::object& s, std::size_t i) {
    s["extras"].as_object()["lap_elapsed_s"] = static_cast<double>(i);
  });
  // One empty channel object for each sample, so the two lists stay parallel.
  const std::vector<json::value> channels(n, json::object());
  const json::array points = sessions::lap_trace_points(samples, breaks, channels);
  std::vector<std::size_t> out;
  for (const auto& p : points)
    out.push_back(static_cast<std::size_t>(p.at("time_s").as_double()));
  return out;
}

} // namespace

TEST(LapTrace, ThinsToRegularPointsAndKeepsBothSidesOfBreaks) {
  EXPECT_EQ(point_indexes(2, {}), (std::vector<std::size_t>{0, 1}));
  // 600 samples are the most that pass unthinned; one more doubles the step to 2, which keeps 0,
  // 2, ... 600, or 301 points.
  EXPECT_EQ(point_indexes(600, {}).size(), 600u);
  const auto p601 = point_indexes(601, {});
  EXPECT_EQ(p601.size(), 301u);
  EXPECT_EQ(p601[1], 2u);
  EXPECT_EQ(p601.back(), 600u);
  EXPECT_EQ(point_indexes(1199, {}).size(), 600u);
  // The count fits a step of 13: indexes 0 to 7189 give 554 points, and the last sample, 7199, is
  // added although it is off the step, so the trace reaches the end of the lap.
  EXPECT_EQ(point_indexes(7200, {}).size(), 555u);
  // 2,996 samples give the step 5; breaks at 12 and 13 add 11, 12 and 13.
  const auto broken = point_indexes(2996, {12, 13});
  // A break at index b keeps both b-1 and b, so 12 and 13 together add 11, 12 and 13 with no
  // duplicate for the shared 12. The regular points go on at 15, their grid not shifted by the
  // extra ones.
  EXPECT_EQ(std::vector<std::size_t>(broken.begin(), broken.begin() + 7),
            (std::vector<std::size_t>{0, 5, 10, 11, 12, 13, 15}));
}

// Each sample here exercises one source or fallback for time_s and gear, so the order of the
// samples matches the order of the expected lists below.
TEST(LapTrace, PointMembersAndTimes) {
  auto samples = samples_of(R"([
    {"timestamp":"2026-12-15T10:00:00Z","pos_x":1,"pos_z":2.5,"speed_kph":-3,"throttle":50,
     "gear":3,"rpm":7000,"extras":{}},
    {"timestamp":"2026-12-15T10:00:01.5Z","gear":true,"extras":{}},
    {"timestamp":"2026-12-15T10:00:02Z","gear":"4","extras":{"lap_elapsed_s":12.5}},
    {"timestamp":"2026-12-15T10:00:03Z","extras":{"lap_elapsed_s":null}},
    {"timestamp":"2026-12-15T09:00:03Z"},
    {"extras":{"lap_elapsed_s":"1e999"}}])");
  const std::vector<json::value> channels{
      J(R"({"speed":9,"lateral_g":0.5})"), J("{}"), J("{}"), J("{}"), J("{}"), J("{}")};
  const json::array points = sessions::lap_trace_points(samples, {}, channels);
  ASSERT_EQ(points.size(), 6u);
  // Speed comes from the channel object (9), not from the sample's speed_kph (-3). A missing brake
  // is written as null rather than left out, and gear becomes a double while rpm keeps its integer
  // form.
  EXPECT_EQ(json::write_compact(points[0]),
            R"({"x":1,"z":2.5,"speed":9,"throttle":50,"brake":null,"time_s":0.0,"gear":3.0,)"
            R"("rpm":7000,"lateral_g":0.5})");
  std::vector<std::string> times, gears;
  for (const auto& p : points) {
    times.push_back(json::write_compact(p.at("time_s")));
    gears.push_back(json::write_compact(p.at("gear")));
  }
  // Without lap_elapsed_s the time counts from the first sample's timestamp, giving 0.0 and 1.5. A
  // given 12.5 wins over the timestamp's 2 s. A null one yields 0.0, not 3.0, a timestamp before
  // the first is held at 0.0, and a value too large for a double ends as null.
  EXPECT_EQ(times, (std::vector<std::string>{"0.0", "1.5", "12.5", "0.0", "0.0", "null"}));
  // A boolean gear counts as a number, so true gives 1.0, but the string "4" is not parsed and
  // gives null like a missing gear.
  EXPECT_EQ(gears, (std::vector<std::string>{"3.0", "1.0", "null", "null", "null", "null"}));
}

// The arrays are read by sample index, so gears, brakes and expected counts must be changed
// together.
TEST(DrivingSummary, CountsShiftsZonesAndPedals) {
  const int gears[] = {0, 1, 2, 2, 3, 2, 0, -1};
  const int brakes[] = {0, 20, 30, 5, 10, 10, 9, 100};
  auto samples = bare_samples(8, [&](json::object& s, std::size_t i) {
    s["gear"] = gears[i];
    s["brake"] = brakes[i];
    s["throttle"] = i < 2 ? 0.0 : 100.0;
    // Only sample 3 has a numeric speed. The string "300" elsewhere would win if strings were
    // parsed, so a maximum of 250.5 shows that they are ignored.
    s["speed_kph"] = i == 3 ? json::value(250.5) : json::value("300");
  });
  const auto summary = sessions::lap_driving_summary(samples);
  // Only changes between forward gears count: 1 to 2 and 2 to 3 up, 3 to 2 down. The steps 0 to 1,
  // 2 to 0 and 0 to -1 touch neutral or reverse and are skipped.
  EXPECT_EQ(summary.gear_shifts, 3);
  EXPECT_EQ(summary.upshifts, 2);
  EXPECT_EQ(summary.downshifts, 1);
  // A zone opens when the brake rises to 10 or more from below it: at samples 1, 4 and 7. The 5 at
  // sample 3 and the 9 at sample 6 end the zones before them.
  EXPECT_EQ(summary.brake_zones, 3);
  EXPECT_EQ(summary.vmax_kph, 250.5);
  EXPECT_EQ(summary.events_summary, "2F \u00B7 1B \u00B7 3BZ");
  EXPECT_EQ(summary.avg_brake, 184.0 / 8);
  EXPECT_EQ(summary.avg_throttle, 75.0);
  EXPECT_EQ(summary.coast_pct, 12.5); // only sample 0: throttle 0, brake 0
  EXPECT_EQ(summary.full_throttle_pct, 75.0);
  // Five of the eight samples brake at 10 or more (20, 30, 10, 10, 100), so exactly 10 counts as
  // on.
  EXPECT_EQ(summary.brake_on_pct, 62.5);

  // Missing pedals count as fully pressed; a first sample braking opens a zone.
  auto bare = bare_samples(2, [](json::object& s, std::size_t i) {
    if (i == 0) s["brake"] = 50;
  });
  const auto missing = sessions::lap_driving_summary(bare);
  EXPECT_EQ(missing.full_throttle_pct, 100.0);
  EXPECT_EQ(missing.coast_pct, 0.0);
  EXPECT_EQ(missing.brake_zones, 1);
  EXPECT_EQ(missing.vmax_kph, 0.0);
  EXPECT_EQ(missing.events_summary, "0F \u00B7 0B \u00B7 1BZ");
}

// Goes through the dispatcher, so it also covers how request members are read and passed on to the
// row.
TEST(CompletedLap, BuildsTheLapRowOfAGeneratedLap) {
  const json::array lap = test::generated_lap(7200);
  json::object request;
  request["op"] = "run_completed_lap";
  request["samples"] = lap;
  request["lap_number"] = "7";
  request["lap_time_s"] = 120.0;
  request["telemetry_complete"] = true;
  request["sectors"] = J("[40.0, 41.5]");
  request["sector_source"] = "estimated_thirds";
  request["sector_basis"] = "thirds";
  request["missing_packets"] = 0;
  auto reply = core::core_dispatch_op(request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const json::object& row = reply->at("lap").as_object();
  EXPECT_EQ(json::write_compact(reply->at("breaks")), "[]");

  std::vector<std::string> keys;
  for (const auto& m : row)
    keys.emplace_back(m.key());
  // The comparison is ordered: moving a member in the row fails here even when its value is
  // unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"fuel_used_l",
                                            "fuel_start_l",
                                            "fuel_end_l",
                                            "has_refuel",
                                            "lateral_g_max",
                                            "tcs_active_s",
                                            "wheel_lock_s",
                                            "wheel_spin_s",
                                            "channels",
                                            "metric_sources",
                                            "is_partial",
                                            "telemetry_complete",
                                            "trajectory_continuous",
                                            "has_pit_stop",
                                            "full_sample_count",
                                            "full_telemetry",
                                            "sector_source",
                                            "sector_basis",
                                            "missing_packets",
                                            "lap_number",
                                            "lap_time_s",
                                            "vmax_kph",
                                            "avg_throttle",
                                            "avg_brake",
                                            "coast_pct",
                                            "full_throttle_pct",
                                            "brake_on_pct",
                                            "gear_shifts",
                                            "upshifts",
                                            "downshifts",
                                            "brake_zones",
                                            "sample_count",
                                            "events_summary",
                                            "trace_points",
                                            "sectors"}));
  EXPECT_EQ(row.at("sample_count").to_number<std::uint64_t>(), 7200u);
  EXPECT_EQ(row.at("full_sample_count").to_number<std::uint64_t>(), 7200u);
  // The same 555 as for 7200 samples in the thinning test: only the trace is thinned, while
  // full_telemetry keeps a row for every sample.
  EXPECT_EQ(row.at("trace_points").as_array().size(), 555u);
  EXPECT_EQ(row.at("full_telemetry").at("rows").as_array().size(), 7200u);
  // The request gave the lap number as the string "7"; the row holds it as a number.
  EXPECT_EQ(row.at("lap_number"), json::value(7));
  // Two sectors were given, and the list is filled up to three with 0.0.
  EXPECT_EQ(json::write_compact(row.at("sectors")), "[40.0,41.5,0.0]");
  EXPECT_EQ(row.at("trajectory_continuous"), json::value(true));
  EXPECT_EQ(row.at("has_pit_stop"), json::value(false));
  EXPECT_EQ(row.at("vmax_kph"), json::value(151.2));
  EXPECT_EQ(row.at("events_summary"), json::value("0F \u00B7 0B \u00B7 0BZ"));
  EXPECT_TRUE(row.at("fuel_used_l").is_double());
  EXPECT_EQ(row.at("missing_packets"), json::value(0));
}

TEST(CompletedLap, MarksBreaksOnItsOwnCopy) {
  // Sample 2 carries its own break flag and sample 3 has no extras and jumps 1 s.
  const json::value samples = J(R"([
    {"timestamp":"2026-12-15T10:00:00.000000Z","pos_x":0,"pos_z":0,"extras":{}},
    {"timestamp":"2026-12-15T10:00:00.016666Z","pos_x":0,"pos_z":0,"extras":{}},
    {"timestamp":"2026-12-15T10:00:00.033333Z","pos_x":0,"pos_z":0,"extras":{"trace_break":true}},
    {"timestamp":"2026-12-15T10:00:01.033333Z","pos_x":0,"pos_z":0}])");
  const std::vector<json::value> copy(samples.as_array().begin(), samples.as_array().end());
  auto reply = sessions::runs_analyze_completed_lap(copy, J(R"({"lap_number":4})"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Sample 2 is a break through its flag alone, as it follows sample 1 by only 16667 µs; sample 3
  // is one through its 1 s gap.
  EXPECT_EQ(json::write_compact(reply->at("breaks")), "[2,3]");
  const json::object& row = reply->at("lap").as_object();
  EXPECT_EQ(row.at("trajectory_continuous"), json::value(false));
  EXPECT_EQ(row.at("trace_points").as_array().size(), 4u);
  // Members the request or samples cannot supply are present as null, but missing_packets is left
  // out altogether unless the request has it.
  EXPECT_EQ(row.at("telemetry_complete"), json::value(nullptr));
  EXPECT_EQ(row.at("fuel_used_l"), json::value(nullptr));
  EXPECT_EQ(row.at("has_refuel"), json::value(nullptr));
  EXPECT_FALSE(row.contains("missing_packets"));
  EXPECT_EQ(json::write_compact(row.at("sectors")), "[0.0,0.0,0.0]");
  // The caller's samples are untouched.
  EXPECT_EQ(copy[3].as_object().contains("extras"), false);

  // Samples given up to the analysis are marked in place and give the very same reply.
  std::vector<json::value> given(copy);
  auto moved = sessions::runs_analyze_completed_lap(std::move(given), J(R"({"lap_number":4})"));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(json::write_compact(json::value(*moved)), json::write_compact(json::value(*reply)));
}

// Each case pairs a pit_stops value with a lap number. An entry to end range includes both ends,
// so 3 to 5 matches 3 and 5 but not 6. An entry lap of 0 falls back to lap_number, an empty stop
// counts as lap 0, and an object in place of the list matches nothing.
TEST(CompletedLap, PitStopRuleAndErrors) {
  struct Case {
    const char* pit_stops;
    int lap;
    bool expected;
  };
  const Case cases[] = {
      {R"([{"lap_number":4}])", 4, true},
      {R"([{"lap_number":4}])", 5, false},
      {R"([{"entry_lap_number":3,"end_lap_number":5}])", 3, true},
      {R"([{"entry_lap_number":3,"end_lap_number":5}])", 5, true},
      {R"([{"entry_lap_number":3,"end_lap_number":5}])", 6, false},
      {R"([{"entry_lap_number":0,"lap_number":4}])", 3, false},
      {R"([{"entry_lap_number":0,"lap_number":4}])", 4, true},
      {R"([{}])", 0, true},
      {R"({"lap_number":4})", 4, false},
  };
  const auto two = samples_of(R"([{"timestamp":"2026-12-15T10:00:00Z","extras":{}},
                                  {"timestamp":"2026-12-15T10:00:00.01Z","extras":{}}])");
  for (const auto& c : cases) {
    auto reply = sessions::runs_analyze_completed_lap(
        two, J(std::string(R"({"lap_number":)") + std::to_string(c.lap) + R"(,"pit_stops":)" +
               c.pit_stops + "}"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->at("lap").at("has_pit_stop"), json::value(c.expected))
        << c.pit_stops << " lap " << c.lap;
  }
  auto in_pit = samples_of(R"([{"timestamp":"2026-12-15T10:00:00Z","extras":{"pit_active":1}},
                               {"timestamp":"2026-12-15T10:00:00.01Z","extras":{}}])");
  // The list of stops is empty, so the result can come only from pit_active, and one sample out of
  // two is enough.
  auto pit = sessions::runs_analyze_completed_lap(in_pit, J(R"({"lap_number":9,"pit_stops":[]})"));
  ASSERT_TRUE(pit.has_value());
  EXPECT_EQ(pit->at("lap").at("has_pit_stop"), json::value(true));

  auto one = core::core_dispatch_op(J(R"({"op":"run_completed_lap","samples":[{}]})"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "At least two samples required");
  // Samples that are not an array get the same error as too few, so callers have one message to
  // handle.
  auto none = core::core_dispatch_op(J(R"({"op":"run_completed_lap","samples":"x"})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "At least two samples required");
}

TEST(CompletedLap, RunWithoutLapsCopiesEveryOtherMember) {
  const json::value run = J(R"({"a":1,"laps":[1],"b":{"c":2}})");
  // The remaining members keep their order, and nested values come through whole.
  EXPECT_EQ(json::write_compact(sessions::run_without_laps(run)), R"({"a":1,"b":{"c":2}})");
  EXPECT_EQ(json::write_compact(sessions::run_without_laps(J(R"({"a":1})"))), R"({"a":1})");
}
