#include "live/sample_distance_3d.hpp"

#include "live/race_phase.hpp"

#include <cmath>
#include <limits>

namespace quill::live {

double sample_distance_3d(const json::value& a, const json::value& b) {
  auto delta = [&](const char* key) {
    return json_number(json::get(b, key)) - json_number(json::get(a, key));
  };
  const double dx = delta("pos_x"), dy = delta("pos_y"), dz = delta("pos_z");
  // hypot answers infinity for (inf, NaN); an unreadable coordinate must still give NaN.
  if (std::isnan(dx) || std::isnan(dy) || std::isnan(dz))
    return std::numeric_limits<double>::quiet_NaN();
  return std::hypot(std::hypot(dx, dy), dz);
}

} // namespace quill::live
