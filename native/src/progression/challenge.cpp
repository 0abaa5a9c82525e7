/*
 * Measures driving progress from stored sessions: the challenge metrics, the best sector times per
 * comparison key, and a next goal to suggest. progression_challenge_metrics walks the sessions in
 * order and each session's laps by number, raising the metrics as it goes; the running records
 * last across sessions, while the Run state starts afresh with each one. The result of
 * progression_sector_baselines has the shape the walk takes as baseline_sectors.
 * progression_recommend_goal stands alone and looks only at the latest progress and the last goal.
 */
#include "progression/challenge.hpp"

#include "core/compat.hpp"
#include "progression/keys.hpp"
#include "progression/read.hpp"
#include "progression/records.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::progression {

namespace {

enum Member : std::size_t {
  kRhythm,
  kSectorGain,
  kSectorRepeat,
  kPrecision,
  kSteadyTen,
  kRecordGain,
  kRecordSteps,
  kLongStable,
  kPaceGain,
  kMembers
};

// Must keep the order of Member, since the output pairs names and values by index.
constexpr std::array<std::string_view, kMembers> kMemberNames = {
    "rhythm",      "sector_gain",  "sector_repeat", "precision", "steady_ten",
    "record_gain", "record_steps", "long_stable",   "pace_gain"};

// max_laps also caps the metric, which is the window's largest size: kPrecision finds up to 5 laps
// in a row within 0.5 s.
struct WindowRule {
  Member member;
  double spread_limit;
  std::size_t max_laps;
};

constexpr std::array<WindowRule, 4> kWindows = {{
    {kRhythm, 1.5, 3},
    {kPrecision, 0.5, 5},
    {kSteadyTen, 1.0, 10},
    {kLongStable, 1.5, 15},
}};

constexpr std::size_t kPaceLaps = 5;

double rounded(double d) { return core::round3_via_text(d); }

// Rounding to three decimals moves a value by at most half a thousandth, so a value more than a
// thousandth away from a bound compares with it as its rounded form does; only values near the
// bound need the printed form. Exact, and it spares most of the printing.
constexpr double kRoundingMargin = 0.001;

// Near the bound the rounded value decides: against 0.5, 0.5004 rounds to 0.5 and is not above it,
// while 0.5006 rounds to 0.501 and is.
bool rounded_above(double x, double bound) {
  if (x > bound + kRoundingMargin) return true;
  if (x < bound - kRoundingMargin) return false;
  return rounded(x) > bound;
}

bool rounded_at_least(double x, double bound) {
  if (x > bound + kRoundingMargin) return true;
  if (x < bound - kRoundingMargin) return false;
  return rounded(x) >= bound;
}

// A maximum update with the rounded value of x; a slot already raised past any rounding of x
// stays as it is.
void set_max_rounded(json::value& slot, double x) {
  if (slot.is_double() && x + kRoundingMargin < slot.get_double()) return;
  set_max_number(slot, rounded(x));
}

// Needs a window with at least one lap, because the iterators are dereferenced.
bool spread_above(const std::deque<double>& window, double limit) {
  const auto [low, high] = std::minmax_element(window.begin(), window.end());
  return rounded_above(*high - *low, limit);
}

double mean(auto first, auto last) {
  double sum = 0.0;
  for (auto it = first; it != last; ++it)
    sum += *it;
  return sum / static_cast<double>(last - first);
}

// The state of one session's walk: windows, the clean run and the sector counters.
struct Run {
  std::array<std::deque<double>, kWindows.size()> windows;
  std::vector<double> times;
  std::array<std::uint64_t, 3> sector_counters{};
  void reset() {
    for (auto& w : windows)
      w.clear();
    times.clear();
    sector_counters.fill(0);
  }
};

} // namespace

json::object progression_challenge_metrics(std::span<const json::value> rows,
                                           const json::value& baseline_records,
                                           const json::value& baseline_sectors) {
  std::array<json::value, kMembers> m;
  for (auto& v : m)
    v = 0;
  // Starts from the baseline and is lowered as laps beat it, whereas baseline_records stays fixed.
  // Steps are counted against the first, gains against the second.
  json::object running;
  if (const json::object* b = baseline_records.if_object()) running = *b;
  const json::object* sector_baselines = baseline_sectors.if_object();
  static const json::value kNull;
  Run run;

  for (const json::value* row_ptr : progression_session_order(rows)) {
    const json::value& row = *row_ptr;
    run.reset();
    const json::value comparison = progression_comparison_key(row);
    const json::value* sector_baseline = &kNull;
    if (sector_baselines) {
      const std::string_view name =
          comparison.is_string() ? std::string_view(comparison.get_string()) : std::string_view();
      if (const json::value* b = sector_baselines->if_contains(name)) sector_baseline = b;
    }
    const bool baseline_truthy = sessions::json_truthy(*sector_baseline);
    auto combination = progression_combination_key(row);
    const std::string record_key = combination ? combination_key_text(combination) : std::string();
    const json::value* baseline_record =
        combination ? json::get(baseline_records, record_key) : nullptr;

    bool first = true;
    double previous = 0.0;
    for (const LapFields& lap : lap_fields_by_number(row)) {
      const double n = lap.n;
      const bool complete = progression_lap_is_complete(lap);
      // Laps 4, 5, 7 break before 7, which then starts a new run. An incomplete lap clears the run
      // but still sets previous, so the next lap number can begin building again.
      const bool continues = !first && n == previous + 1 && complete;
      first = false;
      previous = n;
      if (!continues) {
        run.reset();
        if (!complete) continue;
      }
      const bool refuel = sessions::json_truthy(*lap.has_refuel);
      // A refuelling lap clears the run and can still set a record below, but takes no part in the
      // sector, window or pace metrics.
      if (refuel) run.reset();
      const double t = lap.time;

      if (combination) {
        json::value& record = running[record_key];
        // operator[] adds a null for a combination not seen before, so its first time sets the
        // record without counting as a step.
        const bool known = !record.is_null();
        // A step needs more than half a thousandth: against 90.0, 89.9996 does not count and
        // 89.999 does. The record is lowered in both cases.
        if (known && t < number_or_zero(record) - 0.0005)
          m[kRecordSteps] = number_or_zero(m[kRecordSteps]) + 1.0;
        const double r = known ? number_or_zero(record) : t;
        record = std::isnan(r) ? t : std::min(t, r);
        if (baseline_record && !baseline_record->is_null())
          set_max_rounded(m[kRecordGain], number_or_zero(*baseline_record) - t);
      }
      if (refuel) continue;

      if (auto sectors = progression_lap_sectors(lap); sectors && baseline_truthy) {
        const json::array* base = sector_baseline->if_array();
        for (std::size_t i = 0; i < 3; ++i) {
          const double b =
              base && i < base->size() ? json::as_number((*base)[i]).value_or(0.0) : 0.0;
          const double gain = b - (*sectors)[i];
          set_max_rounded(m[kSectorGain], gain);
          // Up to 0.2 s slower than the baseline keeps a sector's streak alive: 30.15 against 30.0
          // gives -0.15 and counts, 30.3 sets the counter back to 0.
          run.sector_counters[i] = rounded_at_least(gain, -0.2) ? run.sector_counters[i] + 1 : 0;
        }
        set_max_number(m[kSectorRepeat],
                       static_cast<double>(*std::max_element(run.sector_counters.begin(),
                                                             run.sector_counters.end())));
      } else {
        // A lap without sectors or a baseline ends the streaks, though not the windows or the pace
        // run.
        run.sector_counters.fill(0);
      }

      for (std::size_t w = 0; w < kWindows.size(); ++w) {
        std::deque<double>& window = run.windows[w];
        window.push_back(t);
        // Drops the oldest laps until the rest fit. With a limit of 0.5, the times 90.0, 90.3,
        // 90.7 spread 0.7, so 90.0 goes and two laps remain.
        while (!window.empty() && (window.size() > kWindows[w].max_laps ||
                                   spread_above(window, kWindows[w].spread_limit)))
          window.pop_front();
        set_max_number(m[kWindows[w].member], static_cast<double>(window.size()));
      }

      run.times.push_back(t);
      // From the tenth lap on, the two groups no longer overlap. The first five stay fixed while
      // the last five move along; means of 91.0 and 90.4 give a gain of 0.6.
      if (run.times.size() >= 2 * kPaceLaps)
        set_max_rounded(m[kPaceGain], mean(run.times.begin(), run.times.begin() + kPaceLaps) -
                                          mean(run.times.end() - kPaceLaps, run.times.end()));
    }
  }

  json::object out;
  out.reserve(kMembers);
  for (std::size_t i = 0; i < kMembers; ++i)
    out.emplace(kMemberNames[i], std::move(m[i]));
  return out;
}

json::object progression_sector_baselines(std::span<const json::value> rows) {
  // The best times per comparison key, kept as doubles until the end: a time that is not finite
  // is stored as null, and a stored null reads as 0 for later laps.
  struct Best {
    std::string key;
    std::array<json::value, 3> times;
  };
  std::vector<Best> best;
  std::unordered_map<std::string, std::size_t> index;
  for (const json::value& row : rows) {
    if (!session_counts_for_progression(row)) continue;
    const json::value key = progression_comparison_key(row);
    if (!key.is_string()) continue;
    for (const LapFields& lap : stored_lap_fields(row)) {
      if (!progression_lap_is_complete(lap)) continue;
      auto sectors = progression_lap_sectors(lap);
      if (!sectors) continue;
      // The index holds positions rather than pointers because best may move its elements when it
      // grows; the size passed here is where the next entry will land.
      auto [it, fresh] = index.try_emplace(std::string(key.get_string()), best.size());
      if (fresh) {
        best.push_back({it->first, {}});
        for (std::size_t i = 0; i < 3; ++i)
          best.back().times[i] = json::num((*sectors)[i]);
        continue;
      }
      for (std::size_t i = 0; i < 3; ++i) {
        json::value& held = best[it->second].times[i];
        const double stored = number_or_zero(held);
        // Each sector is minimised on its own, so the three may come from different laps: 30.1,
        // 40.0, 35.0 and 30.4, 39.8, 35.2 give 30.1, 39.8, 35.0.
        held = json::num(std::isnan(stored) ? (*sectors)[i] : std::min((*sectors)[i], stored));
      }
    }
  }
  json::object out;
  out.reserve(best.size());
  for (auto& b : best)
    out.emplace(b.key,
                json::array{std::move(b.times[0]), std::move(b.times[1]), std::move(b.times[2])});
  return out;
}

json::object progression_recommend_goal(const json::value& progress, const json::value& last_goal) {
  struct Row {
    std::string_view reason;
    std::array<std::string_view, 3> candidates;
    std::size_t count;
  };
  static constexpr Row kConsistency{
      "recommend_consistency", {"rhythm_three", "steady_precision"}, 2};
  static constexpr Row kPrecision{"recommend_precision", {"steady_precision", "steady_ten"}, 2};
  static constexpr Row kStint{"recommend_stint", {"steady_ten", "finish_stronger"}, 2};
  static constexpr Row kPace{
      "recommend_pace", {"finish_stronger", "long_run_pace", "record_half_second"}, 3};
  static constexpr Row kSectors{
      "recommend_sectors", {"sector_gain", "sector_repeat", "finish_stronger"}, 3};

  const json::value& latest = member(progress, "latest");
  const auto stable = json::as_number(member(latest, "stable_laps"));
  const Row* row = &kConsistency;
  // Tested from the highest threshold down: 12 stable laps give sectors or pace, 7 stint, 4
  // precision, and fewer than 3 or no number leaves consistency.
  if (stable && *stable >= 10)
    row = sessions::json_truthy(member(latest, "sector_deltas")) ? &kSectors : &kPace;
  else if (stable && *stable >= 5)
    row = &kStint;
  else if (stable && *stable >= 3)
    row = &kPrecision;

  std::string_view kind = row->candidates[0];
  // Picks the first candidate that differs from the last goal, so a goal is not suggested twice
  // running. Each row has at least two, so one is found: at 7 stable laps after steady_ten, it is
  // finish_stronger.
  if (last_goal.is_string())
    for (std::size_t i = 0; i < row->count; ++i)
      if (row->candidates[i] != std::string_view(last_goal.get_string())) {
        kind = row->candidates[i];
        break;
      }
  return json::object{{"kind", kind}, {"reason", row->reason}};
}

} // namespace quill::progression
