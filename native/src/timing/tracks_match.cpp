// Matching a driven path to a layout: a cheap length-and-extent test of every candidate, a choice
// among the compatible ones (start and finish for layouts of one start/finish group, otherwise
// the distance between the paths), and the name in the direction the path was driven.
#include "timing/tracks.hpp"
#include "timing/tracks_order.hpp"

#include "core/strip_text.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace quill::timing {

namespace {

// A missing object or member reads as 0, which the length tests treat as unusable.
double number_of(const json::value* object, std::string_view key) {
  return track_number(object ? json::get(*object, key) : nullptr);
}

// A group that is not text counts as no group. The pointer refers into `row`, hence the deleted
// overload for temporaries.
const json::value* group_of(const json::value& row) {
  const json::value* g = json::get(row, "start_finish_group");
  return g && g->is_string() ? g : nullptr;
}
const json::value* group_of(const json::value&&) = delete;

using Scored = std::pair<double, const json::value*>;

// Ascending, with equal scores left in candidate order. A plain < would break the sort's ordering
// rules if a score were NaN.
void sort_scores(std::vector<Scored>& scored) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return total_order_less(a.first, b.first); });
}

}  // namespace

bool track_signatures_compatible(const json::value* signature, const json::value* row) {
  const double lr = number_of(row, "length_m");
  if (lr <= 0) return false;
  const double ls = number_of(signature, "length_m");
  // Relative to the row: a 5000 m layout accepts 4800 to 5200 m. A signature without a length
  // differs by 100 % and fails.
  if (std::fabs(ls - lr) / lr > 0.04) return false;
  for (const char* axis : {"x", "z"}) {
    const std::string lo = std::string("min_") + axis;
    const std::string hi = std::string("max_") + axis;
    const double s0 = number_of(signature, lo), s1 = number_of(signature, hi);
    const double r0 = number_of(row, lo), r1 = number_of(row, hi);
    // The centres of the two extents may differ by at most 120 m on each axis.
    if (std::fabs((s0 + s1) / 2 - (r0 + r1) / 2) > 120) return false;
    const double span = r1 - r0;
    // A span of 1000 m accepts 800 to 1200 m. A row without a positive span skips this test but
    // has still had to pass the centre test.
    if (span > 0 && std::fabs((s1 - s0) - span) / span > 0.2) return false;
  }
  return true;
}

const json::value* track_match_choose(std::span<const json::value* const> candidates,
                                      const json::value* path) {
  const TrackPoints p = track_path_points(path);
  const json::value* group = candidates.empty() ? nullptr : group_of(*candidates.front());
  // One candidate with another group, or none, sends the whole set to the path comparison.
  const bool one_group = group && std::all_of(candidates.begin(), candidates.end(),
                                              [&](const json::value* c) {
                                                const json::value* g = group_of(*c);
                                                return g && g->get_string() == group->get_string();
                                              });
  std::vector<Scored> scored;
  if (one_group) {
    // Layouts of one group share their road; only where the lap starts and ends tells them apart.
    if (p.empty()) return nullptr;
    // Candidates without a readable path drop out here instead of blocking the choice.
    for (const json::value* c : candidates)
      if (auto d = track_endpoint_distance(p, *c)) scored.emplace_back(*d, c);
    sort_scores(scored);
    // The winner must lead a runner-up, so a single score decides nothing.
    if (scored.size() < 2) return nullptr;
    // Scores of 40 and 260 m choose the first; 40 and 180 m leave a lead of only 140 m and choose
    // none.
    const bool clear = scored[0].first <= 100 && scored[1].first - scored[0].first >= 200;
    return clear ? scored[0].second : nullptr;
  }
  for (const json::value* c : candidates) scored.emplace_back(track_path_distance(p, *c), c);
  sort_scores(scored);
  if (scored.size() < 2) return nullptr;
  // A single candidate too short to compare blocks the choice, since it cannot be ruled out as a
  // rival.
  for (const Scored& s : scored)
    if (!std::isfinite(s.first)) return nullptr;
  // Scores of 12 and 30 m choose the first; 12 and 20 m are too close to call.
  const bool clear = scored[0].first <= 25 && scored[1].first - scored[0].first >= 10;
  return clear ? scored[0].second : nullptr;
}

json::value track_match_result(const json::value& candidate, const json::value* path) {
  const json::value* name = json::get(candidate, "official_name");
  if (!name || !name->is_string()) return nullptr;
  const json::array* own = json::get_array(candidate, "path");
  // Direction can be judged only with at least 8 elements on both sides; otherwise the candidate's
  // own name is returned below.
  if (own && own->size() > 7 && path && path->is_array() && path->get_array().size() > 7) {
    const double e = track_direction_score(path, json::get(candidate, "path"));
    // A score of 0.5 means at least three moves forward for each one backward, such as 75 against
    // 25.
    if (e >= 0.5) return *name;
    if (e <= -0.5) {
      const json::value* twin = json::get(candidate, "reverse");
      const json::value* twin_name = twin ? json::get(*twin, "official_name") : nullptr;
      if (twin_name && twin_name->is_string() &&
          !core::trim_unicode_white_space(twin_name->get_string()).empty())
        return *twin_name;
    }
    // Mixed direction, or a reverse run without a named twin, gives no name rather than the wrong
    // one.
    return nullptr;
  }
  return *name;
}

json::value track_match(const json::value& request) {
  const json::value* signature = json::get(request, "signature");
  const double length = number_of(signature, "length_m");
  if (length <= 0) return nullptr;
  const json::value* path = json::get(request, "path");
  // A path that json_truthy turns down skips the whole-lap test; a lone candidate without a group
  // can then still be named by length and extent.
  if (sessions::json_truthy(path) && !track_path_closes(path, length)) return nullptr;

  const json::array* given = json::get_array(request, "rows");
  const json::array& rows = given ? *given : track_signature_rows();
  // The pointers refer into the request or the built-in table, both of which outlive this call.
  std::vector<const json::value*> candidates;
  for (const json::value& row : rows)
    if (track_signatures_compatible(signature, &row)) candidates.push_back(&row);

  if (candidates.size() == 1) {
    const json::value& c = *candidates.front();
    // With no rival to compare, an ungrouped layout is accepted on length and extent; a grouped
    // one must also match at its ends.
    if (!group_of(c)) return track_match_result(c, path);
    const TrackPoints p = track_path_points(path);
    const TrackPoints cp = track_path_points(json::get(c, "path"));
    if (p.empty() || cp.empty()) return nullptr;
    auto near = [](const TrackPoint& a, const TrackPoint& b) {
      const double dx = a.x - b.x, dz = a.z - b.z;
      // Squared form of 100 m, the same limit track_match_choose sets for its best endpoint score.
      return dx * dx + dz * dz <= 10000.0;
    };
    if (near(p.front(), cp.front()) && near(p.back(), cp.back())) return track_match_result(c, path);
    return nullptr;
  }
  // An empty candidate list also comes here and yields nullptr.
  const json::value* chosen = track_match_choose(candidates, path);
  return chosen ? track_match_result(*chosen, path) : json::value(nullptr);
}

}  // namespace quill::timing
