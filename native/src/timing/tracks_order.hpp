// The IEEE total order of doubles, which the track code sorts and compares scores by, so that a
// NaN score sorts after every number instead of breaking a sort.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace quill::timing {

// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_order_less(double a, double b) {
  auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

}  // namespace quill::timing
