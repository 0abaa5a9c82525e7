/*
 * Calls the fuel, chassis, course and engine builders directly and compares their JSON as text.
 * Fuel also takes the engine state; the other three get just the sample, whose extras may offer
 * one figure under several member names. The tables pin which name is tried first, when an
 * unusable value lets the search go on and when it ends in null.
 */
#include "presentation/presentation.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::presentation;
using test::at;
using test::compact;
using test::parse;

namespace {

// The extras text is pasted in unchanged, so it can also be null or [1,2] to try an extras that is
// no object.
json::value with_extras(const std::string& extras) { return parse(R"({"extras":)" + extras + "}"); }

} // namespace

// Without a state, last_lap_valid and last_lap_refuel are null; with the engine's starting state
// they are false. valid_laps is 0 both times.
TEST(FuelMetrics, NullInputsAndEngineDefaults) {
  EXPECT_EQ(compact(presentation_fuel_metrics(nullptr, nullptr)),
            R"({"level_l":null,"capacity_l":null,"percent":null,"valid_laps":0,)"
            R"("per_lap_last_l":null,"per_lap_last_pct":null,"per_lap_avg_l":null,)"
            R"("per_lap_avg_pct":null,"per_lap_ema_l":null,"per_lap_ema_pct":null,)"
            R"("per_lap_est_l":null,"per_lap_est_pct":null,"last_lap_valid":null,)"
            R"("last_lap_refuel":null})");
  auto defaults = parse(R"({"fuel_history_l":[],"fuel_last_lap_used_l":null,)"
                        R"("fuel_last_lap_valid":false,"fuel_last_lap_refuel":false})");
  auto fuel = presentation_fuel_metrics(defaults, nullptr);
  EXPECT_EQ(at(fuel, "valid_laps"), "0");
  EXPECT_EQ(at(fuel, "last_lap_valid"), "false");
  EXPECT_EQ(at(fuel, "last_lap_refuel"), "false");
}

// Null and "abc" send the search on to the next name. The percentage is level / capacity * 100,
// held within 0 to 100: 30 of 60 gives 50.0, 70 of 60 gives 100.0 and -5 gives 0.0, while level_l
// itself is not limited. A capacity of 0 or less leaves the percentage null. 1e400 is too large
// for a double and reads as null.
TEST(FuelMetrics, LevelCapacityAndPercent) {
  struct Case {
    const char* extras;
    const char* level;
    const char* capacity;
    const char* percent;
  };
  const Case cases[] = {
      {R"({"fuel_level":null,"fuel_remaining_l":32.5})", "32.5", "null", "null"},
      {R"({"fuel_level":"abc","fuel":20})", "20.0", "null", "null"},
      {R"({"fuel_level":30,"fuel_capacity":60})", "30.0", "60.0", "50.0"},
      {R"({"fuel_level":70,"fuel_capacity":60})", "70.0", "60.0", "100.0"},
      {R"({"fuel_level":-5,"fuel_capacity":60})", "-5.0", "60.0", "0.0"},
      {R"({"fuel_level":5,"fuel_capacity":0})", "5.0", "0.0", "null"},
      {R"({"fuel_level":5,"fuel_capacity":-10})", "5.0", "-10.0", "null"},
      {R"({"fuel_liters":"15","fuel_total_l":"100"})", "15.0", "100.0", "15.0"},
      {R"({"fuel":" 15","fuel_capacity_l":true})", "null", "1.0", "null"},
      {R"({"fuel_level":1e400})", "null", "null", "null"},
  };
  for (const auto& c : cases) {
    auto fuel = presentation_fuel_metrics(nullptr, with_extras(c.extras));
    EXPECT_EQ(at(fuel, "level_l"), c.level) << c.extras;
    EXPECT_EQ(at(fuel, "capacity_l"), c.capacity) << c.extras;
    EXPECT_EQ(at(fuel, "percent"), c.percent) << c.extras;
  }
}

// State figures pass through unconverted, unlike those from extras: "4" stays text, 2 an integer
// and [1] an array. valid_laps is the length of the history array, 3 here, with "x" and null
// counted too.
TEST(FuelMetrics, StateFiguresAreCopiedUnderTheirNewNames) {
  auto state =
      parse(R"({"fuel_history_l":[1,"x",null],"fuel_last_lap_used_l":2.5,)"
            R"("fuel_last_lap_used_pct":"4","fuel_avg_lap_l":2,"fuel_avg_lap_pct":3.0,)"
            R"("fuel_ema_lap_l":[1],"fuel_ema_lap_pct":5,"fuel_lap_est_l":6,)"
            R"("fuel_lap_est_pct":7,"fuel_last_lap_valid":1,"fuel_last_lap_refuel":true})");
  EXPECT_EQ(compact(presentation_fuel_metrics(state, nullptr)),
            R"({"level_l":null,"capacity_l":null,"percent":null,"valid_laps":3,)"
            R"("per_lap_last_l":2.5,"per_lap_last_pct":"4","per_lap_avg_l":2,)"
            R"("per_lap_avg_pct":3.0,"per_lap_ema_l":[1],"per_lap_ema_pct":5,)"
            R"("per_lap_est_l":6,"per_lap_est_pct":7,"last_lap_valid":1,"last_lap_refuel":true})");
  // A history that is an object counts as 0 laps, though it has one member.
  EXPECT_EQ(
      at(presentation_fuel_metrics(parse(R"({"fuel_history_l":{"a":1}})"), nullptr), "valid_laps"),
      "0");
}

// Wheels stand in the order fl, fr, rl, rr. The tyre_ name comes before tire_, so 60 wins over 95,
// and "hot" lets temp_fr supply 70. Temperatures have no range limit here: -5 and 400 pass.
// body_height_m is multiplied by 1000, so 0.085 becomes 85.0 and true, read as 1, becomes 1000.0.
TEST(ChassisMetrics, WheelsRideHeightAndFixedMembers) {
  EXPECT_EQ(compact(presentation_chassis_metrics(nullptr)),
            R"({"loads":[0.0,0.0,0.0,0.0],"loads_available":false,)"
            R"("suspension_mm":[null,null,null,null],"temps":[null,null,null,null],)"
            R"("balance":0.0,"ride_height_mm":null})");
  struct Case {
    const char* extras;
    const char* member;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"tire_temp_fl":85})", "temps", "[85.0,null,null,null]"},
      {R"({"tyre_temp_rr":null,"tire_temp_rr":"90"})", "temps", "[null,null,null,90.0]"},
      {R"({"tyre_temp_fr":"hot","temp_fr":70})", "temps", "[null,70.0,null,null]"},
      {R"({"tyre_temp_fl":60,"tire_temp_fl":95})", "temps", "[60.0,null,null,null]"},
      {R"({"tyre_temp_fl":-5,"tyre_temp_rl":400})", "temps", "[-5.0,null,400.0,null]"},
      {R"({"suspension_mm_rl":42})", "suspension_mm", "[null,null,42.0,null]"},
      {R"({"suspension_mm_fl":"x","suspension_mm_fr":true})", "suspension_mm",
       "[null,1.0,null,null]"},
      {R"({"body_height_m":0.085})", "ride_height_mm", "85.0"},
      {R"({"body_height_m":-0.01})", "ride_height_mm", "-10.0"},
      {R"({"body_height_m":"0.1"})", "ride_height_mm", "100.0"},
      {R"({"body_height_m":true})", "ride_height_mm", "1000.0"},
      {R"({"body_height_m":" 0.1"})", "ride_height_mm", "null"},
      {"[1,2]", "temps", "[null,null,null,null]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(at(presentation_chassis_metrics(with_extras(c.extras)), c.member), c.expected)
        << c.extras;
}

// A position must be whole, from 1 to 99 and not above a known total: 5 of 4 gives null, 20 of 20
// stands. Null or unreadable text moves on to the next name, but a number out of range ends the
// search, so race_position 0 hides position 5. A total of 200 is dropped and leaves position 12 as
// it is.
TEST(CourseMetrics, PositionAndCarCount) {
  struct Case {
    const char* extras;
    const char* expected;
  };
  const Case cases[] = {
      {"null", R"({"position":null,"total_cars":null})"},
      {R"({"race_position":3,"race_total":16})", R"({"position":3,"total_cars":16})"},
      {R"({"race_position":5,"race_total":4})", R"({"position":null,"total_cars":4})"},
      {R"({"race_position":5})", R"({"position":5,"total_cars":null})"},
      {R"({"race_position":0,"position":5})", R"({"position":null,"total_cars":null})"},
      {R"({"race_position":null,"position":5})", R"({"position":5,"total_cars":null})"},
      {R"({"race_position":100})", R"({"position":null,"total_cars":null})"},
      {R"({"race_position":99.0})", R"({"position":99,"total_cars":null})"},
      {R"({"race_position":2.5})", R"({"position":null,"total_cars":null})"},
      {R"({"race_position":"7"})", R"({"position":7,"total_cars":null})"},
      {R"({"race_position":true})", R"({"position":1,"total_cars":null})"},
      {R"({"race_total":0,"car_count":20})", R"({"position":null,"total_cars":null})"},
      {R"({"race_total":"x","total_cars":20,"race_position":20})",
       R"({"position":20,"total_cars":20})"},
      {R"({"race_position":12,"race_total":200})", R"({"position":12,"total_cars":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(presentation_course_metrics(with_extras(c.extras))), c.expected) << c.extras;
}

// The order is turbo_bar, boost, boost_bar, and numeric text counts, so "1.2" beats 3. "nan" does
// not, so oil_pressure supplies the value. Neither figure is clamped, as -0.8 and 1e300 show.
TEST(EngineMetrics, FirstSourceThatHoldsAValue) {
  struct Case {
    const char* extras;
    const char* expected;
  };
  const Case cases[] = {
      {"null", R"({"turbo_bar":null,"oil_pressure_bar":null})"},
      {R"({"turbo_bar":null,"boost":1.2})", R"({"turbo_bar":1.2,"oil_pressure_bar":null})"},
      {R"({"boost":"1.2","boost_bar":3})", R"({"turbo_bar":1.2,"oil_pressure_bar":null})"},
      {R"({"boost_bar":-0.8,"oil_pressure":4})", R"({"turbo_bar":-0.8,"oil_pressure_bar":4.0})"},
      {R"({"oil_pressure_bar":"nan","oil_pressure":1e300})",
       R"({"turbo_bar":null,"oil_pressure_bar":1e+300})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(presentation_engine_metrics(with_extras(c.extras))), c.expected) << c.extras;
}
