// Planar geometry of reference paths: reading points, building references, projection,
// direction of travel, path-to-path distances and the whole-lap test. x and z in metres.
#include "timing/tracks.hpp"
#include "timing/tracks_order.hpp"

#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quill::timing {

namespace {

// Starts the nearest searches, and is the distance given for paths too short to compare, which
// track_match_choose then refuses to rank.
constexpr double kInf = std::numeric_limits<double>::infinity();

double squared(double dx, double dz) { return dx * dx + dz * dz; }

// Every k-th point from the first, k = max(1, n / 600): bounds the quadratic searches.
std::size_t sample_step(std::size_t n) { return std::max<std::size_t>(1, n / 600); }

// The strict comparison keeps the first of equally near vertices. An empty list, or a NaN
// position, which is never less, answers 0, so callers check the size before using the index.
std::size_t nearest_vertex(const TrackPoints& pts, double x, double z) {
  std::size_t best = 0;
  double best_d = kInf;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double d = squared(pts[i].x - x, pts[i].z - z);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Builds a reference whose cumulative list has one entry per point, starting at 0 and ending at
// the total; track_path_project rejects lists of differing length.
json::value reference_from_points(const json::value& name, const TrackPoints& pts) {
  // Counts decoded points: a path of 8 elements can hold fewer once malformed ones are skipped.
  if (pts.size() < 8) return nullptr;
  json::array points;
  json::array cumulative;
  points.reserve(pts.size());
  cumulative.reserve(pts.size());
  double sum = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Points (0,0), (3,4), (3,10) add steps of 5 and 6, giving cumulative 0, 5, 11.
    if (i > 0) sum += std::sqrt(squared(pts[i].x - pts[i - 1].x, pts[i].z - pts[i - 1].z));
    points.push_back(json::array{json::num(pts[i].x), json::num(pts[i].z)});
    cumulative.push_back(json::num(sum));
  }
  // Points all in one place have no length, and projection divides by the total.
  if (sum <= 0) return nullptr;
  json::object ref;
  ref["official_name"] = name;
  ref["points"] = std::move(points);
  ref["cumulative"] = std::move(cumulative);
  ref["total"] = json::num(sum);
  return ref;
}

// Finds the largest gap from a sampled point of `a` to its closest place on `b`. It is one-sided:
// swapping the arguments can change the answer, so track_path_distance asks both ways.
double directed_distance(const TrackPoints& a, const TrackPoints& b) {
  if (b.size() < 2) return kInf;
  double worst = 0;
  // Only `a` is thinned; every segment of `b` is searched. 1800 points give step 3 and 600
  // samples, while 1199 still give step 1, so there are never more than 1199 samples.
  const std::size_t step = sample_step(a.size());
  for (std::size_t i = 0; i < a.size(); i += step) {
    const TrackPoint& p = a[i];
    double nearest = kInf;
    for (std::size_t j = 1; j < b.size(); ++j) {
      const TrackPoint& s = b[j - 1];
      const double dx = b[j].x - s.x;
      const double dz = b[j].z - s.z;
      const double len2 = squared(dx, dz);
      // The foot of the perpendicular as a fraction of the segment. A zero-length segment counts
      // as its start point, which avoids dividing by 0.
      double t = len2 > 0 ? ((p.x - s.x) * dx + (p.z - s.z) * dz) / len2 : 0.0;
      // Beyond either end the nearest place is the end itself, not the extended line.
      t = std::clamp(t, 0.0, 1.0);
      const double d = std::hypot(p.x - (s.x + t * dx), p.z - (s.z + t * dz));
      if (d < nearest) nearest = d;
    }
    if (nearest > worst) worst = nearest;
  }
  return worst;
}

}  // namespace

double track_number(const json::value* v) {
  if (!v) return 0.0;
  switch (v->kind()) {
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
  case json::kind::bool_:
  case json::kind::string: {
    const double d = sessions::json_to_f64(*v);
    if (!std::isnan(d)) return d;
    if (v->is_string()) {
      const json::string& s = v->get_string();
      // Setting bit 0x20 lower-cases an ASCII letter, so "NaN" and "NAN" match too. A NaN from any
      // other value falls through to 0.
      if (s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n')
        return d;
    }
    return 0.0;
  }
  default:
    return 0.0;
  }
}

TrackPoints track_path_points(const json::value* path) {
  TrackPoints out;
  if (!path || !path->is_array()) return out;
  const json::array& elements = path->get_array();
  out.reserve(elements.size());
  for (const json::value& e : elements) {
    // Skipped elements close up, so an index into the result may differ from the index in the JSON
    // list.
    if (!e.is_array() || e.get_array().size() < 2) continue;
    const json::array& p = e.get_array();
    out.push_back({track_number(&p[0]), track_number(&p[1])});
  }
  return out;
}

json::value track_reference_from_path(const json::value& record) {
  const json::array* path = json::get_array(record, "path");
  // Turns away lists of 7 or fewer elements before decoding; reference_from_points repeats the
  // test on the points that remain.
  if (!path || path->size() <= 7) return nullptr;
  const json::value* name = json::get(record, "official_name");
  return reference_from_points(name ? *name : json::value(nullptr),
                               track_path_points(json::get(record, "path")));
}

json::value track_reference_by_name(std::string_view name) {
  const std::string key = track_normalize_name(name);
  // The record that answers and whether its path is driven backwards; a later hit wins.
  const json::value* selected = nullptr;
  const json::value* selected_name = nullptr;
  bool reversed = false;
  // The loop has no early exit, which is what lets a later row replace an earlier hit. Within a
  // row the twin is tested last, so it wins over the row's own name when both have the key.
  for (const json::value& row : track_signature_rows()) {
    if (auto own = json::get_string(row, "official_name"); own && track_normalize_name(*own) == key) {
      selected = &row;
      selected_name = json::get(row, "official_name");
      reversed = false;
    }
    const json::value* twin = json::get(row, "reverse");
    auto twin_name = twin ? json::get_string(*twin, "official_name") : std::nullopt;
    // A twin hit needs a path to reverse. A hit on the row's own name does not, and if that row is
    // the last hit without a usable path, the answer is null.
    if (twin_name && track_normalize_name(*twin_name) == key && json::get_array(row, "path")) {
      selected = &row;
      selected_name = json::get(*twin, "official_name");
      reversed = true;
    }
  }
  if (!selected) return nullptr;
  const json::array* path = json::get_array(*selected, "path");
  if (!path || path->size() <= 7) return nullptr;
  TrackPoints pts = track_path_points(json::get(*selected, "path"));
  // Reversed before the reference is built, so that cumulative distances run from the twin's own
  // start.
  if (reversed) std::reverse(pts.begin(), pts.end());
  return reference_from_points(selected_name ? *selected_name : json::value(nullptr), pts);
}

namespace {

// A coordinate as track_number reads it, without the call for the usual double.
inline double coordinate(const json::value& v) {
  if (v.is_double()) {
    const double d = v.get_double();
    // Reads NaN as 0 just as track_number does, so the in-place search and the decoded points
    // agree.
    return std::isnan(d) ? 0.0 : d;
  }
  return track_number(&v);
}

// The nearest vertex of a JSON path read in place, as nearest_vertex finds it on the path's
// points; none when an element is not a list of at least two, which the points would skip.
std::optional<std::size_t> nearest_json_vertex(const json::array& path, double x, double z) {
  std::size_t best = 0;
  double best_d = kInf;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const json::array* p = path[i].if_array();
    // Skipping the element here would shift later indices against the decoded points, so the
    // search gives up and the caller decodes the path instead. An empty path answers 0, and the
    // caller's size test rejects it.
    if (!p || p->size() < 2) return std::nullopt;
    const double d = squared(coordinate((*p)[0]) - x, coordinate((*p)[1]) - z);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// The cumulative distances of a reference read in place.
auto json_cumulative(const json::array& cum) {
  // Holds the list by reference, so the list must outlive the reader. Entries are converted only
  // when asked for, and `k` is unchecked: callers first match the list's size to the points.
  return [&cum](std::size_t k) { return track_number(&cum[k]); };
}

// The ratio of (x, z) on the segments either side of vertex i; `point(k)` gives vertex k of the
// n-point path and `cumulative(k)` its cumulative distance.
template <typename Point, typename Cumulative>
std::optional<double> project_near(Point point, std::size_t n, Cumulative cumulative, double total,
                                   std::size_t i, double x, double z) {
  bool found = false;
  double best_d = 0;
  // Stands when both neighbouring segments have zero length: the vertex's own ratio.
  double best_value = cumulative(i) / total;
  auto consider = [&](std::size_t a, std::size_t b) {
    const TrackPoint pa = point(a);
    const TrackPoint pb = point(b);
    const double dx = pb.x - pa.x;
    const double dz = pb.z - pa.z;
    const double len2 = squared(dx, dz);
    // Repeated points make a segment without direction; it is passed over rather than divided by.
    if (len2 <= 0) return;
    double t = ((x - pa.x) * dx + (z - pa.z) * dz) / len2;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    const double d = squared(x - (pa.x + t * dx), z - (pa.z + t * dz));
    // Interpolates distance along the segment. With points (0,0), (100,0), (100,100), cumulative
    // 0, 100, 200 and position (90,10), the vertex is 1; the first segment gives t 0.9 and ratio
    // 0.45, the second t 0.1 and ratio 0.55.
    const double value = (cumulative(a) + (cumulative(b) - cumulative(a)) * t) / total;
    // The first usable segment is taken outright; after that the nearer one wins, and equal
    // distances go to the smaller ratio. In the example above both squared distances are 100, so
    // the answer is 0.45.
    if (!found || total_order_less(d, best_d) ||
        (!total_order_less(best_d, d) && total_order_less(value, best_value))) {
      found = true;
      best_d = d;
      best_value = value;
    }
  };
  // No segment joins the last vertex to the first, so an end vertex has one neighbour and
  // positions past it are held at that end.
  if (i > 0) consider(i - 1, i);
  if (i + 1 < n) consider(i, i + 1);
  if (std::isnan(best_value)) return best_value;
  // Cumulative values come from the JSON and may lie outside 0 to total.
  return std::clamp(best_value, 0.0, 1.0);
}

}  // namespace

std::optional<double> track_path_project(const json::value& reference, double x, double z) {
  static const json::array no_values;
  const json::array* cum_list = json::get_array(reference, "cumulative");
  // A missing list becomes an empty one, which the size tests below reject.
  const json::array& cum = cum_list ? *cum_list : no_values;
  const double total = track_number(json::get(reference, "total"));
  if (total <= 0) return std::nullopt;

  // The live step projects every sample: a well-formed path is searched where it stands, without
  // decoding it into points first.
  const json::array* path = json::get_array(reference, "points");
  if (auto nearest = path ? nearest_json_vertex(*path, x, z) : std::nullopt) {
    const std::size_t n = path->size();
    // The vertex index also indexes `cum`, so the sizes must agree before anything is read.
    if (n < 2 || n != cum.size()) return std::nullopt;
    auto point = [&](std::size_t k) {
      const json::array& p = (*path)[k].get_array();
      return TrackPoint{coordinate(p[0]), coordinate(p[1])};
    };
    return project_near(point, n, json_cumulative(cum), total, *nearest, x, z);
  }

  // Reached when the list is missing or holds a malformed element; the cumulative list must then
  // match the points that were kept.
  const TrackPoints pts = track_path_points(json::get(reference, "points"));
  if (pts.size() < 2 || pts.size() != cum.size()) return std::nullopt;
  auto point = [&](std::size_t k) { return pts[k]; };
  return project_near(point, pts.size(), json_cumulative(cum), total, nearest_vertex(pts, x, z), x,
                      z);
}

// A well-formed path's points read the same as the in-place search reads them, and a path with
// an element that is not a point is searched on the points it has, as above: either way the
// typed points answer what track_path_project answers.
TrackProjector::TrackProjector(const json::value& reference)
    : points_(track_path_points(json::get(reference, "points"))),
      total_(track_number(json::get(reference, "total"))) {
  // Without a cumulative list the member stays empty, and project answers none.
  if (const json::array* cum = json::get_array(reference, "cumulative")) {
    cumulative_.reserve(cum->size());
    for (const json::value& c : *cum)
      cumulative_.push_back(track_number(&c));
  }
}

std::optional<double> TrackProjector::project(double x, double z) const {
  if (total_ <= 0) return std::nullopt;
  if (points_.size() < 2 || points_.size() != cumulative_.size()) return std::nullopt;
  auto point = [&](std::size_t k) { return points_[k]; };
  auto cumulative = [&](std::size_t k) { return cumulative_[k]; };
  return project_near(point, points_.size(), cumulative, total_, nearest_vertex(points_, x, z), x,
                      z);
}

// Maps sampled path points to their nearest reference vertices, then counts whether each move
// between successive vertices goes up or down the index.
double track_direction_score(const json::value* path, const json::value* reference) {
  const TrackPoints ref = track_path_points(reference);
  if (ref.size() < 8) return 0.0;
  const TrackPoints pts = track_path_points(path);
  const std::size_t step = sample_step(pts.size());
  std::vector<std::size_t> nearest;
  for (std::size_t i = 0; i < pts.size(); i += step)
    nearest.push_back(nearest_vertex(ref, pts[i].x, pts[i].z));
  // Counts samples, not distinct vertices; fewer than 8 are too few to judge direction.
  if (nearest.size() < 8) return 0.0;
  const std::size_t n = ref.size();
  long forward = 0;
  long backward = 0;
  for (std::size_t k = 1; k < nearest.size(); ++k) {
    const std::size_t p = nearest[k - 1];
    const std::size_t q = nearest[k];
    if (q == p) continue;
    // Both ways round the loop are measured and the shorter decides, so crossing the start line
    // counts correctly: with n 100, from 98 to 2 is 4 ahead and 96 behind. Adding n first keeps
    // the unsigned subtraction from wrapping. An exact half lap counts for neither side.
    const std::size_t ahead = (q + n - p) % n;
    const std::size_t behind = (n + p - q) % n;
    if (ahead < behind) ++forward;
    if (behind < ahead) ++backward;
  }
  if (forward + backward == 0) return 0.0;
  // 90 moves forward and 10 backward give 0.8.
  return static_cast<double>(forward - backward) / static_cast<double>(forward + backward);
}

std::optional<double> track_endpoint_distance(const TrackPoints& path, const json::value& record) {
  const TrackPoints cp = track_path_points(json::get(record, "path"));
  if (cp.empty() || path.empty()) return std::nullopt;
  // Ends are compared in driving order, so a layout driven backwards scores the distance between
  // its own two ends.
  const double first = std::hypot(path.front().x - cp.front().x, path.front().z - cp.front().z);
  const double last = std::hypot(path.back().x - cp.back().x, path.back().z - cp.back().z);
  return std::fmax(first, last);
}

double track_path_distance(const TrackPoints& path, const json::value& record) {
  const TrackPoints cp = track_path_points(json::get(record, "path"));
  if (path.size() < 8 || cp.size() < 8) return kInf;
  // Both directions are needed: a path covering only part of a layout lies close to it, but the
  // uncovered part lies far from the path.
  return std::fmax(directed_distance(path, cp), directed_distance(cp, path));
}

bool track_path_closes(const json::value* path, double length_m) {
  const TrackPoints pts = track_path_points(path);
  if (pts.size() < 8) return false;
  const double gap = std::hypot(pts.front().x - pts.back().x, pts.front().z - pts.back().z);
  // A 5000 m lap may leave a gap of 250 m; below 1200 m the 60 m floor applies.
  return gap <= std::fmax(0.05 * length_m, 60.0);
}

}  // namespace quill::timing
