/*
 * Keeps the sector times of the running lap and can work them out again for a finished one. While
 * a lap runs, each sector end writes to three parallel lists in the state, and a sector needs the
 * split of the one before it, so the ends must arrive in order. The recomputation does not use
 * that state: it turns the samples into points of lap time against lap progress, reads off the
 * time at two progress thresholds, and answers null as soon as a step fails.
 */
#include "live/sectors.hpp"

#include "live/lap_rows.hpp"
#include "live/live.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"
#include "timing/tracks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace quill::live {

namespace {

constexpr std::size_t kSectors = 3;
constexpr std::size_t kMinRecomputeSamples = 8;
constexpr std::size_t kMinProgressPoints = 5;
constexpr double kMaxProgressJump = 0.2;
constexpr double kLapStartShare = 0.1;
constexpr double kLapEndProgress = 0.9;
constexpr double kPairSlack = 0.2;

// Demanding at least three entries here lets callers index by sector without another bounds check.
json::array* sector_list(json::object& state, std::string_view name) {
  auto it = state.find(name);
  if (it == state.end()) return nullptr;
  json::array* list = it->value().if_array();
  return list && list->size() >= kSectors ? list : nullptr;
}

const json::value* list_entry(const json::value& state, std::string_view name, std::size_t i) {
  const json::array* list = json::get_array(state, name);
  return list && i < list->size() ? &(*list)[i] : nullptr;
}
const json::value* list_entry(const json::value&&, std::string_view name, std::size_t i) = delete;

bool present(const json::value* v) { return v && !v->is_null(); }

struct ProgressPoint {
  double x; // lap time rescaled to run from 0 to the lap time
  double t; // lap progress 0..1
};

// The sample's position projected on the signature, as a ratio; none when it fails.
std::optional<double> project(const timing::TrackProjector& signature, const json::value& sample) {
  return signature.project(json_number(json::get(sample, "pos_x")),
                           json_number(json::get(sample, "pos_z")));
}

} // namespace

void live_complete_sector(json::value& state_value, std::uint64_t index, double split) {
  if (!live_state_object(state_value) || index >= kSectors) return;
  if (present(list_entry(state_value, "current_lap_sector_times", index))) return;
  double start = 0.0;
  if (index > 0) {
    const json::value* previous = list_entry(state_value, "current_lap_sector_splits", index - 1);
    if (!present(previous)) return;
    // Sector times are differences of splits: with sector 0 ended at 31.2, a split of 64.7 for
    // sector 1 records 33.5.
    start = json_number(previous);
  }
  if (!std::isfinite(split) || split <= start) return;
  const double best = json_number(list_entry(state_value, "best_sector_times", index));

  json::object& state = state_value.as_object();
  // All three lists are found before any is written, so a missing one leaves no half-recorded
  // sector.
  json::array* splits = sector_list(state, "current_lap_sector_splits");
  json::array* times = sector_list(state, "current_lap_sector_times");
  json::array* deltas = sector_list(state, "current_sector_delta_to_best");
  if (!splits || !times || !deltas) return;
  (*splits)[index] = json::num(split);
  (*times)[index] = json::num(split - start);
  (*deltas)[index] = best > 0.0 ? json::num(split - start - best) : json::value(nullptr);
}

json::value live_recompute_sectors(const json::array& samples, double time,
                                   const json::value& signature, const json::value& thresholds) {
  const std::size_t n = samples.size();
  if (n < kMinRecomputeSamples || !std::isfinite(time) || !(time > 0.0)) return nullptr;

  // Time axis: the lap clock, else seconds since the first sample's time stamp.
  std::vector<double> axis(n);
  for (std::size_t k = 0; k < n; ++k) {
    const json::value* extras = json::get(samples[k], "extras");
    double a = sessions::json_to_f64(extras ? json::get(*extras, "lap_elapsed_s") : nullptr);
    if (!std::isfinite(a)) a = sessions::sample_seconds_between(samples[k], samples[0]);
    // The axis may stand still but not run backwards, since the interpolation relies on ordered
    // times.
    if (!std::isfinite(a) || (k > 0 && a < axis[k - 1])) return nullptr;
    axis[k] = a;
  }
  const double span = axis[n - 1] - axis[0];
  if (!(span > 0.0)) return nullptr;

  std::vector<double> dist(n, 0.0);
  for (std::size_t k = 1; k < n; ++k) {
    auto coord = [&](std::size_t i, const char* name) {
      return json_number(json::get(samples[i], name));
    };
    dist[k] = dist[k - 1] + std::hypot(coord(k, "pos_x") - coord(k - 1, "pos_x"),
                                       coord(k, "pos_z") - coord(k - 1, "pos_z"));
  }
  // A missing coordinate gives a NaN that carries through the running sum, so testing the total
  // covers every sample.
  const double total = dist[n - 1];
  if (!std::isfinite(total) || !(total > 0.0)) return nullptr;

  const bool with_signature = !signature.is_null();
  std::optional<timing::TrackProjector> projector;
  double origin = 0.0;
  if (with_signature) {
    projector.emplace(signature);
    auto p0 = project(*projector, samples[0]);
    if (!p0) return nullptr;
    origin = *p0;
  }

  std::vector<ProgressPoint> kept;
  for (std::size_t k = 0; k < n; ++k) {
    // Sample times are stretched to the given lap time: on an axis from 2 to 92 s with a time of
    // 91, a sample at 47 s gets 45.5.
    const double x = (axis[k] - axis[0]) / span * time;
    double t = dist[k] / total;
    if (with_signature) {
      auto ratio = project(*projector, samples[k]);
      if (!ratio) return nullptr;
      t = *ratio - origin;
      // Progress counts from the first sample's place: origin 0.95 and ratio 0.05 give -0.9,
      // wrapped to 0.1. A tiny negative difference can round up to exactly 1, which the next line
      // turns back into 0.
      t -= std::floor(t); // modulo 1 into [0, 1)
      if (t >= 1.0) t = 0.0;
    }
    // The final sample closes the lap whatever its projection says; just past the origin it would
    // wrap to near 0.
    if (k == n - 1) t = 1.0;
    if (!kept.empty()) {
      const double y = kept.back().t;
      if (!(t >= y)) continue;
      // Near the start a position slightly behind the origin wraps to almost 1; it is skipped
      // here, or the jump test below would reject the whole lap.
      if (x < kLapStartShare * time && t > kLapEndProgress && y < kLapStartShare) continue;
      if (t - y > kMaxProgressJump) return nullptr;
    }
    kept.push_back({x, t});
  }
  if (kept.size() < kMinProgressPoints) return nullptr;

  std::vector<double> splits;
  if (const json::array* list = thresholds.if_array()) {
    for (const json::value& entry : *list) {
      const double h = json_number(&entry);
      std::optional<double> split;
      for (std::size_t i = 1; i < kept.size() && !split; ++i) {
        const ProgressPoint& a = kept[i - 1];
        const ProgressPoint& b = kept[i];
        // Linear interpolation in the first pair that encloses the threshold: from (30 s, 0.30) to
        // (32 s, 0.34), 0.33 gives 31.5 s. Equal progress takes the later time, avoiding a
        // division by zero.
        if (a.t <= h && a.t <= b.t + kPairSlack && h <= b.t && a.x <= b.x)
          split = a.t == b.t ? b.x : a.x + (h - a.t) / (b.t - a.t) * (b.x - a.x);
      }
      if (!split) return nullptr;
      splits.push_back(*split);
    }
  }
  if (splits.size() != 2) return nullptr;

  const double s1 = std::clamp(splits[0], 0.0, time);
  const double s2 = std::clamp(splits[1], s1, time);
  json::value sectors = json::array{json::num(s1), json::num(std::max(s2 - s1, 0.0)),
                                    json::num(std::max(time - s2, 0.0))};
  return sectors_match_lap_time(sectors, time) ? sectors : json::value(nullptr);
}

} // namespace quill::live
