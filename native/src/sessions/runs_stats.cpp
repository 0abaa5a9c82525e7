// Run statistics (`RunStats`).
#include "live/lap_rows.hpp"
#include "sessions/runs.hpp"
#include "sessions/runs_detail.hpp"
#include "sessions/values.hpp"

#include <cmath>
#include <compare>

namespace quill::sessions {

namespace {

// Has the same six keys as the full result, so a run without a complete lap differs only in its
// values.
json::object all_null_stats() {
  json::object stats;
  for (const char* key : {"best_lap_s", "ideal_lap_s", "theoretical_best_lap_s", "avg5_lap_s",
                          "consistency_s", "reference_lap_number"})
    stats[key] = nullptr;
  return stats;
}

// An absent basis reads as null and so equals an explicit null one. The reference points into the
// lap or at the static null.
const json::value& basis_of(const json::value& lap) {
  static const json::value kNull;
  const json::value* v = json::get(lap, "sector_basis");
  return v ? *v : kNull;
}
// Rejects temporaries at compile time, because the returned reference may point into the lap.
const json::value& basis_of(const json::value&&) = delete;

// Best sectors of the laps sharing the basis of the highest-numbered sector lap, summed.
std::optional<double> ideal_lap(const std::vector<const json::value*>& sector_laps) {
  if (sector_laps.empty()) return std::nullopt;
  const json::value* basis_lap = sector_laps.front();
  std::int64_t highest = json_int_or_zero(json::get(*basis_lap, "lap_number"));
  for (const json::value* lap : sector_laps) {
    const std::int64_t number = json_int_or_zero(json::get(*lap, "lap_number"));
    // `>=` lets the later of two laps with the same number decide the basis.
    if (number >= highest) {
      highest = number;
      basis_lap = lap;
    }
  }
  const json::value& basis = basis_of(*basis_lap);
  // NaN stands for "no reading yet". A sector that no lap fills stays NaN and turns the whole sum
  // into NaN.
  double best[3] = {NAN, NAN, NAN};
  for (const json::value* lap : sector_laps) {
    if (basis_of(*lap) != basis) continue;
    // The caller admits only laps whose "sectors" is an array, so neither the pointer nor the kind
    // is tested here.
    const json::array& sectors = json::get(*lap, "sectors")->get_array();
    for (std::size_t i = 0; i < 3; ++i) {
      const double s = json::as_number(sectors[i]).value_or(NAN);
      if (!std::isnan(s) && (std::isnan(best[i]) || s < best[i])) best[i] = s;
    }
  }
  // Sectors 30/40/50 and 31/39/50 on one basis give 30 + 39 + 50 = 119, faster than either lap.
  return best[0] + best[1] + best[2];
}

} // namespace

json::object runs_compute_stats(std::span<const json::value> laps) {
  std::vector<const json::value*> complete;
  for (const json::value& lap : laps)
    if (live::lap_row_is_complete(lap)) complete.push_back(&lap);
  if (complete.empty()) return all_null_stats();

  // Runs parallel to `complete`: `times[i]` belongs to `complete[i]` in the loops below.
  std::vector<double> times;
  times.reserve(complete.size());
  for (const json::value* lap : complete)
    times.push_back(detail::lap_time_of(*lap));

  double best = NAN;
  for (double t : times)
    if (!std::isnan(t) && (std::isnan(best) || t < best)) best = t;

  // At least 1, since an empty `complete` has returned already, so the divisions by `m` are
  // defined. The laps are the first five in the order given, not the fastest five.
  const std::size_t m = std::min<std::size_t>(times.size(), 5);
  const std::span<const double> first_five(times.data(), m);
  const double avg5 = exact_sum(first_five) / static_cast<double>(m);
  std::vector<double> squares;
  squares.reserve(m);
  for (double t : first_five)
    squares.push_back((t - avg5) * (t - avg5));
  // Population deviation, divided by `m` and not `m - 1`: times 90 and 92 have mean 91 and squares
  // 1 and 1, which gives 1.
  const double consistency = std::sqrt(exact_sum(squares) / static_cast<double>(m));

  std::vector<const json::value*> sector_laps;
  for (std::size_t i = 0; i < complete.size(); ++i) {
    const json::value* sectors = json::get(*complete[i], "sectors");
    const double t = times[i];
    if (std::isfinite(t) && t > 0.0 && sectors && sectors->is_array() &&
        live::sectors_match_lap_time(*sectors, t))
      sector_laps.push_back(complete[i]);
  }
  const std::optional<double> ideal = ideal_lap(sector_laps);

  // The marked clean lap, else the fastest clean lap (the earliest of equals).
  const json::value* reference = nullptr;
  const json::value* fastest = nullptr;
  for (std::size_t i = 0; i < complete.size(); ++i) {
    if (!live::lap_row_is_clean(*complete[i])) continue;
    if (!reference && json_truthy(json::get(*complete[i], "is_reference"))) reference = complete[i];
    // A strict comparison keeps the earliest of equal times, and the total order also ranks NaN,
    // which `<` could not.
    if (!fastest || std::strong_order(times[i], detail::lap_time_of(*fastest)) < 0)
      fastest = complete[i];
  }
  if (!reference) reference = fastest;

  json::object stats;
  stats["best_lap_s"] = json::num(best);
  stats["ideal_lap_s"] = ideal ? json::num(*ideal) : json::value(nullptr);
  stats["theoretical_best_lap_s"] = ideal ? json::num(*ideal) : json::value(nullptr);
  stats["avg5_lap_s"] = json::num(avg5);
  stats["consistency_s"] = json::num(consistency);
  stats["reference_lap_number"] =
      reference ? json::value(json_int_or_zero(json::get(*reference, "lap_number")))
                : json::value(nullptr);
  return stats;
}

} // namespace quill::sessions
