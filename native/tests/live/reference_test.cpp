/*
 * Tests turning a driven lap into a reference line, then finding the time and lap progress on that
 * line for a car position. circle_lap builds the laps; an accepted lap yields points of x, z, time
 * and distance plus a total length. A position is projected onto the segments, candidates are
 * filtered by the previous progress or by the time, and the nearest one wins. plain_reference_time
 * does this by brute force and is the yardstick for the library's answers with a cache. Refused
 * laps and positions without a match give JSON null.
 */
#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "live/race_phase.hpp"
#include "live/reference.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quill;
using live::test::parse;

namespace {

// A clean lap around a circle of radius 100 m: `count` points from `t0` to `t1` seconds, the
// last point back at the start unless `gap_m` opens the loop.
json::value circle_lap(int count, double t0, double t1, double lap_time, double gap_m = 0.0) {
  json::array trace;
  for (int i = 0; i < count; ++i) {
    // f runs from 0 to 1 inclusive, so the last point falls on the first, and 16 points make 15
    // steps. count must be at least 2, or this divides by zero.
    double f = static_cast<double>(i) / (count - 1);
    double angle = 2.0 * std::numbers::pi * f;
    double x = 100.0 * std::cos(angle);
    double z = 100.0 * std::sin(angle);
    if (i == count - 1) z += gap_m;
    trace.push_back(json::object{{"x", x}, {"z", z}, {"time_s", t0 + (t1 - t0) * f}});
  }
  return json::object{
      {"lap_time_s", lap_time}, {"is_partial", false}, {"trace_points", std::move(trace)}};
}

// The reference time written out plainly: every segment is scanned and every candidate kept, with
// each point read straight from its JSON. The answers of the library must match it exactly.
json::value plain_reference_time(const json::value& reference, double x, double z,
                                 const json::value& previous, double time) {
  if (!std::isfinite(x) || !std::isfinite(z)) return nullptr;
  struct P {
    double x, z, t, d;
  };
  // A point is [x, z, time, distance]. An entry that is no list, or is too short, gives NaN for
  // the lacking parts instead of failing.
  auto point = [](const json::value& v) {
    const json::array* a = v.if_array();
    auto at = [&](std::size_t i) {
      return live::json_number(a && i < a->size() ? &(*a)[i] : nullptr);
    };
    return P{at(0), at(1), at(2), at(3)};
  };
  struct C {
    double gap2, time, progress;
  };
  const json::array* list = json::get_array(reference, "points");
  const double length = live::json_number(json::get(reference, "length_m"));
  const bool has_previous = !previous.is_null();
  // An unreadable previous, such as text, becomes NaN but still counts as given, so the progress
  // test below rejects every segment and the answer is null.
  const double p = has_previous ? live::json_number(&previous) : 0.0;
  std::vector<C> found;
  for (std::size_t i = 1; list && i < list->size(); ++i) {
    const P a = point((*list)[i - 1]), b = point((*list)[i]);
    const double dx = b.x - a.x, dz = b.z - a.z, s = dx * dx + dz * dz;
    // Repeated points span no length; skipping them avoids dividing by zero below.
    if (s <= 0.0) continue;
    const double u = std::clamp(((x - a.x) * dx + (z - a.z) * dz) / s, 0.0, 1.0);
    const double progress = (a.d + (b.d - a.d) * u) / length;
    // Progress may lie at most 0.025 behind the previous one or 0.1 ahead. The negated form also
    // rejects NaN, which a plain out-of-range test would let through.
    if (has_previous && !(p - 0.025 <= progress && progress <= p + 0.1)) continue;
    const double gx = x - (a.x + dx * u), gz = z - (a.z + dz * u);
    // 2500 is 50 m squared; a NaN gap is dropped here too.
    if (!(gx * gx + gz * gz <= 2500.0)) continue;
    found.push_back({gx * gx + gz * gz, a.t + (b.t - a.t) * u, progress});
  }
  if (!has_previous && std::isfinite(time)) {
    const double last_t = list && !list->empty() ? point(list->back()).t : NAN;
    // A tenth of the reference time but at least 5 s: 90 s gives 9 s. If last_t is NaN the
    // comparison is false and 5 s applies.
    const double window = 0.1 * last_t > 5.0 ? 0.1 * last_t : 5.0;
    auto near = [&](const C& c) { return std::fabs(c.time - time) <= window; };
    // The time only narrows the choice: with no candidate inside the window all are kept, so this
    // step never empties the list.
    if (std::any_of(found.begin(), found.end(), near))
      std::erase_if(found, [&](const C& c) { return !near(c); });
  }
  if (found.empty()) return nullptr;
  // The strict comparison keeps the earliest segment when gaps are equal, as can happen at a point
  // shared by two segments.
  const C* best = &found.front();
  for (const C& c : found)
    if (c.gap2 < best->gap2) best = &c;
  return json::array{json::num(best->time), json::num(best->progress)};
}

} // namespace

TEST(LiveReference, SixteenPointsNeeded) {
  EXPECT_TRUE(live::live_reference_from_lap(circle_lap(15, 0.0, 90.0, 90.0)).is_null());
  json::value ref = live::live_reference_from_lap(circle_lap(16, 0.0, 90.0, 90.0));
  ASSERT_TRUE(ref.is_object());
  const json::array& points = ref.at("points").as_array();
  ASSERT_EQ(points.size(), 16u);
  EXPECT_EQ(ref.as_object().begin()->key(), "points");
  EXPECT_EQ(json::write_compact(points[0]), "[100.0,0.0,0.0,0.0]");
  EXPECT_DOUBLE_EQ(points[15].as_array()[2].as_double(), 90.0);
  // 15 chords of a circle of radius 100 m.
  double chord = 2.0 * 100.0 * std::sin(std::numbers::pi / 15.0);
  EXPECT_NEAR(ref.at("length_m").as_double(), 15.0 * chord, 1e-9);
  EXPECT_EQ(points[15].as_array()[3], ref.at("length_m"));
}

TEST(LiveReference, WholeLapTests) {
  struct Case {
    json::value lap;
    bool accepted;
    const char* what;
  };
  json::value pit = circle_lap(20, 0.0, 90.0, 90.0);
  pit.as_object()["has_pit_stop"] = true;
  json::value broken = circle_lap(20, 0.0, 90.0, 90.0);
  broken.as_object()["telemetry_complete"] = false;
  json::value partial = circle_lap(20, 0.0, 90.0, 90.0);
  partial.as_object()["is_partial"] = true;
  json::value missing_x = circle_lap(20, 0.0, 90.0, 90.0);
  missing_x.as_object()["trace_points"].as_array()[5].as_object().erase("x");
  json::value backwards = circle_lap(20, 0.0, 90.0, 90.0);
  backwards.as_object()["trace_points"].as_array()[5].as_object()["time_s"] = 1.0;
  json::value text_numbers = circle_lap(20, 0.0, 90.0, 90.0);
  text_numbers.as_object()["trace_points"].as_array()[3].as_object()["time_s"] = "14.2";
  // The rows pin the limits from both sides. A start at 0.25 s passes and 0.3 s fails. The span
  // may fall short of a 90 s lap time by 4.4 s but not 4.6 s, and of a 10 s one by 1.0 s but not
  // 1.1 s, so the slack depends on the lap time. The laps edited above differ from a good lap in
  // one value each, so that value alone decides.
  Case cases[] = {
      {circle_lap(20, 0.3, 90.3, 90.0), false, "starts at 0.3 s"},
      {circle_lap(20, 0.25, 90.25, 90.0), true, "starts at 0.25 s"},
      {circle_lap(20, 0.0, 85.6, 90.0), true, "spans 85.6 of 90 s"},
      {circle_lap(20, 0.0, 85.4, 90.0), false, "spans 85.4 of 90 s"},
      {circle_lap(20, 0.0, 9.0, 10.0), true, "spans 9.0 of 10 s"},
      {circle_lap(20, 0.0, 11.0, 10.0), true, "spans 11.0 of 10 s"},
      {circle_lap(20, 0.0, 8.9, 10.0), false, "spans 8.9 of 10 s"},
      {circle_lap(20, 0.0, 0.0, 10.0), false, "no duration"},
      {circle_lap(20, 0.0, 90.0, 90.0, 30.0), false, "30 m open on about 627 m"},
      {circle_lap(20, 0.0, 90.0, 90.0, 10.0), true, "10 m open on about 627 m"},
      {pit, false, "pit stop"},
      {broken, false, "telemetry incomplete"},
      {partial, false, "partial"},
      {missing_x, false, "a point without x"},
      {backwards, false, "time going back"},
      {text_numbers, true, "numeric text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(live::live_reference_from_lap(c.lap).is_object(), c.accepted) << c.what;
}

TEST(LiveReference, TimesAreRescaledToTheLapTime) {
  json::value ref = live::live_reference_from_lap(circle_lap(21, 0.1, 90.1, 90.0));
  ASSERT_TRUE(ref.is_object());
  const json::array& points = ref.at("points").as_array();
  // The trace runs from 0.1 to 90.1 s; its start is shifted to zero, and 20 equal steps over 90 s
  // are 4.5 s each.
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_NEAR(points[i].as_array()[2].as_double(), 4.5 * static_cast<double>(i), 1e-9) << i;
}

TEST(LiveReference, ReferenceTime) {
  // A straight of 1,000 m driven in 100 s.
  json::value ref =
      parse(R"({"points":[[0,0,0,0],[500,0,50,500],[500,0,50,500],[1000,0,100,1000]],)"
            R"("length_m":1000})");
  // The repeated point at 500 m puts a segment of no length in the middle, which must not disturb
  // the answers.
  auto at = [&](double x, double z, json::value previous, double time) {
    return json::write_compact(live::live_reference_time(ref, x, z, previous, time));
  };
  EXPECT_EQ(at(250.0, 10.0, nullptr, NAN), "[25.0,0.25]");
  EXPECT_EQ(at(250.0, 60.0, nullptr, NAN), "null"); // 60 m off the track
  // The start is only 20 m away, within the 50 m limit, so the position is held at the first point
  // instead of giving a negative time.
  EXPECT_EQ(at(-20.0, 0.0, nullptr, NAN), "[0.0,0.0]");
  EXPECT_EQ(at(NAN, 0.0, nullptr, NAN), "null");
  EXPECT_EQ(at(400.0, 0.0, 0.38, NAN), "[40.0,0.4]");
  EXPECT_EQ(at(400.0, 0.0, 0.2, NAN), "null");   // 0.4 lies beyond 0.2 + 0.1
  EXPECT_EQ(at(400.0, 0.0, 0.43, NAN), "null");  // 0.4 lies behind 0.43 - 0.025
  EXPECT_EQ(at(400.0, 0.0, "0.4", NAN), "null"); // an unreadable previous keeps nothing
  EXPECT_EQ(json::write_compact(live::live_reference_time(json::array{}, 1, 1, nullptr, NAN)),
            "null");
}

TEST(LiveReference, WindowPrefersTheCrossingAtTheSameTime) {
  // A figure of eight: the car passes (0, 0) at 20 s and at 70 s of a 90 s lap.
  json::value ref = parse(R"({"points":[[-100,-100,0,0],[0,0,20,141],[100,100,40,282],)"
                          R"([100,-100,50,482],[0,1,70,623],[-100,100,80,764],[-100,-100,90,964]],)"
                          R"("length_m":964})");
  auto time_at = [&](double time, json::value previous) {
    json::value r = live::live_reference_time(ref, 0.0, 0.0, previous, time);
    return r.is_array() ? r.as_array()[0].to_number<double>() : NAN;
  };
  EXPECT_NEAR(time_at(NAN, nullptr), 20.0, 1e-9); // the nearer crossing
  EXPECT_NEAR(time_at(30.0, nullptr), 20.0, 1e-9);
  // The nearest spot lies just before (0, 1): 20100 / 20201 of that 20 s leg gives about 69.9 s,
  // hence the wider tolerance.
  EXPECT_NEAR(time_at(65.0, nullptr), 70.0, 0.1);  // within 9 s: the farther crossing wins
  EXPECT_NEAR(time_at(45.0, nullptr), 20.0, 1e-9); // none within 9 s: all stay
}

TEST(LiveReference, Operations) {
  json::value lap = circle_lap(16, 0.0, 90.0, 90.0);
  // The same work reached by operation name. A refused lap or an unreadable coordinate is still a
  // successful reply, whose result is null.
  auto r = core::core_dispatch_op(json::object{{"op", "live_reference"}, {"lap", lap}});
  ASSERT_TRUE(r.has_value());
  json::value ref = r->at("result");
  ASSERT_TRUE(ref.is_object());
  auto t = core::core_dispatch_op(
      json::object{{"op", "reference_time"}, {"reference", ref}, {"x", 100}, {"z", 0}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(json::write_compact(*t), R"({"state":null,"result":[0.0,0.0]})");
  // A coordinate given as text reads as NaN.
  t = core::core_dispatch_op(
      json::object{{"op", "reference_time"}, {"reference", ref}, {"x", "100"}, {"z", 0}});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->at("result").is_null());
  r = core::core_dispatch_op(
      json::object{{"op", "live_reference"}, {"lap", circle_lap(15, 0.0, 90.0, 90.0)}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("result").is_null());
}

TEST(LiveReference, ReferenceTimeMatchesAPlainScan) {
  // A real reference of 600 points; one whose distances fall once (so no window search applies);
  // one with repeated, unreadable and short points; and lengths that are zero, negative or absent.
  json::value circle = live::live_reference_from_lap(circle_lap(600, 0.0, 90.0, 90.0));
  ASSERT_TRUE(circle.is_object());
  json::value falling = circle;
  json::array& falling_points = falling.at("points").as_array();
  falling_points[300].as_array()[3] = 10.0;
  json::value rough = circle;
  json::array& rough_points = rough.at("points").as_array();
  rough_points[100] = rough_points[99];
  rough_points[200] = "not a point";
  rough_points[201] = json::array{1.0, 2.0};
  // A boolean reads as 1.0, so this x stays usable but moves the point.
  rough_points[400].as_array()[0] = true;
  std::vector<json::value> references{circle, falling, rough};
  // The text length reads as NaN, and the negative one turns progress negative.
  for (json::value length : {json::value(0.0), json::value(-628.3), json::value("628.3")}) {
    json::value r = circle;
    r.as_object()["length_m"] = length;
    references.push_back(r);
  }
  json::value unmeasured = circle;
  unmeasured.as_object().erase("length_m");
  references.push_back(unmeasured);

  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
  // The circle has a radius of 100 m, so 40 to 160 m puts the car within and beyond the 50 m
  // limit, both inside and outside the ring.
  std::uniform_real_distribution<double> radius(40.0, 160.0);
  std::uniform_real_distribution<double> ratio(-0.2, 1.2);
  std::uniform_real_distribution<double> seconds(-5.0, 100.0);
  std::uniform_real_distribution<double> edge(-0.002, 0.002);
  int answered = 0;
  live::ReferencePointsCache cache;
  for (int round = 0; round < 4000; ++round) {
    // The references take turns, as the delta and the prediction do, so the kept points of one
    // must never answer for another.
    const json::value& ref = references[static_cast<std::size_t>(round) % references.size()];
    const double a = angle(random), r = radius(random);
    const double x = r * std::cos(a), z = r * std::sin(a);
    const double true_ratio = a / (2.0 * std::numbers::pi);
    json::value previous = nullptr;
    // There are seven references and seven cases. Dividing by seven first lets each reference meet
    // each case within 49 rounds; round % 7 for both would tie every case to a single reference.
    switch (round / static_cast<int>(references.size()) % 7) {
    case 1: previous = ratio(random); break;
    // The car close to either edge of the window, where a search that cuts too short shows.
    case 2: previous = true_ratio + 0.025 + edge(random); break;
    // For a car at 0.5 these two cases give a previous near 0.525 and 0.4, whose windows begin or
    // end at 0.5. The shift of up to 0.002 is more than one segment, 1/599 of the lap.
    case 3: previous = true_ratio - 0.1 + edge(random); break;
    case 4: previous = "0.5"; break;
    case 5: previous = round % 2 == 0; break;
    default: break;
    }
    const double time = round % 3 == 0 ? NAN : seconds(random);
    const std::string expected =
        json::write_compact(plain_reference_time(ref, x, z, previous, time));
    // Answers are compared as text with no tolerance, and one cache is carried through all rounds.
    ASSERT_EQ(json::write_compact(live::live_reference_time(ref, x, z, previous, time, cache)),
              expected)
        << "round " << round << " x " << x << " z " << z << " previous "
        << json::write_compact(previous) << " time " << time;
    if (expected != "null") ++answered;
  }
  EXPECT_GT(answered, 1000); // the comparison covers real answers, not only nulls
}

TEST(LiveReference, ReplacedPointsAreReadAnew) {
  json::value ref = live::live_reference_from_lap(circle_lap(600, 0.0, 90.0, 90.0));
  ASSERT_TRUE(ref.is_object());
  live::ReferencePointsCache cache;
  auto at = [&] {
    return json::write_compact(live::live_reference_time(ref, 100.0, 0.0, nullptr, NAN, cache));
  };
  EXPECT_EQ(at(), "[0.0,0.0]");
  // The same list, edited where the car is: the answer follows the edit.
  json::array& points = ref.at("points").as_array();
  // Only the time of the first point changes, inside the same list, so a cache that recognised the
  // list alone would still answer 0.0.
  points[0] = json::array{100.0, 0.0, 1.0, 0.0};
  EXPECT_EQ(at(), "[1.0,0.0]");
  // A new length under the same points.
  ref.as_object()["length_m"] = 1.0;
  // With a length of 1.0 progress equals metres, so a previous of 0.0 keeps only the first 0.1 m;
  // the end of the lap, near 628, drops out.
  json::value r = live::live_reference_time(ref, 100.0, 0.0, 0.0, NAN, cache);
  EXPECT_EQ(json::write_compact(r), json::write_compact(plain_reference_time(ref, 100.0, 0.0, 0.0, NAN)));
}
