// Which lap records the rest of the system may trust: a complete lap, a clean lap (complete,
// with continuous telemetry and no pit stop), and whether three sector times add up to a lap.
#pragma once

#include "core/json.hpp"

namespace quill::live {

bool lap_row_is_complete(const json::value& lap);
bool lap_row_is_clean(const json::value& lap);
// Three JSON numbers, each greater than 0, summing to `lap_time` (finite, > 0) within 0.005 s.
bool sectors_match_lap_time(const json::value& sectors, double lap_time);

} // namespace quill::live
