/*
 * Judges lap records by their own members and changes nothing. The clean test builds on the
 * complete test, while the sector sum check stands apart.
 */
#include "live/lap_rows.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <cmath>

namespace quill::live {

namespace {

// True reads as 1 here, so a sector marked only as present still counts.
bool sector_entry_usable(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  auto x = json::as_number(v);
  return x && std::isfinite(*x) && *x > 0.0;
}

// Missing, null and non-boolean members are not false, so only an explicit false counts against a
// lap.
bool is_bool_false(const json::value* v) { return v && v->is_bool() && !v->get_bool(); }

} // namespace

bool lap_row_is_complete(const json::value& lap) {
  double t = sessions::json_to_f64(json::get(lap, "lap_time_s"));
  if (!std::isfinite(t) || !(t > 0.0)) return false;
  // An explicit flag settles the matter alone; the sample count and sectors are consulted only for
  // rows without one.
  if (const json::value* partial = json::get(lap, "is_partial"); partial && partial->is_bool())
    return !partial->get_bool();
  auto count = json_first_int(&lap, {"sample_count"});
  if (!count || *count < 20) return false;
  const json::array* sectors = json::get_array(lap, "sectors");
  if (!sectors || sectors->size() != 3) return false;
  for (const json::value& s : *sectors)
    if (!sector_entry_usable(s)) return false;
  return true;
}

bool lap_row_is_clean(const json::value& lap) {
  return lap_row_is_complete(lap) && !is_bool_false(json::get(lap, "telemetry_complete")) &&
         !is_bool_false(json::get(lap, "trajectory_continuous")) &&
         !sessions::json_truthy(json::get(lap, "has_pit_stop"));
}

bool sectors_match_lap_time(const json::value& sectors, double lap_time) {
  const json::array* list = sectors.if_array();
  if (!list || list->size() != 3) return false;
  double sum = 0.0;
  for (const json::value& s : *list) {
    auto x = json::as_number(s);
    if (!x || !(*x > 0.0)) return false;
    sum += *x;
  }
  // Sectors of 30.1, 31.2 and 29.7 sum to 91.0, so a lap time of 91.004 matches and 91.006 does
  // not.
  return std::isfinite(lap_time) && lap_time > 0.0 && std::fabs(sum - lap_time) <= 0.005;
}

} // namespace quill::live
