// Generated streams for the engine's whole-step tests: a race on a real track's reference line
// as the game sends it (grid, laps, finish), and a replayed stream round a circle. Both come as
// "coordinator_process" frames.
#pragma once

#include "../timing/tracks_laps.hpp"
#include "coordinator_test_laps.hpp"
#include "core/json.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quill::test {

// One frame of a batch: sample `i` of a stream at 60 Hz from engine time 0.
inline json::value stream_frame(json::value sample, std::size_t i, std::uint64_t nonce = 7) {
  json::object f;
  f["sample"] = std::move(sample);
  f["now"] = static_cast<double>(i) / 60.0;
  f["wall_ms"] = 1000 + static_cast<std::int64_t>(i);
  f["nonce"] = nonce;
  return f;
}

struct Race {
  json::array frames;
  std::vector<std::size_t> lap_starts; // frame index of the first sample of each lap
  std::vector<double> lap_times;       // seconds per lap, by the packet counter
};

// A race of `speeds_mps.size()` laps on `track`: `grid` samples standing on the start line with
// the game's lap counter at 0, one lap per speed along the track's reference line, then
// `after` samples past the finish line. The fields are those a decoded race datagram carries: the
// decoder's lap number (at least 1), the game's counter, total laps, its last and best lap times
// (-0.001 before the first), fuel, grid place and the car.
inline Race race_frames(std::string_view track, const std::vector<double>& speeds_mps,
                        std::string_view stream = "race-1", std::size_t grid = 90,
                        std::size_t after = 30) {
  const json::value& record = timing::testing::signature_record(track);
  std::vector<std::vector<json::value>> laps;
  for (double speed : speeds_mps)
    laps.push_back(timing::testing::drive_lap(record, false, speed / 60.0, 3.0, 7));
  const auto total = static_cast<std::int64_t>(speeds_mps.size());

  Race race;
  std::size_t i = 0;
  double best = -0.001, last = -0.001;
  auto push = [&](json::value pos, std::int64_t raw_lap, double speed_mps, double lap_distance) {
    double t = static_cast<double>(i) / 60.0;
    json::object extras;
    extras["packet_id"] = static_cast<std::int64_t>(i + 1);
    extras["raw_lap_number"] = raw_lap;
    extras["total_laps"] = total;
    extras["on_track"] = true;
    extras["paused"] = false;
    extras["loading"] = false;
    extras["best_lap_time_s"] = best;
    extras["last_lap_time_s"] = last;
    extras["grid_position"] = 3;
    extras["grid_size"] = 16;
    extras["car_id"] = 1234;
    extras["fuel_level"] = 60.0 - t * 0.01;
    extras["fuel_capacity"] = 100.0;
    extras["lateral_g"] = 0.0;
    extras["longitudinal_g"] = 0.0;
    json::object s;
    s["timestamp"] = engine_timestamp(t);
    s["session_id"] = stream;
    s["lap_number"] = std::max<std::int64_t>(raw_lap, 1);
    s["lap_distance_m"] = lap_distance;
    s["speed_kph"] = speed_mps * 3.6;
    s["rpm"] = speed_mps > 0 ? 6500.0 : 1200.0;
    s["throttle"] = speed_mps > 0 ? 85.0 : 0.0;
    s["brake"] = 0.0;
    s["gear"] = speed_mps > 0 ? 4 : 1;
    s["steering"] = 0.0;
    s["pos_x"] = pos.at("pos_x");
    s["pos_y"] = 0.0;
    s["pos_z"] = pos.at("pos_z");
    s["extras"] = std::move(extras);
    race.frames.push_back(stream_frame(std::move(s), i));
    ++i;
  };

  for (std::size_t k = 0; k < grid; ++k)
    push(laps[0].front(), 0, 0.0, 0.0);
  for (std::size_t l = 0; l < laps.size(); ++l) {
    race.lap_starts.push_back(i);
    double distance = 0;
    for (std::size_t k = 0; k < laps[l].size(); ++k) {
      if (k > 0)
        distance +=
            std::hypot(laps[l][k].at("pos_x").as_double() - laps[l][k - 1].at("pos_x").as_double(),
                       laps[l][k].at("pos_z").as_double() - laps[l][k - 1].at("pos_z").as_double());
      push(laps[l][k], static_cast<std::int64_t>(l + 1), speeds_mps[l], distance);
    }
    last = static_cast<double>(laps[l].size()) / 60.0;
    if (best < 0 || last < best) best = last;
    race.lap_times.push_back(last);
  }
  // Past the line the counter reads one more than the race has laps: the race is finished.
  for (std::size_t k = 0; k < after; ++k)
    push(laps[0][k], total + 1, speeds_mps.back(), 0.0);
  return race;
}

// Sample `i` of a replayed stream round the circle in `lap_s` laps: off track, with the game's
// lap counter and, from lap 2 on, its official lap time.
inline json::value replay_sample(std::size_t i, double lap_s = 30.0) {
  json::value s = circle_sample(i, lap_s, "rx");
  json::object& extras = s.as_object()["extras"].as_object();
  std::int64_t lap = s.at("lap_number").as_int64();
  extras["on_track"] = false;
  extras["loading"] = false;
  extras["paused"] = false;
  extras["raw_lap_number"] = lap;
  extras["car_category"] = "gr3";
  s.as_object()["steering"] = 0.0;
  if (lap > 1) extras["last_lap_time_s"] = lap_s;
  return s;
}

} // namespace quill::test
