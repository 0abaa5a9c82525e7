#include "core/json.hpp"
#include "timing/tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

using namespace quill;

namespace {

json::value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

} // namespace

TEST(TrackPathProject, ProjectionAlongAStraight) {
  json::value ref = parse(R"({"points":[[0,0],[100,0],[200,0],[300,0]],)"
                          R"("cumulative":[0,100,200,300],"total":300})");
  struct Case {
    double x, z;
    std::optional<double> ratio;
  };
  const Case cases[] = {
      {400.0, 0.0, 1.0},
      {-50.0, 5.0, 0.0},
      {100.0, 0.0, 100.0 / 300.0},
      {150.0, 20.0, 0.5},
      {250.0, -3.0, 250.0 / 300.0},
  };
  for (const auto& c : cases) {
    auto r = timing::track_path_project(ref, c.x, c.z);
    ASSERT_TRUE(r.has_value()) << c.x;
    EXPECT_NEAR(*r, *c.ratio, 1e-12) << c.x;
  }
  // A cumulative list one short, a single point or no length: none.
  EXPECT_FALSE(timing::track_path_project(
      parse(R"({"points":[[0,0],[1,0]],"cumulative":[0],"total":1})"), 0, 0));
  EXPECT_FALSE(
      timing::track_path_project(parse(R"({"points":[[0,0]],"cumulative":[0],"total":1})"), 0, 0));
  EXPECT_FALSE(timing::track_path_project(
      parse(R"({"points":[[0,0],[1,0]],"cumulative":[0,1],"total":0})"), 0, 0));
  EXPECT_FALSE(timing::track_path_project(parse("null"), 0, 0));
}

TEST(TrackPathProject, NumberReadings) {
  json::value v = parse(R"([1, 2.5, true, false, "3.5", "inf", "-Infinity", "nan", "NaN", "+nan",
                           " 1", "x", null, [1], {}])");
  const json::array& a = v.as_array();
  EXPECT_EQ(timing::track_number(&a[0]), 1.0);
  EXPECT_EQ(timing::track_number(&a[1]), 2.5);
  EXPECT_EQ(timing::track_number(&a[2]), 1.0);
  EXPECT_EQ(timing::track_number(&a[3]), 0.0);
  EXPECT_EQ(timing::track_number(&a[4]), 3.5);
  EXPECT_EQ(timing::track_number(&a[5]), INFINITY);
  EXPECT_EQ(timing::track_number(&a[6]), -INFINITY);
  EXPECT_TRUE(std::isnan(timing::track_number(&a[7])));
  EXPECT_TRUE(std::isnan(timing::track_number(&a[8])));
  for (std::size_t i = 9; i < a.size(); ++i)
    EXPECT_EQ(timing::track_number(&a[i]), 0.0) << i;
  EXPECT_EQ(timing::track_number(nullptr), 0.0);
  // Elements that are not [x, z, ...] lists are skipped without a gap.
  json::value path = parse(R"([[1,2,9],"x",[3],[4,"5"]])");
  auto points = timing::track_path_points(&path);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].x, 4.0);
  EXPECT_EQ(points[1].z, 5.0);
}

TEST(TrackPathProject, PathWithElementsThatAreSkipped) {
  // Elements that are not [x, z] lists drop out of the path before the cumulative list is
  // matched against it: here three points remain for three distances.
  json::value ref = parse(R"({"points":[[0,0],"x",[100,0],[7],[200,"0"]],)"
                          R"("cumulative":[0,100,200],"total":200})");
  auto r = timing::track_path_project(ref, 150.0, 4.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, 0.75, 1e-12);
  // The same points as a well-formed path, with numbers of every kind the track code reads.
  json::value plain = parse(R"({"points":[[0,0],[100,0.0],[200,"0"]],)"
                            R"("cumulative":[0,100,200],"total":"200"})");
  EXPECT_EQ(timing::track_path_project(plain, 150.0, 4.0), r);
  // Five elements against three distances count as a mismatch only when all five are points.
  json::value five = parse(R"({"points":[[0,0],[50,0],[100,0],[150,0],[200,0]],)"
                           R"("cumulative":[0,100,200],"total":200})");
  EXPECT_FALSE(timing::track_path_project(five, 150.0, 4.0));
  // A "nan" coordinate stays NaN: that point is never the nearest, but the segment to it makes
  // the answer NaN.
  json::value nan_point = parse(R"({"points":[[0,0],["nan",0],[0,0],[100,0]],)"
                                R"("cumulative":[0,10,20,120],"total":120})");
  auto n = timing::track_path_project(nan_point, 0.0, 0.0);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
}

TEST(TrackPathProject, ATypedProjectorAnswersAsTheProjection) {
  const char* references[] = {
      R"({"points":[[0,0],[100,0],[200,0],[300,0]],"cumulative":[0,100,200,300],"total":300})",
      R"({"points":[[0,0],"x",[100,0],[7],[200,"0"]],"cumulative":[0,100,200],"total":200})",
      R"({"points":[[0,0],[100,0.0],[200,"0"]],"cumulative":[0,"100",200],"total":"200"})",
      R"({"points":[[0,0],[50,0],[100,0],[150,0],[200,0]],"cumulative":[0,100,200],"total":200})",
      R"({"points":[[0,0],["nan",0],[0,0],[100,0]],"cumulative":[0,10,20,120],"total":120})",
      R"({"points":[[0,0],[0,100],[100,100],[100,0]],"cumulative":[0,100,200,300],"total":400})",
      R"({"points":[[0,0],[1,0]],"cumulative":[0,1],"total":0})",
      R"({"points":[[0,0],[1,0]],"cumulative":[0],"total":1})",
      R"({"points":"x","cumulative":[0,1],"total":1})",
      "null",
  };
  const double positions[][2] = {{0, 0},    {150, 4},  {-50, 5}, {400, 0}, {50, 120},
                                 {100, 50}, {NAN, 0},  {0, NAN}, {1e9, -1e9}};
  for (const char* text : references) {
    const json::value ref = parse(text);
    const timing::TrackProjector projector(ref);
    for (const auto& [x, z] : positions) {
      const auto expected = timing::track_path_project(ref, x, z);
      const auto got = projector.project(x, z);
      ASSERT_EQ(got.has_value(), expected.has_value()) << text << " at " << x << "," << z;
      if (!expected) continue;
      if (std::isnan(*expected))
        EXPECT_TRUE(std::isnan(*got)) << text;
      else
        EXPECT_EQ(*got, *expected) << text << " at " << x << "," << z;
    }
  }
}
