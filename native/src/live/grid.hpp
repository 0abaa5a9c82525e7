// The starting grid: a grid reading that stays unchanged for 5 s of continuous racing becomes
// the confirmed starting position and field size, which then never change within the state.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace quill::live {

// Works on the runtime state's "grid_candidate", "grid_candidate_since", "grid_position" and
// "grid_size"; reads "last_sample" and "last_sample_monotonic". `phase` is the sample's race
// phase; `now` monotonic seconds (NaN when unknown: nothing is then confirmed).
void live_update_starting_grid(json::value& state, const json::value& sample,
                               std::string_view phase, double now);

} // namespace quill::live
