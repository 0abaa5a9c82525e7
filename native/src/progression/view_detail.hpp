// The parts of the progression view: the record book of combinations fed lap by lap, the session
// summary of `latest` and the session comparisons. Internal to the view.
#pragma once

#include "core/json.hpp"
#include "progression/keys.hpp"
#include "progression/records.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::progression::view {

// The running counters the record step raises, and the repeat events the view collects.
struct Replay {
  MetricCounters counters;
  json::array repeat_events;
};

// One record per combination: the fastest complete lap driven there, what it replaced, and the
// history of successive bests.
class RecordBook {
public:
  // The combination's best_lap_s as it stands before the session; null without a record.
  json::value baseline(const std::optional<CombinationKey>& key) const;
  // One complete lap of a session with a combination key; a lap more than 0.5 ms faster than
  // the record is a personal best.
  // `id` is key_id(key), made once per session.
  void record_step(const json::value& row, const CombinationKey& key, const std::string& id,
                   const json::value& lap, double t, Replay& replay);
  // The records ordered by (folded track name, car name text), each with its key.
  std::vector<std::pair<const CombinationKey*, json::object>> ordered() const;

private:
  struct Entry {
    CombinationKey key;
    json::object record;
  };
  std::unordered_map<std::string, std::size_t> index_; // key id -> creation position
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::string> track_names_;
};

// A session's complete laps, their lap times (read as numbers, 0 when not one) and the sector
// times of those with usable sectors.
struct CompleteLaps {
  std::vector<const json::value*> laps;
  std::vector<double> times;
  std::vector<std::array<double, 3>> sectors;
};

// The map key of a combination in the view's hash maps.
std::string key_id(const CombinationKey& key);

// The summary of one session (its last two members are added by the comparison pass).
json::object session_summary(const json::value& row, const CompleteLaps& complete,
                             const json::value& best_lap, const json::value& baseline,
                             std::uint64_t stable, json::array new_achievements);

// The comparison entry of one session with complete laps.
json::object session_comparison(const json::value& row, const CompleteLaps& complete);

// The smallest time at each sector position; +infinity where there are none.
std::array<double, 3>
progression_best_sector_times(const std::vector<std::array<double, 3>>& triples);
bool has_comparison_key_and_sectors(const json::object& comparison);

// Appends sector_deltas and comparison_session_id to `latest` from the sessions of its
// combination.
void compare_latest(json::object& latest, const json::array* list);

} // namespace quill::progression::view
