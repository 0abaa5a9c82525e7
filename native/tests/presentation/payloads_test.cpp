/*
 * Exercises the builders that put together whole sample, motion, signature and lap payloads.
 * Parsed JSON goes in, and either the full compact text or single members are compared, so member
 * order and number form are part of what is checked. Two habits recur: figures from extras are
 * converted to numbers, while values from the state or the sample's top level are copied as they
 * stand. Missing inputs are given as null and still produce a complete object, except for the
 * signature, which then becomes null.
 */
#include "presentation/presentation.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace quill;
using namespace quill::presentation;
using test::at;
using test::compact;
using test::parse;

namespace {

// Leaves the state, track, progress, pit and row null, so what differs from the all-null payload
// can come only from the extras text.
json::value sample_payload_of_extras(const std::string& extras) {
  return presentation_sample_payload(nullptr, parse(R"({"extras":)" + extras + "}"), nullptr,
                                     nullptr, nullptr, nullptr);
}

// Returns the names in the object's own order, which lets a test speak of positions. The names are
// copied into strings, so the result does not depend on v staying alive. A value that is not an
// object is not accepted.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object())
    out.emplace_back(m.key());
  return out;
}

} // namespace

// With nothing to read, most members are null, but a few keep a fixed shape: steering_available,
// loads_available and the gforce flag are false, analysis_channels is an empty object, the four
// loads are 0.0 and valid_laps is 0. Comparing the full text also catches a member that is added,
// dropped or moved.
TEST(SamplePayload, AllInputsNull) {
  auto p = presentation_sample_payload(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(compact(p),
            R"({"steering_available":false,"packet_format":null,"wheel_rotation_rad":null,)"
            R"("analysis_channels":{},)"
            R"("race":{"state":null,"total_laps":null,"grid_position":null,"grid_size":null,)"
            R"("time_of_day_s":null,"theoretical_vmax_kph":null,"rpm_alert_min":null,)"
            R"("rpm_alert_max":null},)"
            R"("dynamics":{"altitude_m":null,"velocity_x":null,"velocity_z":null,"yaw_rate":null,)"
            R"("steering_rate_deg_s":null,"clutch_pct":null,"clutch_engagement_pct":null,)"
            R"("gearbox_rpm":null},)"
            R"("indicators":{"tcs_active":null,"asm_active":null,"handbrake_active":null,)"
            R"("lights_active":null,"high_beam_active":null,"rev_limiter_active":null,)"
            R"("has_turbo":null,"on_track":null},)"
            R"("track_name":null,"current_lap_time_s":null,"progress_ratio":null,)"
            R"("gforce":{"lat":null,"lon":null,"vertical":null,"available":false,)"
            R"("peak_lat_3s":null,"peak_brake_3s":null,"peak_accel_3s":null},)"
            R"("pit_stop":null,)"
            R"("tyres":{"loads":[0.0,0.0,0.0,0.0],"loads_available":false,)"
            R"("suspension_mm":[null,null,null,null],"temps":[null,null,null,null],)"
            R"("balance":0.0,"ride_height_mm":null},)"
            R"("fuel":{"level_l":null,"capacity_l":null,"percent":null,"valid_laps":0,)"
            R"("per_lap_last_l":null,"per_lap_last_pct":null,"per_lap_avg_l":null,)"
            R"("per_lap_avg_pct":null,"per_lap_ema_l":null,"per_lap_ema_pct":null,)"
            R"("per_lap_est_l":null,"per_lap_est_pct":null,"last_lap_valid":null,)"
            R"("last_lap_refuel":null},)"
            R"("course":{"position":null,"total_cars":null},)"
            R"("car":{"name":null,"id":null,"category":null},)"
            R"("engine_aux":{"turbo_bar":null,"oil_pressure_bar":null},)"
            R"("session_id":null,"lap_number":null,"lap_distance_m":null,"speed_kph":null,)"
            R"("rpm":null,"throttle":null,"brake":null,"gear":null,"steering":null,"pos_x":null,)"
            R"("pos_z":null})");
}

TEST(SamplePayload, ExtrasReadings) {
  struct Case {
    const char* extras;
    const char* group; // nullptr: a top-level member
    const char* member;
    const char* expected;
  };
  // Three ways of reading meet here. Measured figures become floating-point numbers: "7000" gives
  // 7000.0 and true gives 1.0, but a leading blank, "inf" and "nan" give null. total_laps is read
  // as a whole number, which accepts " 12 " and cuts 12.7 to 12. Indicators are copied untouched,
  // so 1, true and "yes" keep their types. steering_available goes by truthiness: the non-empty
  // text "no" counts as true, while 0 and [] count as false.
  const Case cases[] = {
      {R"({"gearbox_rpm":7000})", "dynamics", "gearbox_rpm", "7000.0"},
      {R"({"gearbox_rpm":"7000"})", "dynamics", "gearbox_rpm", "7000.0"},
      {R"({"gearbox_rpm":" 7000"})", "dynamics", "gearbox_rpm", "null"},
      {R"({"gearbox_rpm":true})", "dynamics", "gearbox_rpm", "1.0"},
      {R"({"gearbox_rpm":"inf"})", "dynamics", "gearbox_rpm", "null"},
      {R"({"gearbox_rpm":"nan"})", "dynamics", "gearbox_rpm", "null"},
      {R"({"clutch_pct":".5"})", "dynamics", "clutch_pct", "0.5"},
      {R"({"tcs_active":1})", "indicators", "tcs_active", "1"},
      {R"({"tcs_active":true})", "indicators", "tcs_active", "true"},
      {R"({"on_track":"yes"})", "indicators", "on_track", "\"yes\""},
      {R"({"total_laps":12.7})", "race", "total_laps", "12"},
      {R"({"total_laps":" 12 "})", "race", "total_laps", "12"},
      {R"({"total_laps":"twelve"})", "race", "total_laps", "null"},
      {R"({"rpm_alert_max":"1e3"})", "race", "rpm_alert_max", "1000.0"},
      {R"({"lateral_g":"0.5"})", "gforce", "available", "true"},
      {R"({"lateral_g":null})", "gforce", "available", "false"},
      {R"({"vertical_g":-1})", "gforce", "vertical", "-1.0"},
      {R"({"steering_available":"no"})", nullptr, "steering_available", "true"},
      {R"({"steering_available":0})", nullptr, "steering_available", "false"},
      {R"({"steering_available":[]})", nullptr, "steering_available", "false"},
      {R"({"packet_format":"~"})", nullptr, "packet_format", "\"~\""},
      {R"({"wheel_rotation_rad":2})", nullptr, "wheel_rotation_rad", "2.0"},
  };
  for (const auto& c : cases) {
    // p needs a name of its own because v may refer to an object inside it.
    auto p = sample_payload_of_extras(c.extras);
    const json::value& v = c.group ? p.as_object().at(c.group) : p;
    EXPECT_EQ(at(v, c.member), c.expected) << c.extras;
  }
}

// An extras of 5 is treated as if it had no members, while the sample's own members still come
// through. pos_y does not appear under its own name: its value 2 turns up as altitude_m in
// dynamics.
TEST(SamplePayload, ExtrasNotAnObjectStillCopiesTheSample) {
  auto sample = parse(R"({"extras":5,"session_id":"s1","lap_number":2,"lap_distance_m":10.5,)"
                      R"("speed_kph":120,"rpm":6000.0,"throttle":1,"brake":0,"gear":"N",)"
                      R"("steering":-0.1,"pos_x":1,"pos_y":2,"pos_z":3,"timestamp":"t"})");
  auto p = presentation_sample_payload(nullptr, sample, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(at(p, "steering_available"), "false");
  EXPECT_EQ(at(p, "packet_format"), "null");
  EXPECT_EQ(at(p, "race"),
            R"({"state":null,"total_laps":null,"grid_position":null,"grid_size":null,)"
            R"("time_of_day_s":null,"theoretical_vmax_kph":null,"rpm_alert_min":null,)"
            R"("rpm_alert_max":null})");
  EXPECT_EQ(at(p.as_object().at("dynamics"), "altitude_m"), "2");
  EXPECT_EQ(at(p.as_object().at("gforce"), "available"), "false");
  auto all = keys(p);
  // The loop below indexes up to 27, so a shorter list has to stop the test here.
  ASSERT_EQ(all.size(), 28u);
  std::string tail;
  // Positions 0 to 16 hold the computed members, from steering_available to engine_aux. The 11
  // copied from the sample start at 17 with session_id, and their number forms survive: 120 stays
  // an integer and 6000.0 stays floating.
  for (std::size_t i = 17; i < 28; ++i)
    tail += all[i] + "=" + at(p, all[i]) + ";";
  EXPECT_EQ(tail, "session_id=\"s1\";lap_number=2;lap_distance_m=10.5;speed_kph=120;rpm=6000.0;"
                  "throttle=1;brake=0;gear=\"N\";steering=-0.1;pos_x=1;pos_z=3;");
}

TEST(SamplePayload, EngineStateTrackPitAndRow) {
  auto state = parse(R"({"race_state":"waiting","grid_position":null,"grid_size":null,)"
                     R"("current_lap_time_s":0.0,"lat_g":0.0,"lon_g":0.0,"peak_lat_3s":0.0,)"
                     R"("peak_brake_3s":0.0,"peak_accel_3s":0.0,"fuel_history_l":[1,2]})");
  auto sample = parse(R"({"extras":{"car_id":24,"lateral_g":0.3}})");
  auto pit = parse(R"({"count":1,"current":null})");
  auto row = parse(R"({"car_id":24,"car_category":"gr3"})");
  auto p = presentation_sample_payload(state, sample, json::value("Tsukuba"), json::value(0.42),
                                       pit, row);
  EXPECT_EQ(at(p.as_object().at("race"), "state"), "\"waiting\"");
  EXPECT_EQ(at(p.as_object().at("race"), "grid_position"), "null");
  EXPECT_EQ(at(p, "current_lap_time_s"), "0.0");
  EXPECT_EQ(at(p, "gforce"),
            R"({"lat":0.0,"lon":0.0,"vertical":null,"available":true,"peak_lat_3s":0.0,)"
            R"("peak_brake_3s":0.0,"peak_accel_3s":0.0})");
  EXPECT_EQ(at(p, "track_name"), "\"Tsukuba\"");
  EXPECT_EQ(at(p, "progress_ratio"), "0.42");
  EXPECT_EQ(at(p, "pit_stop"), R"({"count":1,"current":null})");
  EXPECT_EQ(at(p.as_object().at("fuel"), "valid_laps"), "2");
  EXPECT_EQ(at(p, "car"), R"({"name":"180SX Type X '96","id":24,"category":"GR3"})");
}

// Delta is merged over the finished members and prediction over that, so the later one wins:
// shared goes from 1 to 2. An overwritten member keeps its place, as throttle shows, and new ones
// are added at the end. is_partial takes its value from ignore_first_lap_completion.
TEST(MotionPayload, MembersThenMergedDeltaAndPrediction) {
  EXPECT_EQ(compact(presentation_motion_payload(nullptr, nullptr, nullptr, nullptr, nullptr)),
            R"({"session_id":null,"lap_number":null,"race_state":null,"is_partial":null,)"
            R"("current_lap_time_s":null,"progress_ratio":null,"throttle":null,"brake":null,)"
            R"("clutch_pct":null,"engine":{"speed_kph":null,"rpm":null,"gear":null,)"
            R"("rpm_alert_max":null,"max_speed_kph":null,"max_rpm":null},)"
            R"("gforce":{"lat":null,"lon":null,"vertical":null}})");

  auto state = parse(R"({"race_state":"running","ignore_first_lap_completion":true,)"
                     R"("current_lap_time_s":12.5,"max_speed_kph":200,"max_rpm":8000.0,)"
                     R"("lat_g":0.5,"lon_g":-0.2})");
  // Conversion depends on where a value sits: in extras "42.5" becomes 42.5, true becomes 1.0 and
  // "x" becomes null, while rpm 7000 and gear "N" at the top level are copied as they are.
  auto sample = parse(R"({"session_id":"s","lap_number":3,"throttle":0.9,"brake":0,)"
                      R"("speed_kph":150.5,"rpm":7000,"gear":"N",)"
                      R"("extras":{"clutch_pct":"42.5","rpm_alert_max":true,"vertical_g":"x"}})");
  auto delta = parse(R"({"throttle":"replaced","best_lap_delta_s":-0.3,"shared":1})");
  auto prediction = parse(R"({"shared":2,"predicted_lap_s":90.1})");
  EXPECT_EQ(
      compact(presentation_motion_payload(state, sample, json::value(0.25), delta, prediction)),
      R"({"session_id":"s","lap_number":3,"race_state":"running","is_partial":true,)"
      R"("current_lap_time_s":12.5,"progress_ratio":0.25,"throttle":"replaced","brake":0,)"
      R"("clutch_pct":42.5,"engine":{"speed_kph":150.5,"rpm":7000,"gear":"N",)"
      R"("rpm_alert_max":1.0,"max_speed_kph":200,"max_rpm":8000.0},)"
      R"("gforce":{"lat":0.5,"lon":-0.2,"vertical":null},)"
      R"("best_lap_delta_s":-0.3,"shared":2,"predicted_lap_s":90.1})");

  auto leading_blank = parse(R"({"extras":{"clutch_pct":" 42.5"}})");
  // An array, a number or a text in place of delta and prediction is ignored, which leaves the 11
  // basic members. The clutch text starts with a blank and so reads as null.
  for (const char* not_object : {"[1,2]", "3", "\"x\""}) {
    auto m = presentation_motion_payload(nullptr, leading_blank, nullptr, parse(not_object),
                                         parse(not_object));
    EXPECT_EQ(m.as_object().size(), 11u) << not_object;
    EXPECT_EQ(at(m, "clutch_pct"), "null");
  }
}

// An array under path is used even when empty, which gives null; a path of another type, such as
// {}, lets points take over. Entries need two readable numbers at the front: [1,2,3] gives
// [1.0,2.0] and ["3","4"] gives [3.0,4.0], while [7], [1,null] and [true,"x"] are dropped. If no
// point is left the whole result is null.
TEST(SignaturePayload, PointsAndExtent) {
  struct Case {
    const char* reference;
    const char* expected;
  };
  // Limits missing from the reference are worked out from the points: z values 0, 5 and -3 give
  // min_z -3.0 and max_z 5.0. A limit that is present takes precedence, so min_x -500 stands
  // although the smallest x is 1. That holds even when it cannot be read: max_z null and min_z
  // "bad" come out as null, not as the computed figure.
  const Case cases[] = {
      {"null", "null"},
      {R"({"name":"x"})", "null"},
      {R"({"points":[[7],[1,null],5,{"x":1}]})", "null"},
      {R"({"path":[],"points":[[1,2]]})", "null"},
      {R"({"path":{},"points":[[1,2]]})",
       R"({"path":[[1.0,2.0]],"min_x":1.0,"max_x":1.0,"min_z":2.0,"max_z":2.0})"},
      {R"({"points":[[0,0],[10,5],[4,-3]]})",
       R"({"path":[[0.0,0.0],[10.0,5.0],[4.0,-3.0]],"min_x":0.0,"max_x":10.0,"min_z":-3.0,)"
       R"("max_z":5.0})"},
      {R"({"points":[[7],[1,2,3],["3","4"],[true,"x"]]})",
       R"({"path":[[1.0,2.0],[3.0,4.0]],"min_x":1.0,"max_x":3.0,"min_z":2.0,"max_z":4.0})"},
      {R"({"path":[[1,2],[3,4]],"min_x":-500,"max_z":null})",
       R"({"path":[[1.0,2.0],[3.0,4.0]],"min_x":-500.0,"max_x":3.0,"min_z":2.0,"max_z":null})"},
      {R"({"path":[[1,2]],"max_x":"12.5","min_z":"bad"})",
       R"({"path":[[1.0,2.0]],"min_x":1.0,"max_x":12.5,"min_z":null,"max_z":2.0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(presentation_signature_payload(parse(c.reference))), c.expected)
        << c.reference;
}

// Sector source and thresholds are filled in even without a state, with the lap split at one third
// and two thirds. The remaining members are null then.
TEST(LapPayload, NullAndDefaultState) {
  EXPECT_EQ(compact(presentation_lap_payload(nullptr, nullptr)),
            R"({"is_partial":null,"sector_source":"estimated_thirds",)"
            R"("sector_thresholds":[0.3333333333333333,0.6666666666666666],)"
            R"("theoretical_best_lap_s":null,"progress_ratio":null,"track_name":null,)"
            R"("race_state":null,"current_lap_time_s":null,"last_lap_time_s":null,)"
            R"("best_lap_time_s":null,"current_lap_sector_times":null,)"
            R"("current_sector_delta_to_best":null,"best_sector_times":null})");
  // These are starting values apart from the numeric track name, which shows that
  // inferred_track_name is copied without being turned into text. The all-null best sectors give
  // no theoretical best.
  auto defaults = parse(R"({"race_state":"waiting","ignore_first_lap_completion":true,)"
                        R"("current_lap_time_s":0.0,"last_lap_time_s":null,"best_lap_time_s":null,)"
                        R"("current_lap_sector_times":[null,null,null],)"
                        R"("current_sector_delta_to_best":[null,null,null],)"
                        R"("best_sector_times":[null,null,null],"inferred_track_name":7})");
  auto lap = presentation_lap_payload(defaults, json::value(0.42));
  EXPECT_EQ(at(lap, "is_partial"), "true");
  EXPECT_EQ(at(lap, "theoretical_best_lap_s"), "null");
  EXPECT_EQ(at(lap, "progress_ratio"), "0.42");
  EXPECT_EQ(at(lap, "track_name"), "7");
  EXPECT_EQ(at(lap, "race_state"), "\"waiting\"");
  EXPECT_EQ(at(lap, "current_lap_time_s"), "0.0");
  EXPECT_EQ(at(lap, "best_sector_times"), "[null,null,null]");
  EXPECT_EQ(at(lap, "sector_source"), "\"estimated_thirds\"");
}

TEST(LapPayload, TheoreticalBestNeedsThreePositiveNumbers) {
  struct Case {
    const char* best;
    const char* expected;
  };
  const Case cases[] = {
      {"[30.5,41.25,28.0]", "99.75"},
      {"[30,41,28]", "99.0"},
      {"[30.5,null,28.0]", "null"},
      {"[30.5,0,28.0]", "null"},
      {"[30.5,-1,28.0]", "null"},
      {"[30.5,41.25]", "null"},
      {"[30.5,41.25,28.0,1.0]", "null"},
      {R"([30.5,"41.25",28.0])", "null"},
      {R"({"a":1})", "null"},
  };
  for (const auto& c : cases) {
    // The case text is placed into a state with no other member, so only best_sector_times can
    // affect the result.
    auto state = parse(std::string(R"({"best_sector_times":)") + c.best + "}");
    EXPECT_EQ(at(presentation_lap_payload(state, nullptr), "theoretical_best_lap_s"), c.expected)
        << c.best;
  }
}
