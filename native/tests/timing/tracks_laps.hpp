// Synthetic laps for the track tests and benchmarks: a car driven along a signature record's
// reference line, with a smooth wander across the road and a little jitter, as samples with
// pos_x and pos_z.
#pragma once

#include "core/json.hpp"
#include "timing/tracks.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>
#include <vector>

namespace quill::timing::testing {

inline const json::value& signature_record(std::string_view name) {
  for (const json::value& row : track_signature_rows())
    if (json::get_string(row, "official_name") == name) return row;
  static const json::value none;
  return none;
}

// One lap along the record's path (closing segment included), a sample every `step_m` metres.
inline std::vector<json::value> drive_lap(const json::value& record, bool reversed = false,
                                          double step_m = 1.5, double wander_m = 3.0,
                                          unsigned seed = 7) {
  TrackPoints pts = track_path_points(json::get(record, "path"));
  if (reversed) std::reverse(pts.begin(), pts.end());
  std::vector<json::value> lap;
  if (pts.size() < 2) return lap;
  pts.push_back(pts.front());
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  double travelled = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const double dx = pts[i].x - pts[i - 1].x, dz = pts[i].z - pts[i - 1].z;
    const double len = std::hypot(dx, dz);
    if (len <= 0) continue;
    const double nx = -dz / len, nz = dx / len;  // across the road
    for (double s = 0; s < len; s += step_m) {
      const double along = travelled + s;
      const double offset = wander_m * std::sin(along / 170.0) + 0.4 * wander_m * std::sin(along / 37.0);
      json::object sample;
      sample["pos_x"] = pts[i - 1].x + dx * s / len + nx * offset + jitter(rng);
      sample["pos_y"] = 0.0;
      sample["pos_z"] = pts[i - 1].z + dz * s / len + nz * offset + jitter(rng);
      lap.emplace_back(std::move(sample));
    }
    travelled += len;
  }
  return lap;
}

}  // namespace quill::timing::testing
