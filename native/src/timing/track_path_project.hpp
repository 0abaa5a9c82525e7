// Projection of a car position onto a track reference path, giving the lap-progress ratio, with
// the number and point readings of track paths it rests on.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <vector>

namespace quill::timing {

// A number of a track path: JSON numbers as they are, true 1, false 0, a decimal text parsed as
// written (infinities accepted); everything else 0, and a NaN reading 0 too unless the value is
// the three-letter text "nan" in any letter case.
double track_number(const json::value* v);

struct TrackPoint {
  double x = 0.0;
  double z = 0.0;
};

// The [x, z, ...] lists of a JSON path as points; other elements are skipped without a gap.
std::vector<TrackPoint> track_path_points(const json::value& path);

// A `TrackReference` read for projection: its points, its cumulative lengths as JSON values (read
// with track_number when used) and its total length.
struct TrackPath {
  std::vector<TrackPoint> points;
  json::array cumulative;
  double total = 0.0;
};
TrackPath track_path_from_json(const json::value& reference);

// The lap-progress ratio in [0, 1] of (x, z) on the reference (NaN stays NaN); none when the
// reference has fewer than 2 points, a total of 0 or less, or a cumulative list of another length.
std::optional<double> track_path_project(const json::value& reference, double x, double z);

} // namespace quill::timing
