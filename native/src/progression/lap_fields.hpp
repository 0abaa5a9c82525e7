// The members of one lap that progression reads, found in one pass over the lap object: a view
// walks every lap of a long history several times, and looking each member up by name on each
// reading was most of its cost.
#pragma once

#include "core/json.hpp"

#include <vector>

namespace quill::progression {

struct LapFields {
  const json::value* lap;
  // Each a shared null when the lap lacks the member (or is no object).
  const json::value* lap_number;
  const json::value* lap_time_s;
  const json::value* is_partial;
  const json::value* telemetry_complete;
  const json::value* sample_count;
  const json::value* sectors;
  const json::value* has_refuel;
  const json::value* distance_mm;
  const json::value* trace_points;
  // lap_number and lap_time_s read as numbers, 0 when not one.
  double n;
  double time;
};

LapFields lap_fields(const json::value& lap);

// The elements of the row's "laps" (an absent or non-array member gives none), in stored order.
std::vector<LapFields> stored_lap_fields(const json::value& row);
// The same in stable lap_number order, a lap number that is not a number sorting as 0 and keys
// comparing by the total order of doubles.
std::vector<LapFields> lap_fields_by_number(const json::value& row);

} // namespace quill::progression
