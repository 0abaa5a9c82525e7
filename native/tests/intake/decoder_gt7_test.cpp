#include "intake/decoder.hpp"
#include "intake/packet.hpp"
#include "intake/packet_members.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace quill;

// The result is used without a check, so the text must be a valid JSON object, as the literals
// here are.
json::object fields_of(std::string_view text) { return json::parse(text)->as_object(); }

std::vector<std::uint8_t> datagram(const json::object& f, std::string_view variant = "C",
                                   std::uint32_t seed = 0x0BADF00D) {
  auto d = standin::console_datagram(f, variant, seed);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return *d;
}

// Two kinds of "no sample" are kept apart: an error from the decoder fails the test, while an
// empty optional inside a good result is the normal answer for a refused datagram, which tests may
// expect.
std::optional<json::object> decode(const std::vector<std::uint8_t>& d, json::object& state) {
  auto r =
      intake::decoder_decode_gt7(d, "s1", json::value("2026-12-13T23:37:00.000000+00:00"), state);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : std::nullopt;
}

// Decodes with a fresh state, so nothing of an earlier datagram (position, lap, preferred
// constant) can affect the sample.
std::optional<json::object> decode(std::string_view fields, std::string_view variant = "C") {
  json::object state;
  return decode(datagram(fields_of(fields), variant), state);
}

// A copy: the samples read here are mostly temporaries.
json::object extras(const json::object& s) { return s.at("extras").as_object(); }

TEST(Gt7Builder, SampleCoreMembersAndStateOrder) {
  json::object state;
  auto s = decode(datagram(fields_of(R"({"position_x":1,"position_y":2,"position_z":3,
      "speed_mps":10,"rpm":6000,"throttle_raw":255,"brake_raw":51,"gear":3,"suggested_gear":4,
      "wheel_rotation_rad":0.5,"current_lap":3,"packet_id":10})")),
                  state);
  ASSERT_TRUE(s);
  EXPECT_EQ(json::write_compact(s->at("timestamp")), "\"2026-12-13T23:37:00.000000+00:00\"");
  EXPECT_EQ(s->at("session_id"), json::value("s1"));
  EXPECT_EQ(s->at("lap_number"), json::value(3));
  // The first datagram has no earlier position to measure from, so the distance starts at 0.0
  // although the car stands at (1, 2, 3).
  EXPECT_EQ(s->at("lap_distance_m"), json::value(0.0));
  // 10 m/s times 3.6.
  EXPECT_DOUBLE_EQ(s->at("speed_kph").as_double(), 36.0);
  EXPECT_EQ(s->at("throttle"), json::value(100.0));
  // A raw pedal value runs to 255: 51 * 100 / 255 is 20 percent.
  EXPECT_EQ(s->at("brake"), json::value(51 * 100.0 / 255));
  EXPECT_EQ(s->at("gear"), json::value(3));
  // Radians become degrees, about 28.65 here; 0.5 has an exact float form, so the comparison can
  // be exact.
  EXPECT_EQ(s->at("steering"), json::value(0.5 * 57.29577951308232));
  EXPECT_EQ(extras(*s).at("suggested_gear"), json::value(4));
  EXPECT_EQ(extras(*s).at("xor_key"), json::value("0xDEADBEEF"));
  // The keys are gathered in stored order, because the order of the state's members is part of
  // what is checked.
  std::vector<std::string> keys;
  for (const auto& kv : state)
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"preferred_xor_key", "previous_position", "lap_progress",
                                      "lap_number", "last_lap_distance", "previous_sample"}));
  // The state holds the constant as a number, while the sample shows it as hexadecimal text.
  EXPECT_EQ(state.at("preferred_xor_key"), json::value(0xDEADBEEFu));
  EXPECT_EQ(json::write_compact(state.at("previous_position")), "[1.0,2.0,3.0]");
  EXPECT_EQ(state.at("previous_sample"), json::value(*s));
}

// The time stamp is any JSON value the caller chooses, copied into the sample unchanged.
TEST(Gt7Builder, TimeStampOfAnyKindIsCopiedUnchanged) {
  const auto d = datagram(fields_of(R"({"speed_mps":10,"rpm":3000})"));
  for (std::string_view text : {R"(null)", R"(-7)", R"(18446744073709551615)", R"(1.5)", R"("")",
                                R"("a text longer than a short one")", R"([])", R"({})",
                                R"({"at":[1,2.5,"x",null,true,{"deep":[[-3]]}],"zone":"UTC"})"}) {
    const json::value stamp = *json::parse(text);
    json::object state;
    auto s = intake::decoder_decode_gt7(d, "", stamp, state);
    ASSERT_TRUE(s && *s) << text;
    // Comparing the written text also catches a change of number kind: 18446744073709551615, the
    // largest unsigned 64-bit value, would lose digits if it passed through a double.
    EXPECT_EQ(json::write_compact((*s)->at("timestamp")), json::write_compact(stamp)) << text;
    // The time stamp must also stay the first member of the sample.
    EXPECT_EQ((*s)->begin()->key(), "timestamp");
  }
}

TEST(Gt7Builder, LapDistanceFollowsPositionsAndLapChanges) {
  json::object state;
  // Sends one position and lap through the shared state. Each expected distance below builds on
  // the calls before it, so a step cannot be moved or removed alone.
  auto at = [&](double x, int lap) {
    json::object f;
    f["position_x"] = x;
    f["current_lap"] = lap;
    if (x > 300) f["sway_raw"] = x; // a member more: the stored previous sample changes shape
    auto s = decode(datagram(f), state);
    // The stored previous sample is the sample, whether refreshed in place or replaced.
    EXPECT_EQ(json::write_compact(state.at("previous_sample")), json::write_compact(*s));
    return s;
  };
  EXPECT_EQ(at(0, 0)->at("lap_number"), json::value(1));
  // The lap number is normalised, but the extras keep the raw -1.
  EXPECT_EQ(extras(*at(0, -1)).at("raw_lap_number"), json::value(-1));
  EXPECT_EQ(at(10, 1)->at("lap_distance_m"), json::value(10.0));      // 0, -1 and 1 are all lap 1
  EXPECT_EQ(at(160, 1)->at("lap_distance_m"), json::value(160.0));    // a 150 m step counts
  EXPECT_EQ(at(310.01, 1)->at("lap_distance_m"), json::value(160.0)); // 150.01 m does not
  EXPECT_EQ(at(320.01, 1)->at("lap_distance_m").as_double(), 170.0);  // measured from 310.01
  // The 79.99 m from 320.01 to 400 would be short enough to count, but the lap change drops them.
  EXPECT_EQ(at(400, 2)->at("lap_distance_m"), json::value(0.0));      // a new lap restarts at 0
  EXPECT_EQ(at(405, 2)->at("lap_distance_m"), json::value(5.0));
  // A non-integer stored lap number counts as a lap change.
  state["lap_number"] = 2.0;
  // Had the lap been seen as unchanged, the step from 405 to 410 would have given 10.0.
  EXPECT_EQ(at(410, 2)->at("lap_distance_m"), json::value(0.0));
}

TEST(Gt7Builder, ShortVariantHasNoSteeringOrDriverAidOutputs) {
  auto s = decode(R"({"throttle_raw":100})", "A");
  ASSERT_TRUE(s);
  // extras() returns a copy; binding it to a const reference keeps that copy alive to the end of
  // the test.
  const auto& e = extras(*s);
  // With no steering in the packet the sample still carries 0.0, so steering_available is what
  // tells this from a wheel held straight.
  EXPECT_EQ(s->at("steering"), json::value(0.0));
  EXPECT_TRUE(e.at("wheel_rotation_rad").is_null());
  EXPECT_EQ(e.at("steering_available"), json::value(false));
  EXPECT_EQ(e.at("packet_format"), json::value("A"));
  EXPECT_EQ(e.at("packet_size"), json::value(296));
  EXPECT_EQ(e.at("xor_key"), json::value("0xDEADBEAF"));
  EXPECT_EQ(e.at("brake_output_available"), json::value(false));
  // These members are left out altogether, unlike wheel_rotation_rad above, which is present as
  // null.
  for (const char* k : {"brake_output_pct", "throttle_output_pct", "tcs_cut_pct", "abs_release_pct",
                        "sway_raw", "surface_code_fl"})
    EXPECT_FALSE(e.contains(k)) << k;
  EXPECT_EQ(extras(*decode("{}", "B")).at("packet_format"), json::value("B"));
  EXPECT_EQ(extras(*decode("{}", "~")).at("packet_format"), json::value("~"));
  EXPECT_EQ(extras(*decode("{}", "C")).at("packet_format"), json::value("C"));
}

TEST(Gt7Builder, DriverAidOutputs) {
  // Filtered values equal to the raw ones mean that nothing was held back, so both aid members are
  // present with 0.0.
  auto s = decode(R"({"throttle_raw":255,"throttle_filtered_raw":255,"brake_raw":255,
                      "brake_filtered_raw":255})");
  const auto& e = extras(*s);
  EXPECT_EQ(e.at("brake_output_pct"), json::value(100.0));
  EXPECT_EQ(e.at("throttle_output_pct"), json::value(100.0));
  EXPECT_EQ(e.at("tcs_cut_pct"), json::value(0.0));
  EXPECT_EQ(e.at("abs_release_pct"), json::value(0.0));
  auto cut = decode(R"({"throttle_raw":255,"throttle_filtered_raw":51,"brake_raw":102,
                        "brake_filtered_raw":51})");
  // The cut is a difference in percentage points, not a share of the input: 255 is 100 percent and
  // 51 is 20, which leaves 80.
  EXPECT_DOUBLE_EQ(extras(*cut).at("tcs_cut_pct").as_double(), 80.0);
  // 102 is 40 percent and 51 is 20, so 20 points were released; as a share of the input it would
  // have been 50.
  EXPECT_DOUBLE_EQ(extras(*cut).at("abs_release_pct").as_double(), 20.0);
}

TEST(Gt7Builder, PacketAndRaceFields) {
  auto s = decode(R"({"flags":3075,"packet_id":4294967295,"rpm_alert_max":40000,
      "rpm_alert_min":100,"best_lap_ms":-1,"last_lap_ms":83456,"time_of_day_ms":-1500,
      "race_position":3,"race_total":16,"calculated_max_speed":-2,"total_laps":5})");
  const auto& e = extras(*s);
  // 3075 is 0x0C03, which has four bits set, matching the four flags expected true below; the
  // other six must be false.
  EXPECT_EQ(e.at("flags"), json::value(0x0C03));
  for (const char* k : {"on_track", "paused", "asm_active", "tcs_active"})
    EXPECT_EQ(e.at(k), json::value(true)) << k;
  for (const char* k : {"handbrake_active", "lights_active", "high_beam_active",
                        "rev_limiter_active", "has_turbo", "loading"})
    EXPECT_EQ(e.at(k), json::value(false)) << k;
  // The extras read the id as a signed 32-bit number, so 4294967295 becomes -1.
  EXPECT_EQ(e.at("packet_id"), json::value(-1));
  // Read as signed 16 bits: 40000 - 65536 = -25536.
  EXPECT_EQ(e.at("rpm_alert_max"), json::value(-25536));
  EXPECT_EQ(e.at("rpm_alert_min"), json::value(100));
  // A negative time is converted like any other: -1 ms gives -0.001 s, not null.
  EXPECT_EQ(e.at("best_lap_time_s"), json::value(-0.001));
  EXPECT_EQ(e.at("last_lap_time_s"), json::value(83.456));
  EXPECT_EQ(e.at("time_of_day_s"), json::value(-1.5));
  EXPECT_EQ(e.at("grid_position"), json::value(3));
  EXPECT_EQ(e.at("grid_size"), json::value(16));
  EXPECT_EQ(e.at("theoretical_vmax_kph"), json::value(-2));
  EXPECT_EQ(e.at("total_laps"), json::value(5));
  // The packet fields keep the unsigned reading.
  EXPECT_EQ(e.at("packet_fields").at("packet_id"), json::value(4294967295u));
}

TEST(Gt7Builder, CarCategoryAndIdentity) {
  const std::pair<std::string, const char*> categories[] = {
      {"gr3", "GR3"},   {"GRX", "GRX"},    {"GT3", nullptr},
      {"GR-", nullptr}, {"GR3X", nullptr}, {"GR", nullptr},
  };
  for (const auto& [text, want] : categories) {
    json::object f;
    f["car_category_raw"] = text;
    // decode() needs a state it can write to; the temporary object gives each category a fresh one
    // that lives until the call is done.
    auto s = decode(datagram(f), *std::make_unique<json::object>());
    const json::value* got = extras(*s).if_contains("car_category");
    if (want)
      EXPECT_EQ(got ? *got : json::value(), json::value(want)) << text;
    else
      EXPECT_EQ(got, nullptr) << text;
  }
  EXPECT_EQ(extras(*decode(R"({"car_id":1})")).at("car_id"), json::value(1));
  auto car = decode(R"({"car_id":19999})");
  // The written text shows that the code is an integer, 19999 and not 19999.0.
  EXPECT_EQ(json::write_compact(extras(*car).at("car_code")), "19999");
  EXPECT_EQ(extras(*car).at("car_id_confidence"), json::value(1.0));
  EXPECT_EQ(extras(*car).at("car_code_offset"), json::value(292));
  // The accepted ids tested above are 1 and 19999; their outer neighbours 0 and 20000, and a
  // negative id, must leave out the four members together.
  for (const char* f : {R"({"car_id":0})", R"({"car_id":20000})", R"({"car_id":-5})"})
    for (const char* k : {"car_code", "car_id", "car_id_confidence", "car_code_offset"})
      EXPECT_FALSE(extras(*decode(f)).contains(k)) << f << k;
}

TEST(Gt7Builder, FuelPowertrainAndSuggestedGear) {
  struct Case {
    const char* fields;
    // The kind of number matters in these values: 4 and 4.0 are different JSON values, so a gear
    // is written as an integer and a level as a double.
    std::vector<std::pair<const char*, json::value>> present;
    std::vector<const char*> absent;
  };
  // Each row pins a range or a conversion. A fuel capacity below the level is dropped and the
  // level kept, but a level of 250 is itself dropped and its capacity of 100 kept. Boost is read
  // less 1, so 1.0 gives 0.0 bar, and 6.5 falls out of range. Clutch values are fractions turned
  // into percent, so 1.5 gives no member. A suggested gear of 15 is left out, while 4 is kept.
  const Case cases[] = {
      {R"({"fuel_level":30,"fuel_capacity":20})", {{"fuel_level", 30.0}}, {"fuel_capacity"}},
      {R"({"fuel_level":250,"fuel_capacity":100})", {{"fuel_capacity", 100.0}}, {"fuel_level"}},
      {R"({"fuel_level":20,"fuel_capacity":20})",
       {{"fuel_level", 20.0}, {"fuel_capacity", 20.0}},
       {}},
      {R"({"boost_raw":1.0})", {{"turbo_bar", 0.0}}, {}},
      {R"({"boost_raw":6.5})", {}, {"turbo_bar"}},
      {R"({"clutch":0.5,"clutch_engagement":1.0,"rpm_after_clutch":30000,"oil_pressure_bar":15})",
       {{"clutch_pct", 50.0},
        {"clutch_engagement_pct", 100.0},
        {"gearbox_rpm", 30000.0},
        {"oil_pressure_bar", 15.0}},
       {}},
      {R"({"clutch":1.5,"rpm_after_clutch":-1,"oil_pressure_bar":null})",
       {},
       {"clutch_pct", "gearbox_rpm", "oil_pressure_bar"}},
      {R"({"suggested_gear":15})", {}, {"suggested_gear"}},
      {R"({"suggested_gear":4})", {{"suggested_gear", 4}}, {}},
      {R"({"sway_raw":0.5,"heave_raw":null})", {{"sway_raw", 0.5}}, {"heave_raw"}},
  };
  for (const Case& c : cases) {
    auto s = decode(c.fields);
    ASSERT_TRUE(s) << c.fields;
    for (const auto& [k, v] : c.present)
      EXPECT_EQ(extras(*s).at(k), v) << c.fields << " " << k;
    for (const char* k : c.absent)
      EXPECT_FALSE(extras(*s).contains(k)) << c.fields << " " << k;
  }
}

TEST(Gt7Builder, ClearUndecipherableAndImplausibleDatagrams) {
  // A clear datagram: eight zero digits, no preferred constant stored.
  json::object state;
  auto clear = standin::console_plaintext(json::object(), "C");
  auto s = decode(*clear, state);
  ASSERT_TRUE(s);
  EXPECT_EQ(extras(*s).at("xor_key"), json::value("0x00000000"));
  EXPECT_FALSE(state.contains("preferred_xor_key"));

  // Random bytes of a game length: no sample, the state untouched.
  const json::object before = state;
  std::vector<std::uint8_t> noise(368);
  // A fixed formula instead of a random source gives the same bytes on every run.
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  EXPECT_FALSE(decode(noise, state));
  EXPECT_FALSE(decode(std::vector<std::uint8_t>(296, 0), state));
  EXPECT_EQ(state, before);

  // Too fast: no sample, but the distance it drove stays counted.
  json::object f;
  // The clear datagram above left the previous position at the origin, so this is a step of 100 m,
  // within the limit that counts.
  f["position_x"] = 100.0;
  f["speed_mps"] = 140.0; // 504 km/h
  EXPECT_FALSE(decode(datagram(f), state));
  EXPECT_EQ(state.at("lap_progress"), json::value(100.0));
  // The refused sample moves lap_progress on but not last_lap_distance.
  EXPECT_EQ(state.at("last_lap_distance"), json::value(0.0));
  f["speed_mps"] = 10.0;
  f["position_x"] = 110.0;
  // The 100 m of the refused datagram plus this step of 10 m.
  EXPECT_EQ(decode(datagram(f), state)->at("lap_distance_m"), json::value(110.0));
}

TEST(Gt7Builder, PositionJumpIsMarkedNotRejected) {
  json::object state;
  json::object f;
  ASSERT_TRUE(decode(datagram(f), state));
  // A step of exactly 150 m is still unmarked; the next one, from 150 to 300.5, is 150.5 m and
  // gets the mark.
  f["position_z"] = 150.0;
  auto same = decode(datagram(f), state);
  EXPECT_FALSE(extras(*same).contains("position_discontinuity"));
  f["position_z"] = 300.5;
  auto jump = decode(datagram(f), state);
  ASSERT_TRUE(jump);
  EXPECT_EQ(extras(*jump).at("position_discontinuity"), json::value(true));
  // The mark must be in the stored sample too, since the state keeps the sample as it was
  // returned.
  EXPECT_EQ(state.at("previous_sample").at("extras").at("position_discontinuity"),
            json::value(true));
}

// --- dynamics estimates ---

json::object wheels(double speed_kph, double omega, double radius, double throttle = 0,
                    double brake = 0) {
  // The four wheels get the same angular speed (from byte 164) and radius (from byte 180). The
  // rest stays zero, so temperatures and suspension read as 0.
  std::vector<std::uint8_t> p(368, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    // The value passes through a 32-bit float, as in a real packet, so a double such as 0.3
    // arrives slightly rounded.
    intake::write_u32_le(p, 164 + 4 * i, std::bit_cast<std::uint32_t>(static_cast<float>(omega)));
    intake::write_u32_le(p, 180 + 4 * i, std::bit_cast<std::uint32_t>(static_cast<float>(radius)));
  }
  intake::MemberWriter e;
  intake::gt7_wheel_channels(p, speed_kph, throttle, brake, e);
  return e.finish();
}

TEST(Gt7Dynamics, WheelChannels) {
  // 18 km/h is 5 m/s, too slow for a slip ratio; the wheel speeds and radii do not depend on the
  // car's speed and are still written.
  auto slow = wheels(18, 50, 0.3);
  EXPECT_TRUE(slow.contains("wheel_speed_mps_fl"));
  EXPECT_TRUE(slow.contains("tyre_radius_m_rr"));
  for (const char* k : {"slip_fl", "slip", "wheel_lock_estimated", "wheel_spin_estimated"})
    EXPECT_FALSE(slow.contains(k)) << k;
  EXPECT_TRUE(slow.contains("tyre_temp_fl"));     // 0 degrees is in range
  EXPECT_TRUE(slow.contains("suspension_mm_rr")); // 0 m too

  // Radii just outside the accepted range, one too small and one too large, give no wheel speed.
  for (double r : {0.04, 1.01})
    EXPECT_FALSE(wheels(100, 50, r).contains("wheel_speed_mps_fl")) << r;
  EXPECT_FALSE(wheels(100, 2000.5, 0.3).contains("slip_fl"));
  // The factors are rounded to float first and multiplied as doubles, in the way the packet values
  // are; 50 * 0.3 in plain doubles would differ in the last digits. The wheel turns at -50, yet
  // the speed is positive.
  const double w = static_cast<double>(50.0f) * static_cast<double>(0.3f);
  EXPECT_EQ(wheels(100, -50, 0.3).at("wheel_speed_mps_fl"), json::value(w));

  // Lock and spin thresholds on the extreme ratios.
  const double v = 72 / 3.6; // 20 m/s
  // Solves ratio = omega * radius / v - 1 for omega with the radius of 0.5 m: -0.3 gives 0.7 * 20
  // / 0.5 = 28 rad/s, and 0.2 gives 48.
  auto ratio_omega = [&](double ratio) { return (ratio + 1) * v / 0.5; };
  EXPECT_EQ(wheels(72, ratio_omega(-0.3), 0.5, 0, 50).at("wheel_lock_estimated"),
            json::value(true));
  // The same slip as before with the brake at 10 instead of 50: a slow wheel alone is no lock, the
  // brake must be applied firmly enough.
  EXPECT_EQ(wheels(72, ratio_omega(-0.3), 0.5, 0, 10).at("wheel_lock_estimated"),
            json::value(false));
  EXPECT_EQ(wheels(72, ratio_omega(0.2), 0.5, 80, 0).at("wheel_spin_estimated"), json::value(true));
  // Here the throttle is unchanged and the ratio is too small, so throttle alone is no spin
  // either.
  EXPECT_EQ(wheels(72, ratio_omega(0.1), 0.5, 80, 0).at("wheel_spin_estimated"),
            json::value(false));
  // The slip member is the size of the ratio without its sign; the tolerance covers the rounding
  // to float.
  EXPECT_NEAR(wheels(72, ratio_omega(-0.3), 0.5).at("slip").as_double(), 0.3, 1e-6);

  // Temperatures and suspension per wheel.
  std::vector<std::uint8_t> p(368, 0);
  auto putf = [&](std::size_t at, float x) {
    intake::write_u32_le(p, at, std::bit_cast<std::uint32_t>(x));
  };
  // Bytes 96 and 100 are the front left and front right temperatures: 250 is the last value shown
  // as accepted, 250.5 is refused.
  putf(96, 250.0f);
  putf(100, 250.5f);
  // Suspension is read in metres and written in millimetres, so -1.0 becomes -1000; 1.5 is out of
  // range.
  putf(196, -1.0f);
  putf(200, 1.5f);
  intake::MemberWriter written;
  intake::gt7_wheel_channels(p, 0, 0, 0, written);
  const json::object e = written.finish();
  EXPECT_EQ(e.at("tyre_temp_fl"), json::value(250.0));
  EXPECT_FALSE(e.contains("tyre_temp_fr"));
  EXPECT_EQ(e.at("suspension_mm_fl"), json::value(-1000.0));
  EXPECT_FALSE(e.contains("suspension_mm_fr"));
  // Members of one wheel come before the next wheel's.
  EXPECT_EQ(e.begin()->key(), "tyre_temp_fl");
  EXPECT_EQ((e.begin() + 1)->key(), "suspension_mm_fl");
  // Both front right members were refused above, so the rear left wheel follows the front left
  // directly.
  EXPECT_EQ((e.begin() + 2)->key(), "tyre_temp_rl");
}

// Builds a previous sample with just the members these motion tests need. The packet id is signed,
// as the decoder writes it, so -1 stands for counter 4294967295.
json::value previous(std::int64_t packet_id, double vx, double vz, double vy = 0,
                     double steering = 0, bool steering_available = true) {
  json::object e;
  e["packet_id"] = packet_id;
  e["steering_available"] = steering_available;
  e["velocity_x"] = vx;
  e["velocity_y"] = vy;
  e["velocity_z"] = vz;
  json::object s;
  s["steering"] = steering;
  s["extras"] = std::move(e);
  return s;
}

json::object motion(std::uint32_t counter, const json::value* prev, double vx, double vz,
                    double vy = 0, double steering = 0, bool available = true,
                    bool paused = false) {
  intake::MemberWriter e;
  intake::gt7_motion_estimates({counter, vx, vy, vz, steering, available, paused}, prev, e);
  return e.finish();
}

TEST(Gt7Dynamics, MotionEstimates) {
  const json::value prev = previous(-1, 20, 0, 0, 10); // counter 4294967295
  // Wrap-around: 4294967295 then 0 is one count.
  auto e = motion(0, &prev, 20, 0, 0, 12);
  // 2 degrees in one count of 1/60 s is 120 degrees per second.
  EXPECT_DOUBLE_EQ(e.at("steering_rate_deg_s").as_double(), 120.0);
  EXPECT_EQ(e.at("g_source"), json::value("velocity_derivative_60hz"));
  EXPECT_EQ(e.at("lateral_g"), json::value(0.0));
  EXPECT_TRUE(motion(4294967295u, &prev, 20, 0).empty()); // dt 0
  EXPECT_TRUE(motion(30, &prev, 20, 0).empty());          // 31 counts
  // The gap is the unsigned difference of the counters: 29 after 4294967295 is 30 counts, or half
  // a second, and is still used, while the 31 above are too many.
  EXPECT_FALSE(motion(29, &prev, 20, 0).empty());         // 30 counts
  EXPECT_TRUE(motion(0, nullptr, 20, 0).empty());
  // No steering rate without steering on either side; g members still come.
  EXPECT_FALSE(motion(0, &prev, 20, 0, 0, 0, false).contains("steering_rate_deg_s"));
  const json::value prev_no_steer = previous(-1, 20, 0, 0, 10, false);
  EXPECT_FALSE(motion(0, &prev_no_steer, 20, 0).contains("steering_rate_deg_s"));
  EXPECT_TRUE(motion(0, &prev_no_steer, 20, 0).contains("lateral_g"));
  // Paused, or a previous horizontal speed of exactly 1 m/s: no g members.
  EXPECT_FALSE(motion(0, &prev, 20, 0, 0, 0, true, true).contains("lateral_g"));
  // 0.6 and 0.8 make a horizontal speed of 1, since 0.36 + 0.64 = 1.
  const json::value slow = previous(-1, 0.6, 0.8);
  EXPECT_FALSE(motion(0, &slow, 0.6, 0.8).contains("g_source"));
  // Heading +x, velocity change along z: lateral; along x: longitudinal.
  const double dv = 9.80665 / 60; // one g over one count
  // The heading comes from the previous velocity, here +x. The sign matters: a change towards -z
  // is positive lateral acceleration.
  EXPECT_NEAR(motion(0, &prev, 20, -dv).at("lateral_g").as_double(), 1.0, 1e-9);
  EXPECT_NEAR(motion(0, &prev, 20 + dv, 0).at("longitudinal_g").as_double(), 1.0, 1e-9);
  EXPECT_NEAR(motion(0, &prev, 20, 0, dv).at("vertical_g").as_double(), 1.0, 1e-9);
  // 25 g lateral: nothing; 25 g vertical: only vertical_g left out.
  auto lat25 = motion(0, &prev, 20, -25 * dv);
  EXPECT_FALSE(lat25.contains("lateral_g"));
  EXPECT_FALSE(lat25.contains("g_source"));
  auto vert25 = motion(0, &prev, 20, 0, 25 * dv);
  EXPECT_TRUE(vert25.contains("lateral_g"));
  EXPECT_FALSE(vert25.contains("vertical_g"));
  // The source is named whenever the horizontal members are written, even when the vertical one is
  // refused.
  EXPECT_TRUE(vert25.contains("g_source"));
  // A previous packet id that is not an integer: nothing.
  json::value bad = prev;
  bad.at("extras").as_object()["packet_id"] = 5.0;
  // From 5 to 6 would be a valid single count, so it is the kind of the stored id alone that stops
  // the estimates.
  EXPECT_TRUE(motion(6, &bad, 20, 0).empty());
}

// The stand-in console driving a circle of radius R at speed v, every datagram through the
// decoder: the lateral acceleration it reads is v^2 / (g R), on every datagram of the lap.
TEST(Gt7Dynamics, StandInDriveOnACircleReadsItsLateralG) {
  struct Case {
    double radius_m, speed_mps;
    int points; // of the circle's path, as coarse as a track line's
  };
  const Case cases[] = {{50, 20, 64}, {120, 40, 48}, {300, 52, 96}, {80, 30, 24}};
  for (const Case& k : cases) {
    standin::TrackLine line;
    line.name = "circle";
    // The points do not repeat the first one at the end; the modulo in the next loop closes the
    // circle.
    for (int i = 0; i < k.points; ++i) {
      const double a = 2 * M_PI * i / k.points;
      line.path.emplace_back(k.radius_m * std::cos(a), k.radius_m * std::sin(a));
    }
    for (int i = 0; i < k.points; ++i) {
      const auto& p = line.path[i];
      const auto& q = line.path[(i + 1) % k.points];
      // Adds up the chords, not the arc, because the car follows the straight pieces: 64 points at
      // 50 m give about 314.03 m instead of 314.16.
      line.length_m += std::hypot(q.first - p.first, q.second - p.second);
    }
    standin::LapDrive drive;
    drive.laps = 1;
    // A lap of 1 takes the line's time plus 0.25 s.
    line.lap_time_s = line.length_m / k.speed_mps - 0.25;
    drive.line = line;
    // For the first case 20 * 20 / (9.80665 * 50) is about 0.82 g; for the second, 40 m/s at 120
    // m, about 1.36 g.
    const double expected = k.speed_mps * k.speed_mps / (9.80665 * k.radius_m);
    // One state serves the whole drive, because an acceleration needs the velocity of the sample
    // before.
    json::object state;
    int read = 0;
    double smallest = 1e9, largest = -1e9;
    for (std::uint32_t i = 0; i < drive.frames(); ++i) {
      auto sample = decode(datagram(drive.fields(i)), state);
      ASSERT_TRUE(sample);
      // Datagrams of the lap after one of the lap, so the start from the grid is left out.
      if (i == 0 || drive.lap_of(i) != 1 || drive.lap_of(i - 1) != 1) continue;
      const json::value* g = extras(*sample).if_contains("lateral_g");
      ASSERT_TRUE(g) << "radius " << k.radius_m << " datagram " << i;
      smallest = std::min(smallest, std::fabs(g->as_double()));
      largest = std::max(largest, std::fabs(g->as_double()));
      ++read;
    }
    // Guards against a drive in which nearly every datagram was skipped.
    EXPECT_GT(read, 100);
    EXPECT_NEAR(smallest, expected, 0.02 * expected) << "radius " << k.radius_m;
    EXPECT_NEAR(largest, expected, 0.02 * expected) << "radius " << k.radius_m;
  }
}

TEST(Gt7Dynamics, BodySlip) {
  // Takes a quaternion as x, y, z, w and a horizontal velocity; an empty result means that no slip
  // member was written.
  auto slip = [](double qx, double qy, double qz, double qw, double vx, double vz) {
    intake::MemberWriter written;
    intake::gt7_body_slip({qx, qy, qz, qw}, vx, 0, vz, written);
    const json::object e = written.finish();
    const json::value* v = e.if_contains("body_slip_deg");
    return v ? std::optional<double>(v->as_double()) : std::nullopt;
  };
  // With no rotation the car faces -z, so driving that way is no slip; the two checks below fix
  // the sign, +90 towards -x and -90 towards +x.
  EXPECT_EQ(slip(0, 0, 0, 1, 0, -20), 0.0);
  EXPECT_NEAR(*slip(0, 0, 0, 1, -20, 0), 90.0, 1e-12);
  EXPECT_NEAR(*slip(0, 0, 0, 1, 20, 0), -90.0, 1e-12);
  // 7.9 m/s is too slow for a slip angle.
  EXPECT_FALSE(slip(0, 0, 0, 1, 0, -7.9));
  // The squared length of the quaternion may stray a little from 1: 1.06 is refused, 1.04
  // accepted.
  EXPECT_FALSE(slip(0, 0, 0, std::sqrt(1.06), 0, -20));
  EXPECT_TRUE(slip(0, 0, 0, std::sqrt(1.04), 0, -20));
  // A car turned 90 degrees about the vertical axis moving along world -x moves along its own -z.
  const double h = std::sqrt(0.5);
  // A quaternion holds half the angle, and sqrt(0.5) is both the sine and the cosine of 45
  // degrees, which makes a turn of 90.
  EXPECT_NEAR(*slip(0, h, 0, h, -20, 0), 0.0, 1e-9);
}

} // namespace
