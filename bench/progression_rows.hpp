// The long driving history the progression and progress benchmarks run on: 1,000 live
// sessions of 30 laps as compact rows, the same every run.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace quill::bench {

constexpr int kSessions = 1000;
constexpr int kLaps = 30;

// Deterministic rows: 12 tracks, 3 categories, 4 cars, 2 tyre compounds; lap times drift down
// slowly with noise, a few laps are partial or refuel laps.
inline json::array generated_rows() {
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / static_cast<double>(1ull << 53);
  };
  const char* categories[] = {"gr3", "Gr4", "N300"};
  const char* tyres[] = {"RH", "RM"};
  json::array rows;
  rows.reserve(kSessions);
  for (int s = 0; s < kSessions; ++s) {
    const int track = s % 12;
    const double base = 80.0 + track * 5.0 - s * 0.002;
    char started[32];
    std::snprintf(started, sizeof started, "2026-%02d-%02dT%02d:00:00Z", 1 + s / 300,
                  1 + (s / 10) % 28, s % 24);
    json::array laps;
    laps.reserve(kLaps);
    for (int n = 1; n <= kLaps; ++n) {
      const double t = base + next() * 1.2;
      const double s1 = t * 0.31, s2 = t * 0.42;
      json::object lap{{"lap_number", n},
                       {"lap_time_s", t},
                       {"is_partial", next() < 0.03},
                       {"telemetry_complete", true},
                       {"sectors", json::array{s1, s2, t - s1 - s2}},
                       {"sample_count", static_cast<int>(t * 60)},
                       {"has_refuel", next() < 0.02},
                       {"distance_mm", 5'800'000 + track * 1000}};
      laps.emplace_back(std::move(lap));
    }
    rows.emplace_back(json::object{{"session_id", std::string("s").append(std::to_string(s))},
                                   {"started_at", started},
                                   {"status", "completed"},
                                   {"track_name", "Track " + std::to_string(track)},
                                   {"car_name", "Car " + std::to_string((s / 7) % 4)},
                                   {"car_category", categories[(s / 12) % 3]},
                                   {"tyre_compound", tyres[(s / 3) % 2]},
                                   {"recording_source", "live"},
                                   {"laps", std::move(laps)}});
  }
  return rows;
}

} // namespace quill::bench
