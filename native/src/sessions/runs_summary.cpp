// Run summaries (the run-list entry with its track preview) and the reference-lap refresh.
#include "live/lap_rows.hpp"
#include "live/race_phase.hpp"
#include "sessions/runs.hpp"
#include "sessions/runs_detail.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>

namespace quill::sessions {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A trace qualifies for the preview when it is long enough and closes on itself.
bool trace_is_closed(const json::array& points) {
  auto coord = [](const json::value& p, std::string_view key) {
    return live::json_number(json::get(p, key));
  };
  double length = 0.0;
  // `i + 1 < size` avoids the wrap-around that `size - 1` would have on an empty array. `back` and
  // `front` below still need a point, which the minimum size in `preview_trace` guarantees.
  for (std::size_t i = 0; i + 1 < points.size(); ++i)
    length += std::hypot(coord(points[i + 1], "x") - coord(points[i], "x"),
                         coord(points[i + 1], "z") - coord(points[i], "z"));
  const double gap = std::hypot(coord(points.back(), "x") - coord(points.front(), "x"),
                                coord(points.back(), "z") - coord(points.front(), "z"));
  // A path of length 5000 closes when its ends lie less than 100 apart. The minimum length rules
  // out a car that hardly moved, and a NaN length or gap gives false.
  return length > 1.0 && gap < 0.02 * length;
}

// The result points into the lap's own array and is null when the lap does not qualify.
const json::array* preview_trace(const json::value& lap) {
  const json::array* points = json::get_array(lap, "trace_points");
  if (!points || points->size() < 16) return nullptr;
  if (json_truthy(json::get(lap, "is_partial"))) return nullptr;
  return trace_is_closed(*points) ? points : nullptr;
}
const json::array* preview_trace(const json::value&&) = delete;

json::array thin_preview(const json::array& points) {
  static const json::value kNull;
  const std::size_t n = points.size();
  // Rounds (n - 1) / 95 up, which limits the preview to 96 points: n = 1000 gives step 11, so 91
  // points from 0 to 990 plus the last one. `n` must not be 0, or `n - 1` wraps.
  const std::size_t step = std::max<std::size_t>(1, (n - 1 + 94) / 95);
  json::array preview;
  for (std::size_t i = 0; i < n; ++i) {
    // The last point is kept even off the step, so the outline reaches the end of the trace.
    if (i % step != 0 && i != n - 1) continue;
    const json::value* x = json::get(points[i], "x");
    const json::value* z = json::get(points[i], "z");
    json::object p;
    p["x"] = x ? *x : kNull;
    p["z"] = z ? *z : kNull;
    preview.emplace_back(std::move(p));
  }
  return preview;
}

// The track outline of the fastest lap (laps without a time last) whose trace closes.
json::array track_preview_of(const json::array& laps) {
  // Sorts indices rather than laps, so the input stays untouched and each key is computed once.
  std::vector<std::size_t> order(laps.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> keys(laps.size());
  for (std::size_t i = 0; i < laps.size(); ++i)
    keys[i] = json_truthy(json::get(laps[i], "lap_time_s")) ? detail::lap_time_of(laps[i]) : kInf;
  // `strong_order` ranks NaN too, which keeps the comparison valid for the sort. Equal keys stay
  // in lap order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(keys[a], keys[b]) < 0;
  });
  // Stops at the first lap that qualifies, so slower traces are not examined. With none, the
  // preview is an empty array.
  for (std::size_t i : order)
    if (const json::array* trace = preview_trace(laps[i])) return thin_preview(*trace);
  return {};
}

} // namespace

std::expected<json::object, std::string> runs_summarize_row(const json::value& row) {
  const json::object* source = row.if_object();
  if (!source) return std::unexpected(std::string("Run row must be an object"));
  json::object summary;
  json_copy_without_laps(*source, summary);
  summary["is_favorite"] = json_truthy(source->if_contains("is_favorite"));
  const json::array* laps = json::get_array(row, "laps");
  // Without a laps array nothing can be recomputed, so the summary keeps what the copy brought
  // along.
  if (!laps) return summary;

  // Counts the whole array, while the best time below looks at complete laps only.
  summary["laps_completed"] = static_cast<std::uint64_t>(laps->size());
  std::optional<double> best;
  for (const json::value& lap : *laps)
    if (live::lap_row_is_complete(lap)) {
      const double t = detail::lap_time_of(lap);
      if (!std::isnan(t) && (!best || t < *best)) best = t;
    }
  summary["best_lap_s"] = best ? json::num(*best) : json::value(nullptr);
  summary["track_preview"] = track_preview_of(*laps);
  return summary;
}

// Works in two stages: the best time and the reference index are settled first, then both fields
// are written to the laps.
void runs_refresh_laps(json::array& laps, const json::value& reference,
                       std::optional<std::size_t> reference_index) {
  std::optional<double> best;
  for (const json::value& lap : laps)
    if (live::lap_row_is_complete(lap)) {
      const double t = detail::lap_time_of(lap);
      if (!std::isnan(t) && (!best || t < *best)) best = t;
    }

  std::optional<std::size_t> index;
  // A clean reference keeps the index handed in. If that index is empty, no lap ends up marked.
  if (live::lap_row_is_clean(reference)) {
    index = reference_index;
  } else {
    std::optional<double> fastest;
    for (std::size_t i = 0; i < laps.size(); ++i) {
      if (!live::lap_row_is_clean(laps[i])) continue;
      const double t = detail::lap_time_of(laps[i]);
      if (!fastest || t < *fastest) {
        fastest = t;
        index = i;
      }
    }
  }

  for (std::size_t i = 0; i < laps.size(); ++i) {
    json::value& lap = laps[i];
    const bool complete = live::lap_row_is_complete(lap);
    // With a best of 90.5, a complete lap of 92.0 gets 1.5. Incomplete laps get 0, as do all laps
    // when there is no best.
    const double delta = complete && best ? detail::lap_time_of(lap) - *best : 0.0;
    // A null lap becomes an empty object that can carry the two fields. Other kinds that are not
    // objects are left as they are.
    if (lap.is_null()) lap = json::object();
    json::object* o = lap.if_object();
    // Both fields are written on each object lap, so a mark left from an earlier reference is
    // overwritten with false.
    if (!o) continue;
    (*o)["is_reference"] = index && *index == i;
    (*o)["delta_to_best_s"] = json::num(delta);
  }
}

} // namespace quill::sessions
