#include "core/json.hpp"
#include "engine/coordinator.hpp"
#include "live/fuel.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quill;
using live::test::parse;

namespace {

json::value level(double litres, double capacity = 0.0) {
  json::object extras{{"fuel_level", litres}};
  if (capacity > 0.0) extras["fuel_capacity"] = capacity;
  return json::object{{"lap_number", 1}, {"extras", std::move(extras)}};
}

double num(const json::value& state, const char* key) { return state.at(key).to_number<double>(); }

class Fuel : public ::testing::Test {
protected:
  json::value state = engine::engine_default_section("runtime");
  void within_lap(const json::value& sample, json::value progress = nullptr) {
    live::live_update_fuel(state, sample, progress, false, true);
  }
  void lap_change(const json::value& sample, bool completed = true) {
    live::live_update_fuel(state, sample, nullptr, true, completed);
  }
};

} // namespace

TEST_F(Fuel, UseSumsDropsAndIgnoresSmallRises) {
  live::live_reset_fuel(state, level(50.0));
  for (double l : {49.8, 49.9, 49.5})
    within_lap(level(l));
  EXPECT_NEAR(num(state, "fuel_used_current_l"), 0.6, 1e-9);
  EXPECT_EQ(state.at("fuel_lap_has_refuel"), false);
  EXPECT_EQ(state.at("fuel_last_l"), 49.5);

  within_lap(level(50.0)); // +0.5 L: ignored
  EXPECT_EQ(state.at("fuel_lap_has_refuel"), false);
  EXPECT_NEAR(num(state, "fuel_used_current_l"), 0.6, 1e-9);
  within_lap(level(50.75)); // +0.75 L: a refuel
  EXPECT_EQ(state.at("fuel_lap_has_refuel"), true);
}

TEST_F(Fuel, EstimateFromProgress) {
  live::live_reset_fuel(state, level(50.0, 100.0));
  within_lap(level(48.8, 100.0), 0.04); // too early to project
  EXPECT_TRUE(state.at("fuel_lap_est_l").is_null());
  within_lap(level(48.8, 100.0), "0.5"); // progress as text never projects
  EXPECT_TRUE(state.at("fuel_lap_est_l").is_null());
  within_lap(level(48.8, 100.0), 0.5);
  EXPECT_NEAR(num(state, "fuel_lap_est_l"), 2.4, 1e-9);
  EXPECT_NEAR(num(state, "fuel_lap_est_pct"), 2.4, 1e-9);
  within_lap(level(48.8, 100.0), 0.01); // the estimate stays
  EXPECT_NEAR(num(state, "fuel_lap_est_l"), 2.4, 1e-9);
}

TEST_F(Fuel, LapChangeRecordsValidLapAndStartsNext) {
  live::live_reset_fuel(state, level(50.0, 60.0));
  within_lap(level(48.5, 60.0), 0.5);
  lap_change(level(47.0, 60.0));
  EXPECT_DOUBLE_EQ(num(state, "fuel_last_lap_used_l"), 3.0);
  EXPECT_NEAR(num(state, "fuel_last_lap_used_pct"), 5.0, 1e-12);
  EXPECT_EQ(state.at("fuel_last_lap_valid"), true);
  EXPECT_EQ(state.at("fuel_last_lap_refuel"), false);
  EXPECT_EQ(json::write_compact(state.at("fuel_history_l")), "[3.0]");
  EXPECT_NEAR(state.at("fuel_history_pct").as_array()[0].as_double(), 5.0, 1e-12);
  EXPECT_DOUBLE_EQ(num(state, "fuel_avg_lap_l"), 3.0);
  EXPECT_DOUBLE_EQ(num(state, "fuel_ema_lap_l"), 3.0);
  // The next fuel lap starts at the lap-change level.
  EXPECT_EQ(state.at("fuel_lap_start_l"), 47.0);
  EXPECT_EQ(state.at("fuel_used_current_l"), 0.0);
  EXPECT_TRUE(state.at("fuel_lap_est_l").is_null());

  within_lap(level(45.0, 60.0));
  lap_change(level(43.0, 60.0)); // a lap of 4.0 L
  EXPECT_EQ(json::write_compact(state.at("fuel_history_l")), "[3.0,4.0]");
  EXPECT_DOUBLE_EQ(num(state, "fuel_avg_lap_l"), 3.5);
  EXPECT_DOUBLE_EQ(num(state, "fuel_ema_lap_l"), 3.25);
}

TEST_F(Fuel, LapsThatDoNotCount) {
  // Not completed: the use is shown but not valid; the new lap still starts.
  live::live_reset_fuel(state, level(50.0));
  lap_change(level(47.0), false);
  EXPECT_DOUBLE_EQ(num(state, "fuel_last_lap_used_l"), 3.0);
  EXPECT_TRUE(state.at("fuel_last_lap_used_pct").is_null()); // capacity unknown
  EXPECT_EQ(state.at("fuel_last_lap_valid"), false);
  EXPECT_TRUE(state.at("fuel_history_l").as_array().empty());
  EXPECT_EQ(state.at("fuel_lap_start_l"), 47.0);

  // Refuelled during the lap.
  within_lap(level(20.0));
  within_lap(level(45.0));
  lap_change(level(44.0));
  EXPECT_EQ(state.at("fuel_last_lap_valid"), false);
  EXPECT_EQ(state.at("fuel_last_lap_refuel"), true);

  // Refuelled at the line: the level is above the start, the use is 0.
  lap_change(level(60.0));
  EXPECT_EQ(state.at("fuel_last_lap_used_l"), 0.0);
  EXPECT_EQ(state.at("fuel_last_lap_valid"), false);

  // A lap-change sample without a level starts no fuel lap.
  json::value no_level = parse(R"({"lap_number":4,"extras":{"fuel_level":"n/a"}})");
  lap_change(no_level);
  EXPECT_EQ(state.at("fuel_last_lap_valid"), false);
  EXPECT_TRUE(state.at("fuel_last_lap_used_l").is_null());
  EXPECT_TRUE(state.at("fuel_last_lap_used_pct").is_null());
  EXPECT_EQ(state.at("fuel_lap_has_missing_data"), true);
  EXPECT_EQ(state.at("fuel_lap_start_l"), 60.0);
  EXPECT_TRUE(state.at("fuel_history_l").as_array().empty());
}

TEST_F(Fuel, HistoryKeepsFiveWithMedian) {
  state.as_object()["fuel_history_l"] = json::array{2.9, 3.0, 3.1, 3.2, 3.3};
  live::live_record_fuel_usage(state.as_object(), "l", 3.4);
  EXPECT_EQ(json::write_compact(state.at("fuel_history_l")), "[3.0,3.1,3.2,3.3,3.4]");
  EXPECT_DOUBLE_EQ(num(state, "fuel_avg_lap_l"), 3.2);

  // A stored list that is already too long loses one entry per lap.
  state.as_object()["fuel_history_l"] = json::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  live::live_record_fuel_usage(state.as_object(), "l", 7.0);
  EXPECT_EQ(json::write_compact(state.at("fuel_history_l")), "[2.0,3.0,4.0,5.0,6.0,7.0]");
  EXPECT_DOUBLE_EQ(num(state, "fuel_avg_lap_l"), 4.5);

  // Unreadable entries sort last.
  state.as_object()["fuel_history_l"] = json::array{"x", 9.0};
  live::live_record_fuel_usage(state.as_object(), "l", 1.0);
  EXPECT_DOUBLE_EQ(num(state, "fuel_avg_lap_l"), 9.0);
}

TEST_F(Fuel, WrongTypedStateMembers) {
  // A smoothed value stored as text reads as NaN: the new one is null.
  state.as_object()["fuel_ema_lap_l"] = "3.0";
  live::live_record_fuel_usage(state.as_object(), "l", 4.0);
  EXPECT_TRUE(state.at("fuel_ema_lap_l").is_null());
  // A history that is not a list counts as empty.
  state.as_object()["fuel_history_pct"] = "oops";
  live::live_record_fuel_usage(state.as_object(), "pct", 5.0);
  EXPECT_EQ(json::write_compact(state.at("fuel_history_pct")), "[5.0]");
  // A used amount stored as text: the sum is unreadable and is stored as null.
  live::live_reset_fuel(state, level(50.0));
  state.as_object()["fuel_used_current_l"] = "0.1";
  within_lap(level(49.0), 0.5);
  EXPECT_TRUE(state.at("fuel_used_current_l").is_null());
  EXPECT_TRUE(state.at("fuel_lap_est_l").is_null());
}

TEST_F(Fuel, ResetWithoutLevel) {
  live::live_reset_fuel(state, parse(R"({"extras":{}})"));
  EXPECT_TRUE(state.at("fuel_lap_start_l").is_null());
  EXPECT_TRUE(state.at("fuel_last_l").is_null());
  EXPECT_EQ(state.at("fuel_lap_has_missing_data"), true);
  // The first usable level only sets the references, even at a lap change.
  lap_change(level(40.0));
  EXPECT_EQ(state.at("fuel_lap_start_l"), 40.0);
  EXPECT_EQ(state.at("fuel_last_l"), 40.0);
  EXPECT_TRUE(state.at("fuel_last_lap_used_l").is_null());
  EXPECT_EQ(state.at("fuel_last_lap_valid"), false);

  // A negative level is stored but marks the lap.
  live::live_reset_fuel(state, level(-1.0));
  EXPECT_EQ(state.at("fuel_lap_start_l"), -1.0);
  EXPECT_EQ(state.at("fuel_lap_has_missing_data"), true);

  // Level members are tried in order; capacity only when greater than 0.
  live::live_reset_fuel(
      state, parse(R"({"extras":{"fuel_level":null,"fuel_remaining_l":"12.5","fuel":3}})"));
  EXPECT_EQ(state.at("fuel_lap_start_l"), 12.5);
  within_lap(parse(R"({"extras":{"fuel":12.0,"fuel_total_l":"?","fuel_capacity_l":80}})"));
  EXPECT_EQ(state.at("fuel_capacity_l"), 80.0);
  // The first finite capacity decides, even when it is 0 and so not stored.
  within_lap(parse(R"({"extras":{"fuel":12.0,"fuel_total_l":0,"fuel_capacity_l":90}})"));
  EXPECT_EQ(state.at("fuel_capacity_l"), 80.0);
}
