// The fuel model: fuel used in the current lap, a projected use per lap, the last lap's use with
// its validity, and a short history of valid laps with its median and smoothed average, in litres
// and in percent of the tank. All of it lives in the runtime state passed in.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace quill::live {

// Starts a new fuel lap at the sample's level.
void live_reset_fuel(json::value& state, const json::value& sample);

// Takes one sample into the model. `progress` is the lap-progress ratio (or null); `changed` says
// the sample begins a new lap; `completed` that the lap which just ended counts as complete.
void live_update_fuel(json::value& state, const json::value& sample, const json::value& progress,
                      bool changed, bool completed);

// Appends one valid lap's use to the history of `unit` ("l" or "pct"), keeping the last 5, and
// refreshes that unit's median and smoothed average.
void live_record_fuel_usage(json::object& state, std::string_view unit, double value);

} // namespace quill::live
