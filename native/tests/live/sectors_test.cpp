/*
 * Checks how lap sectors are recorded as they end and how they are worked out again from a lap's
 * samples. Completion tests start from a runtime state, feed it sector ends and compare the split,
 * time and delta lists. Recompute tests drive synthetic laps round a circle, where constant speed
 * makes the right answer known: a 90 s lap cut at one and two thirds gives 30 s per sector. Some
 * cases also go through the dispatch operation, whose JSON request carries the same inputs.
 * Refused input shows up as an unchanged state or a null result.
 */
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "engine/coordinator.hpp"
#include "live/sectors.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

using namespace quill;
using live::test::parse;

namespace {

// Picks out the three per-lap lists in a fixed order, so one string comparison covers them and the
// rest of the state cannot disturb it.
std::string sector_lists(const json::value& s) {
  json::object o;
  for (const char* k :
       {"current_lap_sector_splits", "current_lap_sector_times", "current_sector_delta_to_best"})
    o[k] = s.at(k);
  return json::write_compact(o);
}

// `count` samples evenly spaced around a circle of radius 100 m, over `time` seconds of lap
// clock; the angle starts at `start` (a fraction of the lap).
json::array circle_samples(int count, double time, double start = 0.0) {
  // Dividing by `count - 1` puts the last sample back on the first position with the clock at
  // exactly `time`; `count` must therefore be at least 2. With 61 samples over 90 s the step is
  // 1.5 s, and the thirds fall on samples 20 and 40.
  json::array samples;
  for (int i = 0; i < count; ++i) {
    double f = static_cast<double>(i) / (count - 1);
    double angle = 2.0 * std::numbers::pi * (start + f);
    samples.push_back(json::object{{"pos_x", 100.0 * std::cos(angle)},
                                   {"pos_z", 100.0 * std::sin(angle)},
                                   {"extras", json::object{{"lap_elapsed_s", f * time}}}});
  }
  return samples;
}

// A track signature of the same circle, 360 points, progress counted from angle 0.
json::value circle_signature() {
  // `cumulative` holds the distance from the first point along straight chords, so it starts at 0
  // and ends at `total`, about 628.3 m. Dividing by 359 makes the last point close the circle.
  json::array points, cumulative;
  double total = 0.0;
  for (int i = 0; i < 360; ++i) {
    double angle = 2.0 * std::numbers::pi * i / 359.0;
    double x = 100.0 * std::cos(angle), z = 100.0 * std::sin(angle);
    if (i > 0) {
      const json::array& prev = points.back().as_array();
      total += std::hypot(x - prev[0].as_double(), z - prev[1].as_double());
    }
    points.push_back(json::array{x, z});
    cumulative.push_back(total);
  }
  return json::object{{"official_name", "Circle"},
                      {"points", std::move(points)},
                      {"cumulative", std::move(cumulative)},
                      {"total", total}};
}

const json::value kThirds = json::array{0.3333333333333333, 0.6666666666666666};

} // namespace

TEST(Sectors, CompleteInOrder) {
  json::value state = engine::engine_default_section("runtime");
  // The three bests cover the delta rules: a real time, no time, and a zero, which counts as no
  // time.
  state.as_object()["best_sector_times"] = parse("[30.0,null,0]");
  live::live_complete_sector(state, 1, 65.0); // sector 1 has not ended yet
  EXPECT_EQ(sector_lists(state),
            R"({"current_lap_sector_splits":[null,null,null],"current_lap_sector_times":)"
            R"([null,null,null],"current_sector_delta_to_best":[null,null,null]})");
  // The calls from here on mix accepted and refused ones. Splits are lap clock readings and must
  // rise, so 31.2 cannot also end the second sector, and index 3 lies past the three slots.
  live::live_complete_sector(state, 0, 31.2);
  live::live_complete_sector(state, 0, 32.0); // already completed
  live::live_complete_sector(state, 1, 31.2); // not after sector 1's end
  live::live_complete_sector(state, 1, NAN);
  live::live_complete_sector(state, 1, 65.0);
  live::live_complete_sector(state, 2, 98.7);
  live::live_complete_sector(state, 3, 120.0);
  const json::array& splits = state.at("current_lap_sector_splits").as_array();
  const json::array& times = state.at("current_lap_sector_times").as_array();
  const json::array& deltas = state.at("current_sector_delta_to_best").as_array();
  EXPECT_EQ(json::write_compact(splits), "[31.2,65.0,98.7]");
  // Each time is the split minus the one before: 65.0 - 31.2 = 33.8 and 98.7 - 65.0 = 33.7. The
  // delta is the time minus the best, 31.2 - 30.0 = 1.2.
  EXPECT_NEAR(times[0].as_double(), 31.2, 1e-9);
  EXPECT_NEAR(times[1].as_double(), 33.8, 1e-9);
  EXPECT_NEAR(times[2].as_double(), 33.7, 1e-9);
  EXPECT_NEAR(deltas[0].as_double(), 1.2, 1e-9);
  EXPECT_TRUE(deltas[1].is_null());
  EXPECT_TRUE(deltas[2].is_null());
}

TEST(Sectors, CompleteLeavesMalformedStateAlone) {
  // The shapes are a list that is too short, a string where a list belongs together with a missing
  // list, and an empty object. Comparing with a fresh parse proves that nothing was written before
  // the refusal.
  for (const char* text :
       {R"({"current_lap_sector_splits":[null],"current_lap_sector_times":[null,null,null],)"
        R"("current_sector_delta_to_best":[null,null,null]})",
        R"({"current_lap_sector_splits":"x","current_lap_sector_times":[null,null,null]})",
        R"({})"}) {
    json::value state = parse(text);
    live::live_complete_sector(state, 0, 30.0);
    EXPECT_EQ(state, parse(text)) << text;
  }
  // Through the operation, an index written with a fraction names no sector.
  json::object request{{"op", "complete_sector"},
                       {"state", engine::engine_default_section("runtime")},
                       {"index", 0.0},
                       {"split", 30.0}};
  auto r = core::core_dispatch_op(request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("state"), engine::engine_default_section("runtime"));
  // The same request with an integer index is accepted, so only the number's form made the
  // difference.
  request["index"] = 0;
  r = core::core_dispatch_op(request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::write_compact(r->at("state").at("current_lap_sector_times")), "[30.0,null,null]");
}

TEST(Sectors, RecomputeEvenLapGivesThirds) {
  json::value sectors =
      live::live_recompute_sectors(circle_samples(61, 90.0), 90.0, nullptr, kThirds);
  ASSERT_TRUE(sectors.is_array()) << json::write_compact(sectors);
  for (const json::value& s : sectors.as_array())
    EXPECT_NEAR(s.as_double(), 30.0, 1e-6);

  // Through the operation, with time stamps instead of the lap clock.
  json::array stamped = circle_samples(61, 90.0);
  for (std::size_t i = 0; i < stamped.size(); ++i) {
    stamped[i].as_object().erase("extras");
    // Counting in whole tenths avoids rounding in the text: sample 41 is 615 tenths, written as
    // 10:01:01.5, and sample 60 is 900 tenths, written as 10:01:30.0.
    int tenths = static_cast<int>(i) * 15; // 1.5 s apart
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-05-01T10:%02d:%02d.%dZ", tenths / 600,
                  tenths / 10 % 60, tenths % 10);
    stamped[i].as_object()["timestamp"] = stamp;
  }
  auto r = core::core_dispatch_op(json::object{
      {"op", "recompute_sectors"}, {"samples", stamped}, {"time", 90.0}, {"thresholds", kThirds}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->at("result").is_array()) << json::write_compact(*r);
  for (const json::value& s : r->at("result").as_array())
    EXPECT_NEAR(s.as_double(), 30.0, 1e-6);
}

TEST(Sectors, RecomputeWithSignatureCountsFromTheFirstSample) {
  // The lap starts at 0.98 of the signature; its progress is counted from there.
  json::value sig = circle_signature();
  // At 0.98 the raw progress wraps past the signature's start early in the lap. Counted from the
  // signature's own zero, it would fall there instead of rising.
  json::value sectors =
      live::live_recompute_sectors(circle_samples(91, 90.0, 0.98), 90.0, sig, kThirds);
  ASSERT_TRUE(sectors.is_array()) << json::write_compact(sectors);
  for (const json::value& s : sectors.as_array())
    EXPECT_NEAR(s.as_double(), 30.0, 0.05);
  // A signature that cannot project gives null.
  EXPECT_TRUE(
      live::live_recompute_sectors(circle_samples(91, 90.0), 90.0, parse("{}"), kThirds).is_null());
}

TEST(Sectors, RecomputeRefusals) {
  json::array lap = circle_samples(61, 90.0);
  auto recompute = [](const json::array& samples, double time, const json::value& thresholds) {
    return live::live_recompute_sectors(samples, time, nullptr, thresholds);
  };
  // Seven samples are a sixth of a lap apart, within the gap limit tested below, so it is their
  // number that refuses them. Eight are enough.
  EXPECT_TRUE(recompute(circle_samples(7, 90.0), 90.0, kThirds).is_null());
  EXPECT_FALSE(recompute(circle_samples(8, 90.0), 90.0, kThirds).is_null());
  EXPECT_TRUE(recompute(lap, 0.0, kThirds).is_null());
  EXPECT_TRUE(recompute(lap, NAN, kThirds).is_null());
  // Exactly two numeric thresholds are needed; one, three, or a number given as a string are
  // refused.
  EXPECT_TRUE(recompute(lap, 90.0, parse("[0.3333333333333333]")).is_null());
  EXPECT_TRUE(recompute(lap, 90.0, parse("[0.2,0.4,0.6]")).is_null());
  EXPECT_TRUE(
      recompute(lap, 90.0, parse(R"([0.3333333333333333,"0.6666666666666666"])")).is_null());
  EXPECT_TRUE(recompute(lap, 90.0, parse("[0.5,1.0]")).is_null()); // sector 3 would be 0
  EXPECT_TRUE(recompute(lap, 90.0, nullptr).is_null());

  json::array no_pos = lap;
  no_pos[10].as_object().erase("pos_x");
  EXPECT_TRUE(recompute(no_pos, 90.0, kThirds).is_null());
  json::array no_time = lap;
  no_time[10].as_object().erase("extras");
  EXPECT_TRUE(recompute(no_time, 90.0, kThirds).is_null());
  json::array clock_back = lap;
  // Sample 10 normally reads 15.0 s; at 1.0 s it falls behind the 13.5 s of sample 9.
  clock_back[10].as_object()["extras"].as_object()["lap_elapsed_s"] = 1.0;
  EXPECT_TRUE(recompute(clock_back, 90.0, kThirds).is_null());

  // A jump of more than a fifth of the lap between kept samples.
  json::array jump;
  // Eight samples are kept so that the minimum count is met and the gap is what fails: from 4 to
  // 30 is 26 of 60 steps, about 43% of the lap.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 30u, 31u, 60u})
    jump.push_back(lap[i]);
  EXPECT_TRUE(recompute(jump, 90.0, kThirds).is_null());
}

TEST(Sectors, RecomputeSkipsProgressThatDrops) {
  // On the signature the car falls back at sample 21 to where it was at sample 19: that sample
  // is skipped and the lap still splits into thirds.
  json::value sig = circle_signature();
  json::array lap = circle_samples(61, 90.0);
  // Sample 21 drops from 21/60 to 19/60, below the 20/60 already reached. Without it the gap from
  // sample 20 to 22 is only 2/60, well under the limit.
  lap[21].as_object()["pos_x"] = lap[19].at("pos_x");
  lap[21].as_object()["pos_z"] = lap[19].at("pos_z");
  json::value sectors = live::live_recompute_sectors(lap, 90.0, sig, kThirds);
  ASSERT_TRUE(sectors.is_array()) << json::write_compact(sectors);
  for (const json::value& s : sectors.as_array())
    EXPECT_NEAR(s.as_double(), 30.0, 0.05);
  // A jump of a third of the lap between kept samples cannot be split.
  lap[20].as_object()["pos_x"] = lap[40].at("pos_x");
  lap[20].as_object()["pos_z"] = lap[40].at("pos_z");
  EXPECT_TRUE(live::live_recompute_sectors(lap, 90.0, sig, kThirds).is_null());
}
