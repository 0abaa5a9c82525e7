/*
 * Gathers pointers to the members of a lap in a single walk, so later checks need no lookups by
 * name. The pointers borrow from the JSON, which must outlive the fields and stay unmodified while
 * they are in use.
 */
#include "progression/lap_fields.hpp"

#include "progression/read.hpp"

#include <algorithm>
#include <compare>
#include <string_view>

namespace quill::progression {

LapFields lap_fields(const json::value& lap) {
  // Static, so pointers to it outlive the call and readers can dereference each field without a
  // null check.
  static const json::value kNull;
  LapFields f{&lap, &kNull, &kNull, &kNull, &kNull, &kNull, &kNull, &kNull, &kNull, &kNull, 0, 0};
  if (const json::object* o = lap.if_object()) {
    for (const auto& m : *o) {
      const std::string_view k = m.key();
      const json::value* v = &m.value();
      if (k == "lap_number")
        f.lap_number = v;
      else if (k == "lap_time_s")
        f.lap_time_s = v;
      else if (k == "is_partial")
        f.is_partial = v;
      else if (k == "telemetry_complete")
        f.telemetry_complete = v;
      else if (k == "sample_count")
        f.sample_count = v;
      else if (k == "sectors")
        f.sectors = v;
      else if (k == "has_refuel")
        f.has_refuel = v;
      else if (k == "distance_mm")
        f.distance_mm = v;
      else if (k == "trace_points")
        f.trace_points = v;
    }
  }
  // Read after the walk, once the pointers have their final targets.
  f.n = number_or_zero(*f.lap_number);
  f.time = number_or_zero(*f.lap_time_s);
  return f;
}

std::vector<LapFields> stored_lap_fields(const json::value& row) {
  std::vector<LapFields> out;
  const json::array* laps = member(row, "laps").if_array();
  if (!laps) return out;
  out.reserve(laps->size());
  for (const auto& lap : *laps)
    out.push_back(lap_fields(lap));
  return out;
}

std::vector<LapFields> lap_fields_by_number(const json::value& row) {
  std::vector<LapFields> out = stored_lap_fields(row);
  std::stable_sort(out.begin(), out.end(), [](const LapFields& a, const LapFields& b) {
    // The built-in less-than is no valid sort order once a NaN appears; the total order is. Laps
    // sharing a number keep their stored order through the stable sort.
    return std::strong_order(a.n, b.n) < 0;
  });
  return out;
}

} // namespace quill::progression
