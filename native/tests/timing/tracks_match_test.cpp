// Track matching: the compatibility test, the choice among candidates, direction and twins, and
// laps driven around the built-in layouts.
#include "timing/tracks.hpp"
#include "tracks_laps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quill::timing {
namespace {

using testing::drive_lap;
using testing::signature_record;

json::value parse(std::string_view text) { return *json::parse(text); }

// Negating the angle keeps point 0 at (r, 0) in both directions, so a clockwise circle differs
// from its counterpart in direction but not in where it starts.
json::value circle(int n, double r, bool clockwise = false) {
  json::array path;
  for (int i = 0; i < n; ++i) {
    const double a = (clockwise ? -1 : 1) * 2 * M_PI * i / n;
    path.push_back(json::array{r * std::cos(a), r * std::sin(a)});
  }
  return path;
}

// The extents are fixed at ±500 whatever the path, and signature() uses the same ones. In tests
// that pair the two, the bounds always agree and only length and path can decide.
json::value row(std::string_view name, double length, json::value path,
                std::string_view twin = "") {
  json::object r;
  r["official_name"] = name;
  r["length_m"] = length;
  r["min_x"] = -500.0;
  r["max_x"] = 500.0;
  r["min_z"] = -500.0;
  r["max_z"] = 500.0;
  r["path"] = std::move(path);
  // Only an empty `twin` writes null. A blank name such as "  " still produces a reverse object,
  // which DirectionAndTwins relies on.
  if (!twin.empty())
    r["reverse"] = json::object{{"official_id", "abcdef"}, {"official_name", twin}};
  else
    r["reverse"] = nullptr;
  return r;
}

json::value signature(double length) {
  return json::object{{"length_m", length}, {"min_x", -500.0}, {"max_x", 500.0},
                      {"min_z", -500.0},     {"max_z", 500.0}};
}

// The trace signature of a driven lap: its planar length and extent.
json::value lap_signature(const std::vector<json::value>& lap) {
  // The extremes start inverted so that the first sample replaces all four. An empty lap would
  // leave them inverted, with a length of 0.
  double length = 0, min_x = 1e18, max_x = -1e18, min_z = 1e18, max_z = -1e18;
  for (std::size_t i = 0; i < lap.size(); ++i) {
    const double x = lap[i].at("pos_x").as_double(), z = lap[i].at("pos_z").as_double();
    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    min_z = std::min(min_z, z), max_z = std::max(max_z, z);
    // Sums the steps between consecutive samples only; the gap from the last sample back to the
    // first is not added.
    if (i > 0)
      length += std::hypot(x - lap[i - 1].at("pos_x").as_double(),
                           z - lap[i - 1].at("pos_z").as_double());
  }
  return json::object{{"length_m", length}, {"min_x", min_x}, {"max_x", max_x},
                      {"min_z", min_z},     {"max_z", max_z}};
}

json::value lap_path(const std::vector<json::value>& lap) {
  json::array path;
  for (const json::value& s : lap) path.push_back(json::array{s.at("pos_x"), s.at("pos_z")});
  return path;
}

json::value match_lap(const std::vector<json::value>& lap) {
  // No "rows" member is sent, unlike in RequestGates, so the lap is matched against the built-in
  // layouts.
  return track_match(json::object{{"signature", lap_signature(lap)}, {"path", lap_path(lap)}});
}

TEST(TracksMatch, Compatibility) {
  struct Case {
    const char* sig;
    const char* row;
    bool expected;
  };
  // A length 5% off is refused and one 4% off accepted. A row length of 0 is refused, but "nan"
  // does not rule the row out. Extents must agree closely, not just overlap: 0 to 100 against 20
  // to 150 fails. A row with no width on an axis, such as 100 to 100, is not refused for it.
  // Bounds absent from both sides are no obstacle.
  const Case cases[] = {
      {R"({"length_m":10000})", R"({"length_m":10500})", false},
      {R"({"length_m":10000})", R"({"length_m":10400})", true},
      {R"({"length_m":10000})", R"({"length_m":0})", false},
      {R"({"length_m":10000})", R"({"length_m":"nan"})", true},
      {R"({"length_m":1000,"min_x":0,"max_x":100})", R"({"length_m":1000,"min_x":130,"max_x":230})",
       false},
      {R"({"length_m":1000,"min_x":0,"max_x":100})", R"({"length_m":1000,"min_x":-10,"max_x":110})",
       true},
      {R"({"length_m":1000,"min_z":0,"max_z":100})", R"({"length_m":1000,"min_z":20,"max_z":150})",
       false},
      {R"({"length_m":1000,"min_x":0,"max_x":200})", R"({"length_m":1000,"min_x":100,"max_x":100})",
       true},
  };
  for (const Case& c : cases) {
    const json::value s = parse(c.sig), r = parse(c.row);
    EXPECT_EQ(track_signatures_compatible(&s, &r), c.expected) << c.sig << " " << c.row;
  }
}

TEST(TracksMatch, ChoiceByPathDistance) {
  const json::value path = circle(240, 480);
  struct Case {
    double first, second;
    const char* expected;  // nullptr: none
  };
  // Concentric circles lie their radius difference apart.
  const Case cases[] = {{12, 23, "A"}, {12, 21, nullptr}, {26, 80, nullptr}, {3, 60, "A"}};
  for (const Case& c : cases) {
    const json::value a = row("A", 3000, circle(240, 480 + c.first));
    const json::value b = row("B", 3000, circle(240, 480 - c.second));
    // B is listed first, so A cannot win merely by its position. The result is one of the pointers
    // passed in, which is why it is compared by address.
    const json::value* cands[] = {&b, &a};
    const json::value* chosen = track_match_choose(cands, &path);
    if (c.expected)
      EXPECT_EQ(chosen, &a) << c.first;
    else
      EXPECT_EQ(chosen, nullptr) << c.first;
  }
  const json::value a = row("A", 3000, circle(240, 480));
  // A lone candidate is not chosen even when its path is identical; RequestGates shows track_match
  // still naming a single compatible row.
  const json::value* single[] = {&a};
  EXPECT_EQ(track_match_choose(single, &path), nullptr);
  // A seven-point path has no usable distance, so this row does not count as a rival and A is left
  // as if alone.
  const json::value tiny = row("T", 3000, circle(7, 480));
  const json::value* with_tiny[] = {&a, &tiny};
  EXPECT_EQ(track_match_choose(with_tiny, &path), nullptr);
}

TEST(TracksMatch, DirectionAndTwins) {
  const json::value forward = circle(100, 480);
  // Same circle and same starting point, driven the other way. The length 3016 used for the rows
  // is 2π · 480 rounded.
  const json::value backward = circle(100, 480, true);
  const json::value with_twin = row("Ring", 3016, forward, "Ring (Reverse)");
  const json::value lone = row("Ring", 3016, forward);
  EXPECT_EQ(track_match_result(with_twin, &forward), "Ring");
  EXPECT_EQ(track_match_result(with_twin, &backward), "Ring (Reverse)");
  // Without a twin to name, a lap driven backwards gets no match rather than the name of the
  // forward layout.
  EXPECT_TRUE(track_match_result(lone, &backward).is_null());
  const json::value blank_twin = row("Ring", 3016, forward, "  ");
  EXPECT_TRUE(track_match_result(blank_twin, &backward).is_null());
  // Two points are too few to judge direction, so the row keeps its own name instead of switching
  // to the twin or being dropped.
  const json::value short_path = parse("[[0,0],[1,1]]");
  EXPECT_EQ(track_match_result(with_twin, &short_path), "Ring");
  EXPECT_TRUE(track_match_result(parse(R"({"official_name":5})"), &forward).is_null());
}

TEST(TracksMatch, RequestGates) {
  const json::value rows = json::array{row("Ring", 3016, circle(100, 480))};
  // A null `path` leaves the member out of the request entirely, which is a different input from
  // the empty array tested below.
  auto match = [&](json::value sig, json::value path) {
    json::object req{{"signature", std::move(sig)}, {"rows", rows}};
    if (!path.is_null()) req["path"] = std::move(path);
    return track_match(req);
  };
  EXPECT_EQ(match(signature(3000), circle(100, 480)), "Ring");
  // No path, or an empty one: a single compatible candidate is enough.
  EXPECT_EQ(match(signature(3000), nullptr), "Ring");
  EXPECT_EQ(match(signature(3000), json::array{}), "Ring");
  EXPECT_TRUE(match(signature(0), circle(100, 480)).is_null());
  EXPECT_TRUE(track_match(json::object{}).is_null());
  // A path that does not close is no lap.
  json::value open = circle(100, 480);
  // Keeping 60 of 100 points ends the path at 59 · 3.6 = 212.4 degrees, about 922 m from the
  // start, far beyond the gap allowed for a lap.
  open.get_array().resize(60);
  EXPECT_TRUE(match(signature(3000), open).is_null());
  // 2500 is about 17% short of the row's 3016, so the lone row is not compatible, whereas 3000 is
  // within 1%.
  EXPECT_TRUE(match(signature(2500), circle(100, 480)).is_null());
}

TEST(TracksMatch, LapsAroundBuiltInLayouts) {
  for (const char* name : {"Alsace - Village", "Tsukuba Circuit", "BB Raceway",
                           "24 Heures du Mans Racing Circuit", "Tokyo Expressway - East Clockwise",
                           "Kyoto Driving Park - Miyabi"}) {
    const json::value& rec = signature_record(name);
    // signature_record returns a null value for an unknown name, so this stops the test before an
    // empty lap is matched.
    ASSERT_TRUE(rec.is_object()) << name;
    EXPECT_EQ(match_lap(drive_lap(rec)), name);
    // The record must have a "reverse" member, null when there is no twin, because the pointer is
    // dereferenced below without a check.
    const json::value* twin = json::get(rec, "reverse");
    const json::value back = match_lap(drive_lap(rec, true));
    if (twin->is_null())
      EXPECT_TRUE(back.is_null()) << name;
    else
      EXPECT_EQ(back, *json::get(*twin, "official_name")) << name;
  }
}

// The two Nordschleife layouts share their road; where the lap starts and ends decides.
TEST(TracksMatch, StartFinishGroup) {
  for (const char* name : {"Nürburgring Nordschleife", "Nürburgring Nordschleife Tourist"}) {
    // A 4 m step in place of the default 1.5 m cuts the sample count to roughly three eighths on
    // this long layout.
    const auto lap = drive_lap(signature_record(name), false, 4.0);
    EXPECT_EQ(match_lap(lap), name);
  }
  // Starting half-way round matches neither.
  auto lap = drive_lap(signature_record("Nürburgring Nordschleife"), false, 4.0);
  // Rotation keeps the same samples, direction and extent, and the lap still closes. Only the
  // start and finish move, so the null result comes from their position.
  std::rotate(lap.begin(), lap.begin() + static_cast<long>(lap.size() / 2), lap.end());
  EXPECT_TRUE(match_lap(lap).is_null());
}

}  // namespace
}  // namespace quill::timing
