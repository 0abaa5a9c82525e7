// The small builders the progression view uses while it replays sessions: the metrics object
// achievements are measured against, the record of a repeated achievement event with its stable
// event id, the time that stands for a session, a session's laps in lap-number order, and the
// achievement entries of the view.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quill::progression {

// The counters behind a metrics object. Counts are whole numbers; gain is seconds.
struct MetricCounters {
  std::uint64_t laps = 0;
  std::uint64_t sessions = 0;
  std::uint64_t tracks = 0;
  std::uint64_t classes = 0;
  std::uint64_t stable = 0;
  std::uint64_t bests = 0;
  double gain = 0.0;
  std::uint64_t endurance = 0;
  std::uint64_t distance_mm = 0;
};

// {laps, sessions, tracks, classes, stable, bests, gain, endurance, publications (always 0),
// kilometres}: counts as integers, gain (null when not finite) and kilometres as doubles.
json::object progression_metrics_object(const MetricCounters& c);

// The member names of that object, in order.
inline constexpr std::array<std::string_view, 10> kMetricNames = {
    "laps",  "sessions", "tracks",    "classes",      "stable",
    "bests", "gain",     "endurance", "publications", "kilometres"};
// The members of that object as the achievement test reads them, in the same order: each as a
// double, 0 where the object holds null. A metric name that is no member reads 0 too
// (`metric_slot` gives kMetricNames.size() for it).
std::array<double, kMetricNames.size()> metric_values(const MetricCounters& c);
std::size_t metric_slot(std::string_view metric);

// {id, event_id, session_id, lap_number, earned_at, proof}; event_id is the SHA-256 hex of
// "<id>:<plain session_id>:<plain lap_number>", so 3 and 3.0 give different ids.
json::object progression_repeat_event(const json::value& row, const json::value& lap,
                                      std::string_view id, json::value proof);

// The first truthy of ended_at, updated_at and started_at as it stands; null when none.
json::value progression_session_time(const json::value& row);

// The rows that count for progression, in stable (text of started_at, text of session_id)
// order, texts compared byte by byte.
std::vector<const json::value*> progression_session_order(std::span<const json::value> rows);

// The elements of the row's "laps" (any kind) in stable lap_number order, a lap number that is
// not a number sorting as 0.
std::vector<const json::value*> progression_laps_by_number(const json::value& row);

// One entry per achievement of the rules, in their order, with progress toward its threshold;
// `earned` maps achievement ids to the details merged into reached entries.
json::array progression_achievement_entries(const json::object& earned,
                                            const json::object& metrics);

} // namespace quill::progression
