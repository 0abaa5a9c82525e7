// A generated lap of samples shaped like the GT7 sample builder's: 60 Hz packet ids and time
// stamps, a continuous path round a circle, the analysis channels in extras and a full set of
// decoded packet fields. Shared by the recording tests and the recording benchmark.
#pragma once

#include "core/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quill::test {

// RFC 3339 UTC text with microseconds for 2026-12-15 plus `micros`.
inline std::string lap_timestamp(std::int64_t micros) {
  // micros must lie from 0 to below 21 hours: the hour starts at 3 and the date never moves on.
  // For 3725250000 the seconds are 3725, which give hour 4, minute 2, second 5 and the fraction
  // 250000.
  const std::int64_t seconds = micros / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-12-15T%02d:%02d:%02d.%06dZ",
                static_cast<int>(3 + seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60), static_cast<int>(micros % 1000000));
  return buf;
}

// The sample depends on i alone, so two laps built separately are equal and a test can change
// single members of one. Values follow i or t, or are constants; many are there for their name and
// kind and do not fit together physically.
inline json::value generated_lap_sample(std::size_t i) {
  const double t = static_cast<double>(i) / 60.0;
  // One round takes 2 pi / 0.14, about 44.9 s or 2693 samples; a longer lap simply goes round
  // again.
  const double angle = t * 0.14; // about 42 m/s round a 300 m circle
  json::object fields;
  // Room for the 87 members set below, so that the object need not grow on the way.
  fields.reserve(96);
  const char* axes[] = {"x", "y", "z"};
  for (const char* a : axes)
    fields[std::string("position_") + a] = 300.0 * std::cos(angle);
  for (const char* a : axes)
    fields[std::string("velocity_") + a] = 42.0 * std::sin(angle);
  for (const char* a : {"x", "y", "z", "w"})
    fields[std::string("orientation_") + a] = 0.25;
  for (const char* a : axes)
    fields[std::string("angular_velocity_") + a] = 0.01 * t;
  const char* wheels[] = {"fl", "fr", "rl", "rr"};
  // All six groups get the same floating-point value, surface codes included; it rises by 0.001 a
  // sample, so neighbouring samples differ.
  for (const char* base : {"tyre_temp_", "wheel_rad_s_", "tyre_radius_", "suspension_m_",
                           "torque_vector_raw_", "surface_code_"})
    for (const char* w : wheels)
      fields[std::string(base) + w] = 80.0 + 0.001 * static_cast<double>(i);
  for (int g = 1; g <= 8; ++g)
    fields["gear_ratio_" + std::to_string(g)] = 3.5 / g;
  for (const char* name : {"body_height_m",
                           "rpm",
                           "fuel_level",
                           "fuel_capacity",
                           "speed_mps",
                           "boost_raw",
                           "oil_pressure_bar",
                           "water_temp_c",
                           "oil_temp_c",
                           "clutch",
                           "clutch_engagement",
                           "rpm_after_clutch",
                           "transmission_top_speed_raw",
                           "wheel_rotation_rad",
                           "sway_raw",
                           "heave_raw",
                           "surge_raw",
                           "energy_recovery_raw",
                           "wheel_steering_rad_fl",
                           "wheel_steering_rad_fr",
                           "wheelbase_m"})
    fields[name] = 1.25 + t;
  // Integers that count from 0 to 199 and start over, so current_lap or gear here are no real lap
  // or gear.
  for (const char* name :
       {"current_lap", "total_laps", "best_lap_ms", "last_lap_ms", "time_of_day_ms",
        "race_position", "race_total", "rpm_alert_min", "rpm_alert_max", "calculated_max_speed",
        "flags", "throttle_raw", "brake_raw", "car_id", "gear", "suggested_gear",
        "throttle_filtered_raw", "brake_filtered_raw", "live_lap_ms"})
    fields[name] = static_cast<std::int64_t>(i % 200);
  fields["packet_id"] = static_cast<std::int64_t>(5000 + i);
  fields["car_category_raw"] = "GR3";

  json::object extras;
  extras.reserve(128);
  // The same id as in the packet fields, rising by one a sample, which matches t at 60 packets a
  // second: sample 60 has id 5060 and t 1.0.
  extras["packet_id"] = static_cast<std::int64_t>(5000 + i);
  extras["lap_elapsed_s"] = t;
  extras["on_track"] = true;
  extras["paused"] = false;
  extras["loading"] = false;
  extras["lateral_g"] = 1.2 * std::sin(angle * 3.0);
  extras["longitudinal_g"] = 0.4 * std::cos(angle * 2.0);
  extras["vertical_g"] = 0.02;
  extras["slip"] = 0.03;
  // True for the first three samples of every 97: 0, 1, 2, then 97, 98, 99.
  extras["tcs_active"] = i % 97 < 3;
  extras["wheel_lock_estimated"] = false;
  extras["wheel_spin_estimated"] = i % 131 < 2;
  extras["fuel_level"] = 40.0 - t * 0.02;
  extras["fuel_capacity"] = 100.0;
  extras["body_height_m"] = 0.08;
  extras["yaw_rate"] = 0.14;
  extras["pit_active"] = false;
  extras["body_slip_deg"] = 1.5;
  extras["suggested_gear"] = 4;
  extras["throttle_output_pct"] = 80.0;
  extras["tcs_cut_pct"] = 0.0;
  extras["abs_release_pct"] = 0.0;
  extras["steering_available"] = true;
  extras["brake_output_available"] = true;
  extras["brake_output_pct"] = 12.5;
  for (const char* name : {"sway_raw", "heave_raw", "surge_raw", "energy_recovery_raw",
                           "wheelbase_m", "wheel_steering_rad_fl", "wheel_steering_rad_fr"})
    extras[name] = 0.5;
  extras["asm_active"] = false;
  extras["handbrake_active"] = false;
  extras["rev_limiter_active"] = false;
  extras["race_position"] = 3;
  extras["time_of_day_s"] = 43200.0 + t;
  for (const char* base : {"surface_code_", "torque_vector_raw_", "slip_", "wheel_speed_mps_",
                           "suspension_mm_", "tyre_temp_", "tyre_radius_m_"})
    for (const char* w : wheels)
      extras[std::string(base) + w] = 1.0 + t;
  extras["car_id"] = 3456;
  extras["car_category"] = "GR3";
  extras["packet_fields"] = std::move(fields);

  json::object s;
  // Multiplied before the division, because i / 60 in integers would give whole seconds only:
  // sample 1 gets 16666 microseconds, sample 59 gets 983333.
  s["timestamp"] = lap_timestamp(static_cast<std::int64_t>(i) * 1000000 / 60);
  s["session_id"] = "generated";
  s["lap_number"] = 3;
  s["lap_distance_m"] = 42.0 * t;
  s["speed_kph"] = 151.2;
  s["rpm"] = 6500.0;
  s["throttle"] = 80.0;
  s["brake"] = 0.0;
  s["gear"] = 4;
  s["steering"] = -0.1;
  s["pos_x"] = 300.0 * std::cos(angle);
  s["pos_y"] = 12.0;
  s["pos_z"] = 300.0 * std::sin(angle);
  s["extras"] = std::move(extras);
  return s;
}

inline json::array generated_lap(std::size_t n) {
  json::array lap;
  lap.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    lap.push_back(generated_lap_sample(i));
  return lap;
}

// A short generated lap with the odd samples that the channel rules and the table builder must
// handle: trace breaks, brake outputs as text and out of range, steering withheld or null, a time
// that drops, missing or extra packet fields, samples that are not objects or lack extras, channel
// members of the wrong kind, a float packet id.
inline json::array odd_lap() {
  // Samples 0 and 28 to 39 stay as generated.
  json::array lap = generated_lap(40);
  // Returns a reference into lap, so the sample must still be an object with an object as extras.
  // Samples 14 to 16 lose that and are therefore changed through lap directly.
  auto extras = [&](std::size_t i) -> json::object& {
    return lap[i].as_object()["extras"].as_object();
  };
  extras(1)["trace_break"] = true;
  extras(2)["trace_break"] = "x";
  extras(3)["trace_break"] = 0;
  extras(4)["brake_output_pct"] = "55.5";
  extras(5)["brake_output_pct"] = 100;
  extras(6)["brake_output_pct"] = 100.01;
  extras(7)["brake_output_available"] = false;
  extras(8)["steering_available"] = false;
  lap[9].as_object()["steering"] = nullptr;
  lap[10].as_object()["steering"] = true;
  // The time drops from about 0.167 s at sample 10 to 0 and is back at 0.2 s at sample 12.
  extras(11)["lap_elapsed_s"] = 0.0;
  extras(12).erase("packet_fields");
  extras(13)["packet_fields"].as_object()["only_here"] = "t";
  lap[14] = nullptr;
  lap[15].as_object().erase("extras");
  lap[16].as_object()["extras"] = json::array{1};
  extras(17)["lateral_g"] = "0.5";
  extras(18)["race_position"] = json::array{1};
  lap[19].as_object()["gear"] = json::array{1, 2};
  // A float id is not read as a packet counter, so elapsed time to and from this sample comes from
  // the time stamps.
  extras(20)["packet_id"] = 1.5;
  extras(21)["packet_fields"].as_object().erase("rpm");
  extras(22)["packet_fields"] = "fields";
  // 2^63 is one above the largest int64, so as an integer it has to be held unsigned.
  extras(23)["tcs_active"] = std::uint64_t{1} << 63;
  lap[24].as_object()["pos_x"] = "text";
  extras(25)["lateral_g"] = true;
  // Once the 9.0 of sample 27 is dropped, this is the largest lateral_g in size, and it is
  // negative, so a maximum that ignored magnitude would miss it.
  extras(26)["lateral_g"] = -7.5;
  extras(27)["lateral_g"] = 9.0;
  extras(27)["trace_break"] = true; // the largest g, but dropped with the break
  return lap;
}

} // namespace quill::test
