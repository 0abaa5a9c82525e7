#include "live/reference.hpp"

#include "live/lap_rows.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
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

using TracePoint = ReferencePoint;

// One reference point read as [x, z, time, distance]; missing members read NaN.
TracePoint reference_point(const json::value& v) {
  const json::array* a = v.if_array();
  auto at = [&](std::size_t i) { return json_number(a && i < a->size() ? &(*a)[i] : nullptr); };
  return {at(0), at(1), at(2), at(3)};
}

struct Candidate {
  double gap2, time, progress;
};

bool same_point(const TracePoint& a, const TracePoint& b) {
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  return bits(a.x) == bits(b.x) && bits(a.z) == bits(b.z) && bits(a.t) == bits(b.t) &&
         bits(a.d) == bits(b.d);
}


constexpr std::size_t kProbePoints = 17;

std::size_t probe_index(std::size_t j, std::size_t n) { return j * (n - 1) / (kProbePoints - 1); }

bool probes_match(const DecodedReference& d, const json::array& list) {
  const std::size_t n = list.size();
  for (std::size_t j = 0; j < kProbePoints; ++j) {
    const std::size_t i = probe_index(j, n);
    if (!same_point(reference_point(list[i]), d.points[i])) return false;
  }
  return true;
}

void decode_reference(DecodedReference& d, const json::array& list, double length) {
  d.filled = true;
  d.storage = reinterpret_cast<std::uintptr_t>(list.data());
  d.size = list.size();
  d.length_bits = std::bit_cast<std::uint64_t>(length);
  d.points.clear();
  d.points.reserve(list.size());
  for (const json::value& v : list) d.points.push_back(reference_point(v));

  d.ordered = std::isfinite(length) && length > 0.0;
  for (std::size_t i = 0; d.ordered && i < d.points.size(); ++i)
    if (!std::isfinite(d.points[i].d) || (i > 0 && d.points[i].d < d.points[i - 1].d))
      d.ordered = false;
  d.progress.clear();
  double largest = 0.0;
  if (d.ordered) {
    d.progress.reserve(d.points.size());
    for (const TracePoint& p : d.points) {
      const double q = p.d / length;
      if (!std::isfinite(q)) d.ordered = false;
      largest = std::max(largest, std::fabs(q));
      d.progress.push_back(q);
    }
  }
  // The progress of a segment is computed in a few rounded steps from its two distances; its
  // error is a few units in the last place of the larger progress, far below this bound.
  d.slack = 1e-6 * (1.0 + largest);
}

// The decoded points of `list`, from the cache when the list is one decoded before. The answer
// stays valid until the next call.
const DecodedReference& decoded_reference(ReferencePointsCache& points_cache,
                                          const json::array& list, double length) {
  auto& cache = points_cache.entries;
  const std::uint64_t uses = ++points_cache.uses;
  const auto storage = reinterpret_cast<std::uintptr_t>(list.data());
  const auto length_bits = std::bit_cast<std::uint64_t>(length);
  for (DecodedReference& d : cache) {
    if (d.filled && d.storage == storage && d.size == list.size() &&
        d.length_bits == length_bits && probes_match(d, list)) {
      d.last_use = uses;
      return d;
    }
  }
  DecodedReference& d = *std::min_element(
      cache.begin(), cache.end(),
      [](const DecodedReference& a, const DecodedReference& b) { return a.last_use < b.last_use; });
  decode_reference(d, list, length);
  d.last_use = uses;
  return d;
}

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

std::optional<ReferencePlace> live_reference_locate(const json::value& reference, double x,
                                                    double z, const json::value& previous,
                                                    double time, ReferencePointsCache& cache) {
  if (!std::isfinite(x) || !std::isfinite(z)) return std::nullopt;
  const json::array* list = json::get_array(reference, "points");
  // Fewer than two points make no segment, so nothing qualifies.
  if (!list || list->size() < 2) return std::nullopt;
  const double length = json_number(json::get(reference, "length_m"));
  const bool has_previous = !previous.is_null();
  const double p = has_previous ? json_number(&previous) : 0.0;
  if (has_previous && std::isnan(p)) return std::nullopt; // a NaN window admits no segment

  const DecodedReference& ref = decoded_reference(cache, *list, length);
  const std::vector<TracePoint>& points = ref.points;
  const std::size_t n = points.size();

  // Segment i runs from point i - 1 to point i.
  std::size_t begin = 1;
  std::size_t end = n;
  if (has_previous && ref.ordered) {
    // Only segments whose progress span, widened by the rounding slack, meets the window can
    // pass the exact test below; on ordered points they form one run.
    const double* q = ref.progress.data();
    begin = static_cast<std::size_t>(std::lower_bound(q + 1, q + n, p - kMaxStepBack - ref.slack) - q);
    end = static_cast<std::size_t>(
              std::upper_bound(q, q + n - 1, p + kMaxStepForward + ref.slack) - q) + 1;
  }

  // Without a previous progress and with a known lap time, places passed at about the same time
  // win when there is any; the best of all places is kept for when there is none.
  const bool windowed = !has_previous && std::isfinite(time);
  double window = kMinWindowSeconds;
  if (windowed && kWindowShare * points.back().t > window) window = kWindowShare * points.back().t;

  Candidate best{};
  Candidate best_near{};
  bool found = false;
  bool found_near = false;
  for (std::size_t i = begin; i < end; ++i) {
    const TracePoint& a = points[i - 1];
    const TracePoint& b = points[i];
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
    // Gaps are finite here (each passed the 50 m test); the earliest of equals wins.
    const Candidate c{gap2, a.t + (b.t - a.t) * u, progress};
    if (!found || c.gap2 < best.gap2) best = c;
    found = true;
    if (windowed && std::fabs(c.time - time) <= window) {
      if (!found_near || c.gap2 < best_near.gap2) best_near = c;
      found_near = true;
    }
  }
  if (found_near) return ReferencePlace{best_near.time, best_near.progress};
  if (found) return ReferencePlace{best.time, best.progress};
  return std::nullopt;
}

json::value live_reference_time(const json::value& reference, double x, double z,
                                const json::value& previous, double time,
                                ReferencePointsCache& cache) {
  const std::optional<ReferencePlace> place =
      live_reference_locate(reference, x, z, previous, time, cache);
  if (!place) return nullptr;
  return json::array{json::num(place->time), json::num(place->progress)};
}

json::value live_reference_time(const json::value& reference, double x, double z,
                                const json::value& previous, double time) {
  ReferencePointsCache cache;
  return live_reference_time(reference, x, z, previous, time, cache);
}

} // namespace quill::live
