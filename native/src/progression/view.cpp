/*
 * Replays the counted sessions in order and assembles the whole view from the result. The first
 * pass walks each session lap by lap, raising the counters in Replay, feeding the RecordBook and
 * marking achievements in Earned; all three carry over from session to session, so the order of
 * sessions decides where a best or an achievement lands. The second pass turns the sessions kept
 * from the first into comparison entries grouped by combination. Those groups are then attached to
 * the records and used to complete the latest summary.
 */
#include "progression/view.hpp"

#include "progression/driving_distance.hpp"
#include "progression/keys.hpp"
#include "progression/read.hpp"
#include "progression/records.hpp"
#include "progression/rules.hpp"
#include "progression/view_detail.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace quill::progression {

namespace {

// The window never grows beyond this many laps, so a session's stable count tops out at 20.
constexpr std::size_t kStableWindow = 20;

// What the comparison pass needs from a session, kept so that its laps are not filtered again. The
// row pointer refers to the caller's rows.
struct CountedSession {
  const json::value* row;
  std::optional<CombinationKey> key;
  view::CompleteLaps complete;
};

// Achievements reached so far, in the order reached; each id enters once.
class Earned {
public:
  explicit Earned(std::size_t rules) : reached_(rules, false) {}
  bool has(std::size_t rule) const { return reached_[rule]; }
  // The rule is a position in achievement_rules(). Callers check has() first, because a second
  // call would list the id again in new_ids.
  void add(std::size_t rule, const json::value& row, const json::value& lap_number,
           json::array& new_ids) {
    const AchievementRule& r = achievement_rules()[rule];
    reached_[rule] = true;
    json::object e;
    e.reserve(5);
    e.emplace("id", r.id);
    e.emplace("session_id", member(row, "session_id"));
    e.emplace("lap_number", lap_number);
    e.emplace("earned_at", progression_session_time(row));
    e.emplace("url", member(row, "url"));
    map_.emplace(r.id, std::move(e));
    new_ids.emplace_back(r.id);
  }
  const json::object& map() const { return map_; }

private:
  std::vector<bool> reached_;
  json::object map_;
};

// The window's lap times span less than one second (a spread that is no number counts too).
bool is_stable(const std::deque<double>& window) {
  // The window must not be empty, since both iterators are dereferenced. Two infinite times
  // subtract to NaN, which is the spread that is no number.
  const auto [low, high] = std::minmax_element(window.begin(), window.end());
  const double spread = *high - *low;
  return spread < 1.0 || std::isnan(spread);
}

json::object proof(std::uint64_t laps, std::string_view what, std::uint64_t value) {
  return json::object{{"laps", laps}, {what, value}};
}

} // namespace

// With no counted rows the result still has all its members: zero counts, empty records, a null
// latest and an entry for each achievement.
json::object build_progression_view(std::span<const json::value> rows) {
  const auto rules = achievement_rules();
  view::Replay replay;
  MetricCounters& c = replay.counters;
  std::unordered_set<std::string> tracks, classes;
  view::RecordBook book;
  Earned earned(rules.size());
  json::value latest = nullptr;
  std::optional<CombinationKey> latest_key;
  std::vector<CountedSession> counted;

  // Each achievement's metric, looked up once.
  std::vector<std::size_t> slots;
  for (const AchievementRule& r : rules)
    slots.push_back(metric_slot(r.metric));

  for (const json::value* row_ptr : progression_session_order(rows)) {
    const json::value& row = *row_ptr;
    const std::vector<LapFields> laps = lap_fields_by_number(row);
    c.distance_mm += total_distance_mm(laps);
    json::array new_ids;

    // Distance is credited for every counted session, complete laps or not, and is tied to the
    // session's last lap.
    static const json::value kNull;
    const json::value& last_lap_number = laps.empty() ? kNull : *laps.back().lap_number;
    // The comparison is made in millimetres, so a threshold of 100 kilometres is met at
    // 100,000,000 mm. It runs before the test for complete laps below, which would otherwise skip
    // sessions that only add distance.
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (rules[i].metric == "kilometres" && !earned.has(i) &&
          static_cast<double>(c.distance_mm) >= rules[i].threshold * 1'000'000.0)
        earned.add(i, row, last_lap_number, new_ids);

    view::CompleteLaps complete;
    // This runs parallel to laps, while the lists in complete are packed and hold complete laps
    // only. The lap loop below needs the unpacked form to see the incomplete laps in between.
    std::vector<bool> is_complete(laps.size());
    for (std::size_t i = 0; i < laps.size(); ++i) {
      if (!(is_complete[i] = progression_lap_is_complete(laps[i]))) continue;
      complete.laps.push_back(laps[i].lap);
      complete.times.push_back(laps[i].time);
      if (auto sectors = progression_lap_sectors(laps[i])) complete.sectors.push_back(*sectors);
    }
    // A session without complete laps leaves the session count, the records and latest untouched;
    // its distance and kilometre achievements stand.
    if (complete.laps.empty()) continue;

    std::optional<CombinationKey> key = progression_combination_key(row);
    const std::string id = key ? view::key_id(*key) : std::string();
    // Read before any lap of this session reaches the book. Afterwards it would already include
    // this session's own bests, and the improvement would vanish.
    const json::value baseline = book.baseline(key);
    const LapFields* best_lap = nullptr;
    // The strict comparison keeps the earlier lap when two times are equal. At least one lap is
    // complete here, so best_lap is set after the loop.
    for (std::size_t i = 0; i < laps.size(); ++i)
      if (is_complete[i] && (!best_lap || laps[i].time < best_lap->time)) best_lap = &laps[i];
    c.sessions += 1;

    std::uint64_t session_laps = 0, session_stable = 0;
    std::deque<double> window;
    // Low enough that the first window of five laps passes the distance test below.
    double last_consistent_five = -100.0;
    std::optional<double> previous;
    for (std::size_t li = 0; li < laps.size(); ++li) {
      const json::value& lap = *laps[li].lap;
      const double n = laps[li].n;
      const double t = laps[li].time;
      // Only consecutive lap numbers form a run: lap 6 after lap 4 starts a new window, and so
      // does a repeated number.
      if (previous && n != *previous + 1) window.clear();
      if (!is_complete[li]) {
        window.clear();
        previous = n;
        continue;
      }
      c.laps += 1;
      session_laps += 1;
      // Endurance is the largest number of complete laps in one session. An incomplete lap in
      // between does not reset the count.
      c.endurance = std::max(c.endurance, session_laps);
      if (key) {
        // The session's key is the same on every lap: the sets change on its first lap only.
        if (session_laps == 1) {
          tracks.insert(key->track);
          if (key->category != kUnclassified) classes.insert(key->category);
          c.tracks = tracks.size();
          c.classes = classes.size();
        }
        // The lap is counted first, because the proof of a personal best records the lap total
        // including this lap.
        book.record_step(row, *key, id, lap, t, replay);
      }
      // A lap with a refuel ends the run and does not itself enter the new window.
      if (sessions::json_truthy(*laps[li].has_refuel)) {
        window.clear();
      } else {
        window.push_back(t);
        if (window.size() > kStableWindow) window.pop_front();
        // Drops the oldest laps until the rest are stable. With 90.0, 91.2 and 90.9 the spread is
        // 1.2, so 90.0 goes and the remaining two, 0.3 apart, count as 2 stable laps. A single lap
        // has no spread, so the newest lap stays.
        while (!window.empty()) {
          if (is_stable(window)) {
            session_stable = std::max<std::uint64_t>(session_stable, window.size());
            // The event repeats at most every five lap numbers. If laps 1 to 12 are all stable
            // together, it fires on laps 5 and 10.
            if (window.size() >= 5 && n - last_consistent_five >= 5.0) {
              replay.repeat_events.emplace_back(progression_repeat_event(
                  row, lap, "consistent_five", proof(c.laps, "stable", 5)));
              last_consistent_five = n;
            }
            break;
          }
          window.pop_front();
        }
      }
      // The test is for equality, so a session gives this event once, on its twentieth complete
      // lap, however long it runs.
      if (session_laps == 20)
        replay.repeat_events.emplace_back(
            progression_repeat_event(row, lap, "endurance_twenty", proof(c.laps, "endurance", 20)));
      c.stable = std::max(c.stable, session_stable);
      // Taken after every counter of this lap is raised, so an achievement is tied to the lap that
      // reached it. One lap can earn several.
      const auto values = metric_values(c);
      for (std::size_t i = 0; i < rules.size(); ++i)
        if (!earned.has(i) &&
            (slots[i] < values.size() ? values[slots[i]] : 0.0) >= rules[i].threshold)
          earned.add(i, row, *laps[li].lap_number, new_ids);
      previous = n;
    }
    c.stable = std::max(c.stable, session_stable);
    // Overwritten by each session with complete laps, so the last one in replay order remains.
    // latest_key is copied before key is moved into counted.
    latest = view::session_summary(row, complete, *best_lap->lap, baseline, session_stable,
                                   std::move(new_ids));
    latest_key = key;
    counted.push_back({row_ptr, std::move(key), std::move(complete)});
  }

  // The comparison pass: the sessions of each combination, oldest first. A session's best lap,
  // spread and best sectors do not depend on the order of its laps.
  std::unordered_map<std::string, json::array> by_combination;
  bool sector_baseline_available = false;
  for (const CountedSession& s : counted) {
    if (!s.key) continue;
    json::object comparison = view::session_comparison(*s.row, s.complete);
    sector_baseline_available =
        sector_baseline_available || view::has_comparison_key_and_sectors(comparison);
    // The counted sessions are in replay order, so each list runs from oldest to newest. The cut
    // to recent sessions and compare_latest both rely on that.
    by_combination[view::key_id(*s.key)].emplace_back(std::move(comparison));
  }

  json::array records;
  for (auto& [key, record] : book.ordered()) {
    json::array sessions;
    if (auto it = by_combination.find(view::key_id(*key)); it != by_combination.end()) {
      const json::array& all = it->second;
      // A record shows its newest 60 sessions: of 75, the first 15 are left out. The entries are
      // copied, because compare_latest still searches the full list afterwards.
      const std::size_t from = all.size() > 60 ? all.size() - 60 : 0;
      sessions.insert(sessions.end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    record.emplace("sessions", std::move(sessions));
    records.emplace_back(std::move(record));
  }
  if (latest.is_object()) {
    const json::array* list = nullptr;
    if (latest_key)
      if (auto it = by_combination.find(view::key_id(*latest_key)); it != by_combination.end())
        list = &it->second;
    view::compare_latest(latest.get_object(), list);
  }

  json::object metrics = progression_metrics_object(c);
  json::object out;
  out.reserve(11);
  out.emplace("version", 1);
  out.emplace("lap_count", c.laps);
  out.emplace("session_count", c.sessions);
  out.emplace("track_count", static_cast<std::uint64_t>(tracks.size()));
  out.emplace("best_stable_laps", c.stable);
  // Copied and not moved, as the achievement entries below still read it.
  out.emplace("metrics", metrics);
  out.emplace("records", std::move(records));
  out.emplace("repeat_events", std::move(replay.repeat_events));
  out.emplace("achievements", progression_achievement_entries(earned.map(), metrics));
  out.emplace("latest", std::move(latest));
  out.emplace("sector_baseline_available", sector_baseline_available);
  return out;
}

} // namespace quill::progression
