// The lap timing view.
#include "presentation/presentation.hpp"

#include "timing/tracks.hpp"

namespace quill::presentation {

namespace {

// The sum of the three best sector times, when all three are numbers above zero.
json::value theoretical_best_lap(const json::value& best) {
  // Best sectors of 30.5, 28.0 and 31.5 give 90.0. A single missing or unusable sector makes the
  // whole result null, since a partial sum would look like an impossibly fast lap.
  const json::array* a = best.if_array();
  if (!a || a->size() != 3) return nullptr;
  double sum = 0.0;
  for (const json::value& v : *a) {
    if (!v.is_number()) return nullptr;
    double d = v.to_number<double>();
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // times.
    if (!(d > 0.0)) return nullptr;
    sum += d;
  }
  return json::num(sum);
}

} // namespace

json::value presentation_lap_payload(const json::value& state, const json::value& progress) {
  const json::value& track = read::member(state, "inferred_track_name");
  const json::string* track_text = track.if_string();
  const json::value& thresholds =
      timing::track_sector_thresholds(track_text ? std::string_view(*track_text) : "");
  // Element 0 holds the thresholds and element 1 their source. Each is checked against the array's
  // size below, so a shorter array or a value of another type gives null for what it lacks.
  const json::array* pair = thresholds.if_array();

  json::object o;
  o.reserve(13);
  o.emplace("is_partial", read::member(state, "ignore_first_lap_completion"));
  o.emplace("sector_source", pair && pair->size() > 1 ? (*pair)[1] : json::value(nullptr));
  o.emplace("sector_thresholds", pair && !pair->empty() ? (*pair)[0] : json::value(nullptr));
  o.emplace("theoretical_best_lap_s",
            theoretical_best_lap(read::member(state, "best_sector_times")));
  o.emplace("progress_ratio", progress);
  o.emplace("track_name", track);
  for (std::string_view name :
       {"race_state", "current_lap_time_s", "last_lap_time_s", "best_lap_time_s",
        "current_lap_sector_times", "current_sector_delta_to_best", "best_sector_times"})
    o.emplace(name, read::member(state, name));
  return o;
}

} // namespace quill::presentation
