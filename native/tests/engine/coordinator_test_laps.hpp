// Generated laps for the engine's lap tests: 60 Hz samples round a 100 m circle, one lap every
// `lap_s` seconds, with positions, speed, packet ids and time stamps.
#pragma once

#include "core/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quill::test {

inline std::string engine_timestamp(double seconds) {
  auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  std::int64_t s = micros / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-12-15T%02d:%02d:%02d.%06dZ", static_cast<int>(3 + s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(micros % 1000000));
  return buf;
}

// Sample `i` of a stream whose laps take `lap_s` seconds; laps are numbered from 1.
inline json::value circle_sample(std::size_t i, double lap_s = 30.0,
                                 std::string_view session = "s1") {
  const double pi = 3.14159265358979323846;
  double t = static_cast<double>(i) / 60.0;
  double angle = 2 * pi * std::fmod(t, lap_s) / lap_s;
  json::object extras;
  extras["packet_id"] = static_cast<std::int64_t>(i + 1);
  extras["on_track"] = true;
  extras["car_id"] = 1234;
  json::object s;
  s["timestamp"] = engine_timestamp(t);
  s["session_id"] = session;
  s["lap_number"] = static_cast<std::int64_t>(t / lap_s) + 1;
  s["speed_kph"] = 2 * pi * 100.0 / lap_s * 3.6;
  s["rpm"] = 6000.0;
  s["throttle"] = 80.0;
  s["brake"] = 0.0;
  s["gear"] = 4;
  s["pos_x"] = 100.0 * std::cos(angle);
  s["pos_y"] = 0.0;
  s["pos_z"] = 100.0 * std::sin(angle);
  s["extras"] = std::move(extras);
  return s;
}

// The samples of lap `lap` (1-based), the closing sample of the next lap included.
inline std::vector<json::value> circle_lap(std::int64_t lap, double lap_s = 30.0) {
  std::vector<json::value> out;
  auto per_lap = static_cast<std::size_t>(lap_s * 60);
  std::size_t first = static_cast<std::size_t>(lap - 1) * per_lap;
  for (std::size_t i = first; i <= first + per_lap; ++i) out.push_back(circle_sample(i, lap_s));
  return out;
}

}  // namespace quill::test
