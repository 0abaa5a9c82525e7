/*
 * Finds the lap that a given lap should be compared against. The route checks that the requested
 * session and lap exist, then derives a reference from that session's track, car category and
 * scope. Index rows that match the reference have their laps loaded and filtered, and the
 * survivors compete in one ordering led by lap time. The requested lap competes too, which is how
 * the answer can be that it is already the best.
 */
#include "api/category_best.hpp"

#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "live/lap_rows.hpp"
#include "live/pit.hpp"
#include "live/reference.hpp"
#include "progression/categories.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace quill::api {
namespace {

using core::ApiError;
using json::value;

std::unexpected<ApiError> error(std::uint16_t status, std::string code) {
  return std::unexpected(ApiError{status, std::move(code)});
}

// One lap in the contest. `is_other` is false only for the requested lap and takes part in the
// ordering, where false sorts before true.
struct Candidate {
  double lap_time;
  bool is_other;
  std::string session_id;
  std::int64_t lap_number;
};

double number_or_zero(const value* v) { return v ? json::as_number(*v).value_or(0.0) : 0.0; }

// Both ends of the span count as inside: a stop spanning laps 4 to 5 rules out laps 4 and 5 but
// not 6.
bool within_pit_stop(const value& run, double n) {
  const json::array* stops = json::get_array(run, "pit_stops");
  if (!stops) return false;
  for (const value& stop : *stops) {
    const live::PitLapSpan span = live::pit_stop_lap_span(stop);
    if (span.first <= n && n <= span.last) return true;
  }
  return false;
}

// One channel value that does not convert to a finite number rejects the whole lap. A lap without
// `trace_points` passes here, so this check relies on the others in lap_is_comparable.
bool trace_is_readable(const value& lap) {
  if (const json::array* points = json::get_array(lap, "trace_points"))
    for (const value& p : *points)
      for (std::string_view channel : {"speed", "throttle", "brake"})
        if (!std::isfinite(sessions::json_to_f64(json::get(p, channel)))) return false;
  return true;
}

bool lap_is_comparable(const value& run, const value& lap) {
  return live::lap_row_is_clean(lap) && !sessions::json_truthy(json::get(lap, "has_refuel")) &&
         !within_pit_stop(run, number_or_zero(json::get(lap, "lap_number"))) &&
         !live::live_reference_from_lap(lap).is_null() && trace_is_readable(lap);
}

// A lap number stored as a double does not count: a stored 3.0 is not found when lap 3 is asked
// for.
bool has_lap_number(const value& run, std::int64_t number) {
  if (const json::array* laps = json::get_array(run, "laps"))
    for (const value& lap : *laps) {
      const value* n = json::get(lap, "lap_number");
      if (n && !n->is_double() && json::as_int(*n) == number) return true;
    }
  return false;
}

} // namespace

std::expected<value, ApiError> category_best_route(service::ArchiveState& state,
                                                   const CategoryBestServices& services,
                                                   const std::string& session_id,
                                                   std::int64_t lap_number,
                                                   const std::string& scope) {
  if (!state.session_index.contains(session_id)) return error(404, "session_not_found");
  if (auto loaded = services.run_load_laps(state, session_id); !loaded)
    return error(500, loaded.error());
  const value& requested = state.session_index.at(session_id);
  if (!has_lap_number(requested, lap_number)) return error(404, "lap_not_found");

  // Trimming and case folding make " Monza " and "monza" the same track key. A missing or blank
  // track name gives an empty key, which ends in the 400 below.
  auto track = json::get_string(requested, "track_name");
  service::CategoryBestReference reference{
      core::casefold_text(core::trim_unicode_white_space(track.value_or(""))),
      progression::normalize_car_category(json::member_or_null(requested, "car_category")), scope};
  if (reference.track_key.empty() || !sessions::json_truthy(reference.category))
    return error(400, "category_comparison_metadata_missing");

  // Ids are collected before any laps are loaded, because loading writes into the rows of the
  // index being walked here.
  std::vector<std::string> runs;
  for (const auto& entry : state.session_index)
    if (service::category_best_candidate(reference, entry.key(), entry.value()))
      runs.emplace_back(entry.key());

  std::vector<Candidate> candidates;
  for (const std::string& id : runs) {
    // One run that fails to load fails the whole request; it is not skipped, since the best lap
    // might be in it.
    if (auto loaded = services.run_load_laps(state, id); !loaded) return error(500, loaded.error());
    const value& run = state.session_index.at(id);
    const json::array* laps = json::get_array(run, "laps");
    if (!laps) continue;
    for (const value& lap : *laps) {
      if (!lap_is_comparable(run, lap)) continue;
      const value* n = json::get(lap, "lap_number");
      double read = number_or_zero(n);
      auto number = static_cast<std::int64_t>(std::trunc(read));
      // The `n` test keeps a lap without a number, read as 0 above, from passing as the requested
      // lap.
      bool itself = id == session_id && n && json::as_number(*n) == static_cast<double>(lap_number);
      candidates.push_back({number_or_zero(json::get(lap, "lap_time_s")), !itself, id, number});
    }
  }
  if (candidates.empty()) return value(json::object{{"status", "no_match"}});
  // On equal times the requested lap wins: (90.0, false) sorts before (90.0, true), giving
  // "already_best". Session id and lap number settle the remaining ties, so the choice does not
  // depend on index order.
  auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.lap_time, a.is_other, a.session_id, a.lap_number) <
           std::tie(b.lap_time, b.is_other, b.session_id, b.lap_number);
  });
  if (!best->is_other) return value(json::object{{"status", "already_best"}});
  auto run = services.run_get(state, best->session_id);
  if (!run) return std::unexpected(run.error());
  return value(json::object{
      {"status", "selected"}, {"run", std::move(*run)}, {"lap_number", best->lap_number}});
}

} // namespace quill::api
