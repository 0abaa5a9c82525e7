// The per-sample cost of the dashboard views: one sample payload and one motion payload for a
// sample with the extras a live game datagram carries.
#include "presentation/presentation.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace quill;

// Builds the sample once, ahead of the timing. The extras are filled first and moved into the
// sample at the end, so a new extra has to be added before that move.
json::value live_sample() {
  json::object extras;
  const char* numbers[] = {"wheel_rotation_rad",
                           "velocity_x",
                           "velocity_y",
                           "velocity_z",
                           "yaw_rate",
                           "steering_rate_deg_s",
                           "clutch_pct",
                           "clutch_engagement_pct",
                           "gearbox_rpm",
                           "time_of_day_s",
                           "theoretical_vmax_kph",
                           "rpm_alert_min",
                           "rpm_alert_max",
                           "vertical_g",
                           "lateral_g",
                           "longitudinal_g",
                           "body_height_m",
                           "turbo_bar",
                           "oil_pressure_bar",
                           "fuel_level",
                           "fuel_capacity",
                           "water_temp_c",
                           "oil_temp_c",
                           "packet_id"};
  double x = 1.5;
  // The values are a running count, not physical readings: the first is 2.25 and the 24th is 1.5 +
  // 24 * 0.75 = 19.5. Don't read meaning into pairs such as fuel level and capacity.
  for (const char* n : numbers)
    extras[n] = (x += 0.75);
  // Joins each prefix to each wheel, 16 keys in all. The count goes on from 19.5 in steps of 0.5,
  // from suspension_mm_fl = 20.0 to slip_ratio_rr = 27.5.
  for (const char* w : {"fl", "fr", "rl", "rr"}) {
    for (const char* p : {"suspension_mm_", "tyre_temp_", "wheel_speed_kph_", "slip_ratio_"})
      extras[std::string(p) + w] = (x += 0.5);
  }
  for (const char* f :
       {"tcs_active", "asm_active", "handbrake_active", "lights_active", "high_beam_active",
        "rev_limiter_active", "has_turbo", "on_track", "steering_available"})
    extras[f] = true;
  extras["packet_format"] = "~";
  extras["total_laps"] = 5;
  extras["race_position"] = 3;
  extras["race_total"] = 16;
  extras["car_id"] = 24;
  extras["car_category"] = "gr3";

  json::object s;
  s["timestamp"] = "2026-01-01T12:00:00.000000+00:00";
  s["session_id"] = "live-1";
  s["lap_number"] = 2;
  s["lap_distance_m"] = 1234.5;
  s["speed_kph"] = 187.25;
  s["rpm"] = 7350.0;
  s["throttle"] = 0.92;
  s["brake"] = 0.0;
  s["gear"] = 5;
  s["steering"] = -0.05;
  s["pos_x"] = 120.5;
  s["pos_y"] = 8.25;
  s["pos_z"] = -430.75;
  s["extras"] = std::move(extras);
  return s;
}

// The adjacent literals join into one JSON text, so each piece but the last has to end in its
// comma. The parse result is dereferenced without a check, so the text must stay valid. The fuel
// figures agree with each other: the three laps of history average 6.3 / 3 = 2.1 l, and each
// percentage is twice its litres, as for a 50 l tank.
json::value runtime_state() {
  auto v = json::parse(
      R"({"race_state":"running","ignore_first_lap_completion":false,"current_lap_time_s":45.2,)"
      R"("max_speed_kph":220.0,"max_rpm":8100.0,"lat_g":0.8,"lon_g":-0.3,"peak_lat_3s":1.1,)"
      R"("peak_brake_3s":0.9,"peak_accel_3s":0.4,"grid_position":4,"grid_size":16,)"
      R"("fuel_history_l":[2.1,2.2,2.0],"fuel_last_lap_used_l":2.0,"fuel_last_lap_used_pct":4.0,)"
      R"("fuel_avg_lap_l":2.1,"fuel_avg_lap_pct":4.2,"fuel_ema_lap_l":2.05,"fuel_ema_lap_pct":4.1,)"
      R"("fuel_lap_est_l":2.1,"fuel_lap_est_pct":4.2,"fuel_last_lap_valid":true,)"
      R"("fuel_last_lap_refuel":false})");
  return *v;
}

// Every input is built before the loop and is const, so an iteration covers the two payload
// builders and the freeing of their results. The reported time is for both payloads together.
void BM_SampleAndMotionPayload(benchmark::State& st) {
  const json::value state = runtime_state();
  const json::value sample = live_sample();
  const json::value track("Tsukuba Circuit");
  const json::value progress(0.42);
  const json::value pit = *json::parse(R"({"count":0,"current":null,"last_stop":null})");
  // The stored row has the sample's car_id, 24, while its category is written in capitals, unlike
  // the one in the extras.
  const json::value row = *json::parse(R"({"car_id":24,"car_name":"Stored","car_category":"GR3"})");
  const json::value delta = *json::parse(R"({"live_delta_s":-0.12,"reference_lap_s":61.2})");
  // Fits the delta above: the 61.2 s reference less 0.3 s is the predicted 60.9 s.
  const json::value prediction = *json::parse(R"({"predicted_lap_s":60.9,"best_delta_s":-0.3})");
  for (auto _ : st) {
    // State, sample and progress go to both builders; the track, pit section and stored row go to
    // this one alone, the delta and prediction to the motion payload alone.
    json::value a =
        presentation::presentation_sample_payload(state, sample, track, progress, pit, row);
    json::value b =
        presentation::presentation_motion_payload(state, sample, progress, delta, prediction);
    // Marks the results as used, so the compiler can't drop the work that made them.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_SampleAndMotionPayload)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
