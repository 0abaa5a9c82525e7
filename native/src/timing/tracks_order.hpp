// The IEEE total order of doubles, which the track code sorts and compares scores by, so that a
// NaN score sorts after every number instead of breaking a sort.
#pragma once

#include <compare>

namespace quill::timing {

// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_order_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace quill::timing
