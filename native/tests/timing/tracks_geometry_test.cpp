// Track geometry: number reading, references, projection, direction and path distances.
#include "timing/tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quill::timing {
namespace {

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
json::value parse(std::string_view text) { return *json::parse(text); }

// A closed circle of `n` points, radius `r`, counter-clockwise, as a JSON path.
json::value circle(int n, double r, double cx = 0, double cz = 0) {
  // Point i sits at angle 2πi/n, starting at (cx + r, cz), and the start is not repeated at the
  // end. The path therefore stops one step short of closing: with n = 100 and r = 300 the last
  // point is about 18.8 m from the first.
  json::array path;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    path.push_back(json::array{cx + r * std::cos(a), cz + r * std::sin(a)});
  }
  return path;
}

json::value reversed(const json::value& path) {
  // Builds a new array, leaving the argument untouched. The old last point becomes the start, so
  // both direction and starting point change.
  json::array out(path.get_array().rbegin(), path.get_array().rend());
  return out;
}

json::value row_with_path(const json::value& path) {
  json::object r;
  r["official_name"] = "Row";
  r["path"] = path;
  return r;
}

TEST(TracksGeometry, TrackNumber) {
  struct Case {
    const char* json;
    double expected;  // NaN expected as NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Numeric text counts as a number, but a leading space makes it read as 0, as does a sign before
  // nan. Anything without a numeric reading also gives 0 rather than an error.
  const Case cases[] = {{"12", 12},        {"-1.5", -1.5},         {"true", 1},
                        {"false", 0},      {"\"2.5\"", 2.5},       {"\"1e3\"", 1000},
                        {"\" 2\"", 0},     {"\"abc\"", 0},         {"null", 0},
                        {"[1]", 0},        {"{}", 0},              {"\"inf\"", inf},
                        {"\"-Infinity\"", -inf}, {"\"nan\"", nan}, {"\"NaN\"", nan},
                        {"\"+nan\"", 0},   {"\"\"", 0}};
  for (const Case& c : cases) {
    const json::value v = parse(c.json);
    const double got = track_number(&v);
    // NaN compares unequal even to itself, so EXPECT_EQ could not pass for those cases.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << c.json;
    else
      EXPECT_EQ(got, c.expected) << c.json;
  }
  EXPECT_EQ(track_number(nullptr), 0);
}

TEST(TracksGeometry, PathPointsSkipNonPoints) {
  // Three of the six elements survive: [1,2], [4,"5",9] with its third value ignored, and
  // [true,false], which reads as (1, 0).
  const json::value path = parse(R"([[1,2],[3],"x",[4,"5",9],null,[true,false]])");
  const TrackPoints pts = track_path_points(&path);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1].x, 4);
  EXPECT_EQ(pts[1].z, 5);
  EXPECT_EQ(pts[2].x, 1);
  // This is a JSON string that merely looks like a path; it is not parsed again, so it yields no
  // points.
  const json::value text = "[[1,2]]";
  EXPECT_TRUE(track_path_points(&text).empty());
}

TEST(TracksGeometry, ReferenceFromPath) {
  // Seven points are one too few; the eight-point line further down is accepted. The count is
  // taken after non-points are dropped, so `gap`, with eight elements but seven points, fails too.
  // Eight identical points fail because the path has no length.
  const json::value seven = row_with_path(parse("[[0,0],[1,0],[2,0],[3,0],[4,0],[5,0],[6,0]]"));
  EXPECT_TRUE(track_reference_from_path(seven).is_null());
  const json::value gap = row_with_path(parse("[[0,0],[1,0],[2,0],3,[4,0],[5,0],[6,0],[7,0]]"));
  EXPECT_TRUE(track_reference_from_path(gap).is_null());
  const json::value same = row_with_path(parse("[[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]]"));
  EXPECT_TRUE(track_reference_from_path(same).is_null());
  EXPECT_TRUE(track_reference_from_path(json::value(nullptr)).is_null());

  // Two 3-4-5 steps followed by five 1 m steps give 0, 5, 10, 11 and so on up to 15. The total
  // equals the last cumulative value, so the stretch from the last point back to the first is not
  // counted.
  const json::value line = row_with_path(parse("[[0,0],[3,4],[6,8],[6,9],[6,10],[6,11],[6,12],[6,13]]"));
  EXPECT_EQ(json::write_compact(track_reference_from_path(line)),
            R"({"official_name":"Row","points":[[0.0,0.0],[3.0,4.0],[6.0,8.0],[6.0,9.0],)"
            R"([6.0,10.0],[6.0,11.0],[6.0,12.0],[6.0,13.0]],"cumulative":[0.0,5.0,10.0,11.0,)"
            R"(12.0,13.0,14.0,15.0],"total":15.0})");
  // A missing name does not prevent a reference: the member is still written, with null as its
  // value.
  json::value unnamed = line;
  unnamed.get_object().erase("official_name");
  const json::value reference = track_reference_from_path(unnamed);
  ASSERT_TRUE(json::get(reference, "official_name"));
  EXPECT_TRUE(json::get(reference, "official_name")->is_null());
}

TEST(TracksGeometry, ReferenceByName) {
  const json::value forward = track_reference_by_name("Alsace - Test Course");
  const json::value twin = track_reference_by_name("Alsace - Test Course (Reverse)");
  ASSERT_TRUE(twin.is_object());
  EXPECT_EQ(json::get_string(twin, "official_name"), "Alsace - Test Course (Reverse)");
  const json::array& fp = *json::get_array(forward, "points");
  const json::array& tp = *json::get_array(twin, "points");
  EXPECT_EQ(tp.front(), fp.back());
  EXPECT_EQ(tp.back(), fp.front());
  // A lookup spelled "Center" finds the layout, and the reference carries the stored spelling
  // "Centre", not the requested one.
  EXPECT_EQ(json::copy_member(track_reference_by_name("Autodrome Lago Maggiore - Center"),
                              "official_name"),
            "Autodrome Lago Maggiore - Centre");
  EXPECT_TRUE(track_reference_by_name("No Such Layout").is_null());
  EXPECT_TRUE(track_reference_by_name("").is_null());
}

TEST(TracksGeometry, Projection) {
  // Eight points 10 m apart give a total of 70. Positions beyond either end clamp to 1 or 0, and
  // the sideways offset does not change the ratio: (35, 4) lands halfway along the segment from 30
  // to 40, giving 35/70.
  const json::value ref = track_reference_from_path(
      row_with_path(parse("[[0,0],[10,0],[20,0],[30,0],[40,0],[50,0],[60,0],[70,0]]")));
  auto project = [&](double x, double z) { return track_path_project(ref, x, z); };
  EXPECT_EQ(project(100, 3), 1.0);
  EXPECT_EQ(project(-20, -1), 0.0);
  EXPECT_DOUBLE_EQ(*project(30, 0), 30.0 / 70.0);
  EXPECT_DOUBLE_EQ(*project(35, 4), 35.0 / 70.0);

  // Each broken reference is a fresh copy of `ref`, so only one condition fails at a time: here
  // seven distances face eight points.
  json::value short_cum = ref;
  json::get(short_cum, "cumulative")->get_array().pop_back();
  EXPECT_FALSE(track_path_project(short_cum, 1, 1));
  json::value zero_total = ref;
  zero_total.get_object()["total"] = 0;
  EXPECT_FALSE(track_path_project(zero_total, 1, 1));
  EXPECT_FALSE(track_path_project(json::value(nullptr), 1, 1));
}

TEST(TracksGeometry, DirectionScore) {
  const json::value ref = circle(100, 300);
  EXPECT_EQ(track_direction_score(&ref, &ref), 1.0);
  const json::value back = reversed(ref);
  EXPECT_EQ(track_direction_score(&back, &ref), -1.0);
  // Seven points on either side are too few to judge direction, and the score is then the neutral
  // 0.0 rather than a sign.
  const json::value seven = circle(7, 300);
  EXPECT_EQ(track_direction_score(&seven, &ref), 0.0);
  EXPECT_EQ(track_direction_score(&ref, &seven), 0.0);
}

TEST(TracksGeometry, PathDistances) {
  const json::value path = circle(200, 500);
  const TrackPoints pts = track_path_points(&path);
  EXPECT_EQ(track_path_distance(pts, row_with_path(path)), 0.0);
  // Points at the same angle are 520 − 500 = 20 m apart. The tolerance is wider than the sag of
  // the larger circle's chords, which is about 0.06 m.
  EXPECT_NEAR(track_path_distance(pts, row_with_path(circle(200, 520))), 20.0, 0.2);
  // A row path with too few points reports infinity, so it can never be the nearest. The endpoint
  // distance below instead returns no value for an empty path.
  EXPECT_TRUE(std::isinf(track_path_distance(pts, row_with_path(circle(7, 500)))));

  // Both circles start at angle 0 and end at the same last angle, so the starts and the ends are
  // each 30 m apart.
  EXPECT_NEAR(*track_endpoint_distance(pts, row_with_path(circle(200, 530))), 30.0, 1e-9);
  EXPECT_FALSE(track_endpoint_distance(pts, row_with_path(parse("[]"))));
}

TEST(TracksGeometry, WholeLap) {
  // 5,000 m: limit 250 m; 1,000 m: limit 60 m.
  auto open_line = [](double gap) {
    json::array p;
    // Eight points run along z from 0 to 7 · gap / 7, so the first and last are `gap` apart and
    // the point count is high enough not to decide the result.
    for (int i = 0; i < 8; ++i) p.push_back(json::array{0.0, i * gap / 7});
    return json::value(p);
  };
  // The gaps straddle the limits: 240 is under 250, 65 is over 60 and 59 is under it. The last is
  // checked with a NaN length, which must not by itself cause a rejection.
  const json::value p240 = open_line(240), p65 = open_line(65), p59 = open_line(59);
  EXPECT_TRUE(track_path_closes(&p240, 5000));
  EXPECT_FALSE(track_path_closes(&p65, 1000));
  EXPECT_TRUE(track_path_closes(&p59, std::numeric_limits<double>::quiet_NaN()));
  // The ends of this circle are only about 8.7 m apart, well within 60 m, so it is the point count
  // that rejects it.
  const json::value seven = circle(7, 10);
  EXPECT_FALSE(track_path_closes(&seven, 1000));
}

}  // namespace
}  // namespace quill::timing
