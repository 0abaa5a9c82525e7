#include "live/reference.hpp"

#include "live/lap_rows.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quill::live {

namespace {

constexpr std::size_t kMinTracePoints = 16;
constexpr double kMinPathMetres = 10.0;
constexpr double kMaxClosingShare = 0.02;
constexpr double kMaxStartSeconds = 0.25;
constexpr double kDurationTolerance = 0.05;
constexpr double kMinDurationToleranceSeconds = 1.0;
constexpr double kMaxGapSquared = 2500.0; // 50 m from the segment
constexpr double kMaxStepBack = 0.025;
constexpr double kMaxStepForward = 0.1;
constexpr double kWindowShare = 0.1;
constexpr double kMinWindowSeconds = 5.0;

struct TracePoint {
  double x, z, t, d;
};

// One reference point read as [x, z, time, distance]; missing members read NaN.
TracePoint reference_point(const json::value& v) {
  const json::array* a = v.if_array();
  auto at = [&](std::size_t i) { return json_number(a && i < a->size() ? &(*a)[i] : nullptr); };
  return {at(0), at(1), at(2), at(3)};
}

struct Candidate {
  double gap2, time, progress;
};

} // namespace

json::value live_reference_from_lap(const json::value& lap) {
  if (!lap_row_is_clean(lap)) return nullptr;
  const json::array* trace = json::get_array(lap, "trace_points");
  if (!trace || trace->size() < kMinTracePoints) return nullptr;

  std::vector<TracePoint> points;
  points.reserve(trace->size());
  for (const json::value& p : *trace) {
    double x = sessions::json_to_f64(json::get(p, "x"));
    double z = sessions::json_to_f64(json::get(p, "z"));
    double t = sessions::json_to_f64(json::get(p, "time_s"));
    if (!std::isfinite(x) || !std::isfinite(z) || !std::isfinite(t) || t < 0.0) return nullptr;
    double d = 0.0;
    if (!points.empty()) {
      const TracePoint& prev = points.back();
      if (t < prev.t) return nullptr;
      d = prev.d + std::hypot(x - prev.x, z - prev.z);
    }
    points.push_back({x, z, t, d});
  }

  const TracePoint& first = points.front();
  const TracePoint& last = points.back();
  const double path = last.d;
  const double lap_time = sessions::json_to_f64(json::get(lap, "lap_time_s"));
  const double duration = last.t - first.t;
  if (!(path >= kMinPathMetres)) return nullptr;
  if (!(std::hypot(last.x - first.x, last.z - first.z) <= kMaxClosingShare * path)) return nullptr;
  if (!(first.t <= kMaxStartSeconds)) return nullptr;
  if (!(duration > 0.0)) return nullptr;
  if (!(std::fabs(duration - lap_time) <=
        std::max(kDurationTolerance * lap_time, kMinDurationToleranceSeconds)))
    return nullptr;

  const double start = first.t;
  json::array out;
  out.reserve(points.size());
  for (const TracePoint& p : points)
    out.push_back(json::array{json::num(p.x), json::num(p.z),
                              json::num((p.t - start) * lap_time / duration), json::num(p.d)});
  json::object reference;
  reference["points"] = std::move(out);
  reference["length_m"] = json::num(path);
  return reference;
}

json::value live_reference_time(const json::value& reference, double x, double z,
                                const json::value& previous, double time) {
  if (!std::isfinite(x) || !std::isfinite(z)) return nullptr;
  const json::array* list = json::get_array(reference, "points");
  const double length = json_number(json::get(reference, "length_m"));
  const bool has_previous = !previous.is_null();
  const double p = has_previous ? json_number(&previous) : 0.0;

  std::vector<Candidate> candidates;
  if (list) {
    for (std::size_t i = 1; i < list->size(); ++i) {
      const TracePoint a = reference_point((*list)[i - 1]);
      const TracePoint b = reference_point((*list)[i]);
      const double dx = b.x - a.x, dz = b.z - a.z;
      const double s = dx * dx + dz * dz;
      if (s <= 0.0) continue;
      double u = ((x - a.x) * dx + (z - a.z) * dz) / s;
      if (u < 0.0) u = 0.0;
      if (u > 1.0) u = 1.0;
      const double progress = (a.d + (b.d - a.d) * u) / length;
      if (has_previous && !(p - kMaxStepBack <= progress && progress <= p + kMaxStepForward))
        continue;
      const double gx = x - (a.x + dx * u), gz = z - (a.z + dz * u);
      const double gap2 = gx * gx + gz * gz;
      if (!(gap2 <= kMaxGapSquared)) continue;
      candidates.push_back({gap2, a.t + (b.t - a.t) * u, progress});
    }
  }

  if (!has_previous && std::isfinite(time)) {
    double window = kMinWindowSeconds;
    if (list && !list->empty()) {
      double last_t = reference_point(list->back()).t;
      if (kWindowShare * last_t > window) window = kWindowShare * last_t;
    }
    auto near_in_time = [&](const Candidate& c) { return std::fabs(c.time - time) <= window; };
    if (std::any_of(candidates.begin(), candidates.end(), near_in_time))
      std::erase_if(candidates, [&](const Candidate& c) { return !near_in_time(c); });
  }
  if (candidates.empty()) return nullptr;

  // Gaps are finite here (each passed the 50 m test); the earliest of equals wins.
  const Candidate* best = &candidates.front();
  for (const Candidate& c : candidates)
    if (c.gap2 < best->gap2) best = &c;
  return json::array{json::num(best->time), json::num(best->progress)};
}

} // namespace quill::live
