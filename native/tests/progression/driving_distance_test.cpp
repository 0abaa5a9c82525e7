/*
 * Tests how far a lap was driven and how those distances are credited. A lap yields whole
 * millimetres, from its stored value or by integrating speed over its trace; a session adds up its
 * laps. Credits are objects keyed by lap number that can be merged, validated, and removed again
 * where the lap itself is already credited. Odd input mostly counts as zero or nothing, and only
 * the two validating functions report an error.
 */
#include "progression/driving_distance.hpp"
#include "progression_test_util.hpp"

using namespace quill;
using test::J;

TEST(LapDistance, StoredDistanceOrIntegratedTrace) {
  const char* trace = R"("trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72}])";
  // A stored integer from 0 to 100,000,000 wins over the trace, even when it is 0; a negative,
  // larger or 5.0 value falls back to the trace. There a step counts up to 5 s (15 m/s for 5 s is
  // 75,000 mm) but not at 6 s, and not with a speed of 601, with no time passing, or with
  // trace_break set to true. The number 1 is not true, so it breaks nothing.
  struct Case {
    std::string lap;
    std::uint64_t mm;
  };
  const Case cases[] = {
      {std::string("{") + trace + "}", 15000},
      {std::string(R"({"distance_mm":0,)") + trace + "}", 0},
      {std::string(R"({"distance_mm":100000000})"), 100000000},
      {std::string(R"({"distance_mm":100000001,)") + trace + "}", 15000},
      {std::string(R"({"distance_mm":-5,)") + trace + "}", 15000},
      {std::string(R"({"distance_mm":5.0,)") + trace + "}", 15000},
      {R"({"trace_points":[{"time_s":0,"speed":36},{"time_s":6,"speed":72}]})", 0},
      {R"({"trace_points":[{"time_s":0,"speed":36},{"time_s":5,"speed":72}]})", 75000},
      {R"({"trace_points":[{"time_s":0,"speed":601},{"time_s":1,"speed":72}]})", 0},
      {R"({"trace_points":[{"time_s":1,"speed":36},{"time_s":1,"speed":72}]})", 0},
      {R"({"trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72,"trace_break":true}]})",
       0},
      {R"({"trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72,"trace_break":1}]})",
       15000},
      {R"({"trace_points":[{"time_s":0,"speed":36},{"time_s":"1","speed":72}]})", 0},
      {R"({"trace_points":[{"time_s":0,"speed":36}]})", 0},
      {R"({})", 0},
      {R"(null)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progression::lap_distance(J(c.lap)), c.mm) << c.lap;
    EXPECT_EQ(test::compact(progression::lap_distance_mm(J(c.lap))),
              "{\"distance_mm\":" + std::to_string(c.mm) + "}");
  }
  // 5 s steps at 600 km/h: 833,333 mm each; 121 of them pass 100 km and are capped.
  json::array points;
  // 122 points make 121 steps. 120 steps of 833,333 mm reach 99,999,960, so the last one is needed
  // to go past the cap.
  for (int i = 0; i <= 121; ++i)
    points.emplace_back(json::object{{"time_s", i * 5}, {"speed", 600}});
  EXPECT_EQ(progression::lap_distance(json::object{{"trace_points", points}}), 100'000'000u);
}

TEST(LapDistance, SessionTotalCountsEachLapNumberOnceWithItsLongestLap) {
  json::value session = J(R"({"laps":[
      {"lap_number":1,"distance_mm":100},
      {"lap_number":2,"distance_mm":200},
      {"lap_number":2,"distance_mm":300},
      {"lap_number":0,"distance_mm":1000},
      {"lap_number":1000001,"distance_mm":1000},
      {"lap_number":3.0,"distance_mm":1000},
      {"lap_number":"4","distance_mm":1000},
      {"distance_mm":1000},
      {"lap_number":1000000,"distance_mm":5}]})");
  // 100 for lap 1, the longer 300 for lap 2 and 5 for lap 1,000,000. Numbers outside 1 to
  // 1,000,000, fractions, text and a missing number add nothing.
  EXPECT_EQ(progression::record_total_distance_mm(session), 405u);
  EXPECT_EQ(progression::record_total_distance_mm(J(R"({"laps":{}})")), 0u);
}

TEST(LapDistance, MergeKeepsTheLongerDistanceAndDropsOtherMembers) {
  json::value target = J(R"({"3":{"distance_mm":800,"event_id":"e"},"1":{"distance_mm":5}})");
  progression::merge_lap_distances(
      target, J(R"({"3":{"distance_mm":500},"9":{"distance_mm":2.5},"1":{"distance_mm":9}})"));
  // Lap 3 keeps 800 over 500 and loses its event_id. Lap 9 still gets an entry, but 2.5 is no
  // integer and counts as 0.
  EXPECT_EQ(test::compact(target),
            R"({"3":{"distance_mm":800},"1":{"distance_mm":9},"9":{"distance_mm":0}})");
  // A target that is not an object is replaced by one, and its old content is lost.
  for (const char* odd : {"null", "[1]"}) {
    json::value t = J(odd);
    progression::merge_lap_distances(t, J(R"({"2":{"distance_mm":4}})"));
    EXPECT_EQ(test::compact(t), R"({"2":{"distance_mm":4}})");
  }
  json::value t = J("null");
  // Even when there is nothing to merge, the target ends up as an object.
  progression::merge_lap_distances(t, J("7"));
  EXPECT_EQ(test::compact(t), "{}");
}

TEST(LapDistance, ValidationOfDistanceCreditsAndLapNumbers) {
  // Keys must be plain decimals from 1 to 1,000,000 with no sign or leading zero, and distances
  // integers up to 100,000,000. An empty object is refused too.
  const std::pair<const char*, bool> distances[] = {
      {R"({"1":{"distance_mm":0}})", true},
      {R"({"1000000":{"distance_mm":100000000}})", true},
      {R"({})", false},
      {R"({"007":{"distance_mm":1}})", false},
      {R"({"0":{"distance_mm":1}})", false},
      {R"({"+7":{"distance_mm":1}})", false},
      {R"({"1000001":{"distance_mm":1}})", false},
      {R"({"1":{"distance_mm":100000001}})", false},
      {R"({"1":{"distance_mm":1.0}})", false},
      {R"({"1":5})", false},
      {R"([])", false},
  };
  for (const auto& [v, ok] : distances) {
    auto r = progression::validate_lap_distances(J(v));
    EXPECT_EQ(r.has_value(), ok) << v;
    if (!r) {
      EXPECT_EQ(r.error(), "invalid_distance_credits");
    }
  }
  const std::pair<const char*, bool> numbers[] = {
      {"1", true},       {"1000000", true}, {"0", false}, {"1000001", false},
      {R"("5")", false}, {"5.0", false},    {"-3", false}};
  for (const auto& [v, ok] : numbers) {
    auto r = progression::lap_credit_number(J(v));
    EXPECT_EQ(r.has_value(), ok) << v;
    if (!r) {
      EXPECT_EQ(r.error(), "invalid_lap_credits");
    }
  }
}

TEST(LapDistance, LapCreditedLapsKeepNoDistanceCredit) {
  json::value record = J(R"({
      "lap_credits":{"s1":{"lap_numbers":[2]},"s2":{"lap_numbers":[1,"3",3.0]}},
      "distance_credits":{"s1":{"laps":{"2":{"distance_mm":10}}},
                          "s2":{"laps":{"1":{"distance_mm":1},"3":{"distance_mm":3},"4":{"distance_mm":4}}},
                          "s3":{"laps":{}},"s4":{}},
      "distance_ack":{"s1":{"2":{"distance_mm":10}},"s2":{"3":{"distance_mm":3},"1":{"distance_mm":1}},"s5":{}}})");
  // Session s1 disappears from both members because its only lap is credited. In s2 just lap 1
  // goes: "3" and 3.0 are not integers, so lap 3 keeps its distance. Sessions left without laps
  // are dropped, including s3, s4 and s5, which had none to begin with.
  progression::drop_lap_credited_distances(record);
  EXPECT_EQ(test::compact(record),
            R"({"lap_credits":{"s1":{"lap_numbers":[2]},"s2":{"lap_numbers":[1,"3",3.0]}},)"
            R"("distance_credits":{"s2":{"laps":{"3":{"distance_mm":3},"4":{"distance_mm":4}}}},)"
            R"("distance_ack":{"s2":{"3":{"distance_mm":3}}}})");
  json::value plain =
      J(R"({"distance_credits":{"a":{"laps":{}},"b":{"laps":{"1":{"distance_mm":1}}}}})");
  // Without lap_credits the empty session is still removed, and no distance_ack member is added.
  progression::drop_lap_credited_distances(plain);
  EXPECT_EQ(test::compact(plain), R"({"distance_credits":{"b":{"laps":{"1":{"distance_mm":1}}}}})");
}
