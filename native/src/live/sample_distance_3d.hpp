// The straight-line distance between the positions of two samples, shared by the replay observer
// and the recorded trace's position-break test.
#pragma once

#include "core/json.hpp"

namespace quill::live {

// Metres between (pos_x, pos_y, pos_z) of a and of b, each coordinate read as a plain number
// (true 1, false 0); NaN when any coordinate is missing or of another kind.
double sample_distance_3d(const json::value& a, const json::value& b);

} // namespace quill::live
