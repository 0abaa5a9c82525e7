/*
 * Reads a track reference from JSON and projects a position onto its line of points, answering the
 * fraction of the total length reached there. The projection finds the nearest point in one pass,
 * then tries the segments that meet at it and interpolates the cumulative length along the closer
 * one. The path is rebuilt from the reference on every call, so nothing is kept between calls.
 */
#include "timing/track_path_project.hpp"

#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string_view>

namespace quill::timing {

namespace {

bool is_nan_word(std::string_view s) {
  if (s.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(s[0]) == 'n' && lower(s[1]) == 'a' && lower(s[2]) == 'n';
}

// IEEE total order: NaN sorts after every number.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

double squared(double dx, double dz) { return dx * dx + dz * dz; }

} // namespace

// Missing values, other types and unreadable text become 0, and so does a NaN held as a number.
// The word "nan" as text, in any letter case, is the one form that stays NaN.
double track_number(const json::value* v) {
  if (!v) return 0.0;
  if (v->is_string()) {
    double x = sessions::json_to_f64(*v);
    const json::string& s = v->get_string();
    if (std::isnan(x) && !is_nan_word(std::string_view(s.data(), s.size()))) return 0.0;
    return x;
  }
  if (v->is_number() || v->is_bool()) {
    double x = sessions::json_to_f64(*v);
    return std::isnan(x) ? 0.0 : x;
  }
  return 0.0;
}

std::vector<TrackPoint> track_path_points(const json::value& path) {
  std::vector<TrackPoint> points;
  const json::array* list = path.if_array();
  if (!list) return points;
  points.reserve(list->size());
  for (const json::value& element : *list) {
    const json::array* pair = element.if_array();
    // A skipped entry shifts the later points against "cumulative"; the size check in
    // track_path_project refuses a path whose counts then differ.
    if (!pair || pair->size() < 2) continue;
    points.push_back({track_number(&(*pair)[0]), track_number(&(*pair)[1])});
  }
  return points;
}

TrackPath track_path_from_json(const json::value& reference) {
  TrackPath path;
  if (const json::value* points = json::get(reference, "points"))
    path.points = track_path_points(*points);
  if (const json::array* cumulative = json::get_array(reference, "cumulative"))
    path.cumulative = *cumulative;
  path.total = track_number(json::get(reference, "total"));
  return path;
}

std::optional<double> track_path_project(const json::value& reference, double x, double z) {
  const TrackPath path = track_path_from_json(reference);
  const std::size_t n = path.points.size();
  // Each point needs its own cumulative length, and a segment needs two points.
  if (n < 2 || path.total <= 0.0 || n != path.cumulative.size()) return std::nullopt;
  auto cumulative = [&](std::size_t i) { return track_number(&path.cumulative[i]); };

  std::size_t nearest = 0;
  double nearest_d2 = squared(path.points[0].x - x, path.points[0].z - z);
  for (std::size_t i = 1; i < n; ++i) {
    double d2 = squared(path.points[i].x - x, path.points[i].z - z);
    // Strictly less, so the earlier of two equally near points is kept.
    if (total_less(d2, nearest_d2)) {
      nearest = i;
      nearest_d2 = d2;
    }
  }

  bool found = false;
  double best_d2 = 0.0;
  // Stands when no neighbouring segment has a length, as with repeated points.
  double best_value = cumulative(nearest) / path.total;
  auto consider = [&](std::size_t a, std::size_t b) {
    const TrackPoint& pa = path.points[a];
    const TrackPoint& pb = path.points[b];
    const double len2 = squared(pb.x - pa.x, pb.z - pa.z);
    if (len2 <= 0.0) return;
    double t = ((x - pa.x) * (pb.x - pa.x) + (z - pa.z) * (pb.z - pa.z)) / len2;
    // Holds the foot of the perpendicular within the segment, so a position beyond an end maps to
    // that end.
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const double d2 = squared(x - (pa.x + t * (pb.x - pa.x)), z - (pa.z + t * (pb.z - pa.z)));
    // With cumulative lengths 100 and 110, t 0.5 and a total of 1000, this is 0.105.
    const double value = (cumulative(a) + (cumulative(b) - cumulative(a)) * t) / path.total;
    // At equal distance the smaller ratio wins, whichever segment was tried first.
    if (!found || total_less(d2, best_d2) ||
        (std::strong_order(d2, best_d2) == 0 && total_less(value, best_value))) {
      found = true;
      best_d2 = d2;
      best_value = value;
    }
  };
  // The first and last points have one neighbour each; no segment is formed from the last back to
  // the first.
  if (nearest > 0) consider(nearest - 1, nearest);
  if (nearest + 1 < n) consider(nearest, nearest + 1);

  // A NaN, for instance from a total given as the text "nan", is passed on to the caller
  // unclamped.
  if (std::isnan(best_value)) return best_value;
  return std::clamp(best_value, 0.0, 1.0);
}

} // namespace quill::timing
