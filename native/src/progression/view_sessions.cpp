/*
 * Describes single sessions and compares the latest one with an earlier one. session_summary
 * builds the latest summary during the replay, and session_comparison builds a smaller entry for
 * each session with a combination key afterwards. compare_latest then searches those entries and
 * adds the last two members to the summary, so it has to run after both.
 */
#include "core/compat.hpp"
#include "progression/read.hpp"
#include "progression/view_detail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill::progression::view {

namespace {

json::value round3(double d) { return json::num(core::round3_via_text(d)); }

// A truthy ended_at is enough, whatever the status says. Otherwise the status must match one of
// the two words exactly, including case.
bool is_finished(const json::value& row) {
  if (sessions::json_truthy(member(row, "ended_at"))) return true;
  const json::value& status = member(row, "status");
  return status.is_string() &&
         (status.get_string() == "finished" || status.get_string() == "completed");
}

} // namespace

// Each position is minimised on its own, so the result can mix laps: {30, 40, 20} and {31, 39, 21}
// give {30, 39, 20}. NaN times are passed over.
std::array<double, 3>
progression_best_sector_times(const std::vector<std::array<double, 3>>& triples) {
  std::array<double, 3> best;
  best.fill(std::numeric_limits<double>::infinity());
  for (const auto& t : triples)
    for (std::size_t i = 0; i < 3; ++i)
      if (!std::isnan(t[i])) best[i] = std::min(best[i], t[i]);
  return best;
}

// Both members must exist, as at() throws otherwise; session_comparison writes them even when they
// are null.
bool has_comparison_key_and_sectors(const json::object& comparison) {
  return sessions::json_truthy(comparison.at("comparison_key")) &&
         sessions::json_truthy(comparison.at("sectors"));
}

// The best lap must be one of the complete laps. The summary has 15 members here, and the 17
// reserved leave room for the two that compare_latest adds.
json::object session_summary(const json::value& row, const CompleteLaps& complete,
                             const json::value& best_lap, const json::value& baseline,
                             std::uint64_t stable, json::array new_achievements) {
  const double best = number_or_zero(member(best_lap, "lap_time_s"));
  double slowest = best;
  for (double t : complete.times)
    slowest = std::max(slowest, t);
  json::object s;
  s.reserve(17);
  s.emplace("session_id", member(row, "session_id"));
  s.emplace("track_name", member(row, "track_name"));
  s.emplace("car_name", member(row, "car_name"));
  s.emplace("car_id", member(row, "car_id"));
  s.emplace("car_category", normalize_car_category(member(row, "car_category")));
  s.emplace("best_lap_s", member(best_lap, "lap_time_s"));
  s.emplace("lap_count", static_cast<std::uint64_t>(complete.laps.size()));
  s.emplace("lap_number", member(best_lap, "lap_number"));
  s.emplace("baseline_s", baseline);
  // Positive when the session beat the baseline: 91.0 before and 90.4 now gives 0.6, and a slower
  // session gives a negative number. Without a baseline it is null and not 0.
  s.emplace("improvement_s", sessions::json_truthy(baseline)
                                 ? round3(number_or_zero(baseline) - best)
                                 : json::value(nullptr));
  // The gap between the slowest and the best complete lap, so a smaller number is more consistent:
  // 90.0 and 91.2 give 1.2.
  s.emplace("consistency_s", round3(slowest - best));
  s.emplace("stable_laps", stable);
  s.emplace("new_achievements", std::move(new_achievements));
  s.emplace("url", member(row, "url"));
  s.emplace("finished", is_finished(row));
  return s;
}

json::object session_comparison(const json::value& row, const CompleteLaps& complete) {
  const std::vector<double>& times = complete.times;
  // There must be at least one time, since both iterators are dereferenced below. The view only
  // keeps sessions with complete laps, which ensures it.
  const auto [low, high] = std::minmax_element(times.begin(), times.end());
  const std::vector<std::array<double, 3>>& triples = complete.sectors;
  // Stays null when no lap had usable sectors, and the later sector checks treat that as nothing
  // to compare.
  json::value sectors = nullptr;
  if (!triples.empty()) {
    const auto best = progression_best_sector_times(triples);
    sectors = json::array{json::num(best[0]), json::num(best[1]), json::num(best[2])};
  }
  json::object c;
  c.reserve(11);
  c.emplace("session_id", member(row, "session_id"));
  c.emplace("car_name", member(row, "car_name"));
  c.emplace("car_id", member(row, "car_id"));
  c.emplace("date", progression_session_time(row));
  c.emplace("best_lap_s", json::num(*low));
  c.emplace("spread_s", round3(*high - *low));
  c.emplace("lap_count", static_cast<std::uint64_t>(complete.laps.size()));
  c.emplace("sectors", std::move(sectors));
  c.emplace("comparison_key", progression_comparison_key(row));
  c.emplace("tyres_known", sessions::json_truthy(member(row, "tyre_compound")));
  c.emplace("url", member(row, "url"));
  return c;
}

// The list holds the sessions of the latest combination, oldest first, and may be null when the
// latest session has no key.
void compare_latest(json::object& latest, const json::array* list) {
  json::value deltas = nullptr;
  json::value compared = nullptr;
  const json::value& latest_id = latest.at("session_id");
  const json::object* current = nullptr;
  if (list)
    for (const auto& c : *list)
      if (c.get_object().at("session_id") == latest_id) {
        current = &c.get_object();
        break;
      }
  const json::object* previous = nullptr;
  // Walks from the newest entry back and takes the first one from another session with an equal
  // comparison key, so the comparison is with the most recent match.
  if (current)
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      const json::object& c = it->get_object();
      if (c.at("session_id") != current->at("session_id") &&
          c.at("comparison_key") == current->at("comparison_key")) {
        previous = &c;
        break;
      }
    }
  if (previous) {
    // The session is named even when either side lacks sectors; only the deltas stay null then.
    compared = previous->at("session_id");
    const json::value& before = previous->at("sectors");
    const json::value& now = current->at("sectors");
    if (sessions::json_truthy(before) && sessions::json_truthy(now)) {
      const json::array& a = before.get_array();
      const json::array& b = now.get_array();
      json::array d;
      // The earlier time minus the present one, so a positive delta is time gained: 30.5 before
      // and 30.2 now gives 0.3.
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        d.emplace_back(round3(number_or_zero(a[i]) - number_or_zero(b[i])));
      deltas = std::move(d);
    }
  }
  // Both members are added in every case, null where no comparison was possible. They come last,
  // after the final use of latest_id, which refers into the object being extended.
  latest.emplace("sector_deltas", std::move(deltas));
  latest.emplace("comparison_session_id", std::move(compared));
}

} // namespace quill::progression::view
