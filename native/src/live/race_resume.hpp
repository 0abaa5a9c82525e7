// Whether samples that come back after an interruption continue the same race: the same car,
// the same or the next lap, the same track, race length and lap records, and either a short
// interruption or a packet counter that moved on.
#pragma once

#include "core/json.hpp"

namespace quill::live {

// `state` is the runtime section (read only), `before` the last sample before the interruption,
// `after` the sample that arrived now, `now` the caller's monotonic seconds (NaN when unknown).
bool live_can_resume_race(const json::value& state, const json::value& before,
                          const json::value& after, double now);

}  // namespace quill::live
