// Readings shared by the run routines' source files; not part of the module's interface.
#pragma once

#include "core/json.hpp"

namespace quill::sessions::detail {

// Three sector times: `json_number_or_zero` of elements 0..2 as doubles, 0.0 for a missing element
// (or a `sectors` that is no array), null for one that reads as NaN.
json::array sector_triple(const json::value* sectors);

// `json_number_or_zero` of a lap's "lap_time_s".
double lap_time_of(const json::value& lap);

} // namespace quill::sessions::detail
