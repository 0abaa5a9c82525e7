/*
 * Folds successive samples into the fuel members of the runtime state. live_update_fuel adds up
 * falls in level and projects them over a full lap; when a sample begins a new lap it judges the
 * finished one, passes a valid one to live_record_fuel_usage and then restarts the lap through
 * reset_fuel. The finished lap's use is its start level minus the present level, not the summed
 * falls. Capacity, history and averages outlive the lap, while the start level, flags and
 * estimates do not.
 */
#include "live/fuel.hpp"

#include "live/live.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace quill::live {

namespace {

// A rise between two samples must exceed this to count as refuelling: 40.0 to 41.0 sets the flag,
// 40.0 to 40.5 counts neither as refuelling nor as use.
constexpr double kRefuelRiseLitres = 0.7;
constexpr double kMinEstimateProgress = 0.05;
constexpr std::size_t kHistoryLaps = 5;
constexpr double kEmaWeight = 0.25;

// The first of `names` in the sample's extras whose value reads as a finite number; when none
// does, the reading of the last name tried (NaN or infinite).
double first_finite_extra(const json::value& sample,
                          std::initializer_list<std::string_view> names) {
  const json::value* extras = json::get(sample, "extras");
  double x = std::numeric_limits<double>::quiet_NaN();
  for (std::string_view name : names) {
    x = sessions::json_to_f64(extras ? json::get(*extras, name) : nullptr);
    // Finite is the only test, so a negative reading under an earlier name still wins over a later
    // name; callers check the range themselves.
    if (std::isfinite(x)) return x;
  }
  return x;
}

double fuel_level(const json::value& sample) {
  return first_finite_extra(sample, {"fuel_level", "fuel_remaining_l", "fuel", "fuel_liters"});
}

double fuel_capacity(const json::value& sample) {
  return first_finite_extra(sample, {"fuel_capacity", "fuel_total_l", "fuel_capacity_l"});
}

bool is_null_or_missing(const json::object& state, std::string_view name) {
  auto it = state.find(name);
  return it == state.end() || it->value().is_null();
}

double read_number(const json::object& state, std::string_view name) {
  auto it = state.find(name);
  return json_number(it == state.end() ? nullptr : &it->value());
}

// Percent of the tank, or NaN (stored as null) when the capacity is unknown.
double percent_of(double litres, double capacity) {
  return capacity > 0.0 ? litres / capacity * 100.0 : std::numeric_limits<double>::quiet_NaN();
}

// NaN sorts after every number; numbers in ascending order.
bool total_order_less(double a, double b) {
  // std::sort needs a strict weak ordering, which a bare < no longer gives once a NaN is present.
  // Two NaNs count as equal here.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Touches only the members of the running lap. A non-finite level is stored as null, so the next
// usable sample supplies the start level, but the missing-data flag stays set and keeps that lap
// out of the history.
void reset_fuel(json::object& state, const json::value& sample) {
  double x = fuel_level(sample);
  live_set_number(state, "fuel_lap_start_l", x);
  live_set_number(state, "fuel_last_l", x);
  live_set(state, "fuel_used_current_l", 0.0);
  live_set(state, "fuel_lap_has_refuel", false);
  live_set(state, "fuel_lap_has_missing_data", !std::isfinite(x) || x < 0.0);
  live_set(state, "fuel_lap_est_l", nullptr);
  live_set(state, "fuel_lap_est_pct", nullptr);
}

} // namespace

void live_reset_fuel(json::value& state_value, const json::value& sample) {
  if (json::object* state = live_state_object(state_value)) reset_fuel(*state, sample);
}

void live_record_fuel_usage(json::object& state, std::string_view unit, double value) {
  const std::string history_key = "fuel_history_" + std::string(unit);
  const std::string avg_key = "fuel_avg_lap_" + std::string(unit);
  const std::string ema_key = "fuel_ema_lap_" + std::string(unit);

  json::array history;
  if (auto it = state.find(history_key); it != state.end() && it->value().is_array())
    history = it->value().get_array();
  const std::size_t before = history.size();
  history.push_back(json::num(value));
  if (before >= kHistoryLaps) history.erase(history.begin());

  std::vector<double> sorted;
  sorted.reserve(history.size());
  for (const json::value& v : history)
    sorted.push_back(json_number(&v));
  live_set(state, history_key, std::move(history));
  std::sort(sorted.begin(), sorted.end(), total_order_less);
  const std::size_t n = sorted.size();
  // The list holds at least the value just added, so the indexes exist. An even count averages the
  // middle pair: 2.6, 2.8, 3.0, 3.2 gives 2.9.
  double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
  live_set_number(state, avg_key, median);

  double ema = value;
  // The first lap seeds the average; later ones move it a quarter of the way. With 2.8 stored, a
  // lap of 3.2 gives 0.8 + 2.1 = 2.9.
  if (!is_null_or_missing(state, ema_key))
    ema = kEmaWeight * value + (1.0 - kEmaWeight) * read_number(state, ema_key);
  live_set_number(state, ema_key, ema);
}

void live_update_fuel(json::value& state_value, const json::value& sample,
                      const json::value& progress, bool changed, bool completed) {
  json::object* state_ptr = live_state_object(state_value);
  if (!state_ptr) return;
  json::object& state = *state_ptr;

  const double d = fuel_level(sample);
  const double u = fuel_capacity(sample);
  // Done before the level is checked, so a sample without a usable level can still supply the
  // capacity, and a sample without capacity keeps the last known one.
  if (std::isfinite(u) && u > 0.0) live_set(state, "fuel_capacity_l", u);

  if (!std::isfinite(d) || d < 0.0) {
    live_set(state, "fuel_lap_has_missing_data", true);
    if (changed) {
      live_set(state, "fuel_last_lap_valid", false);
      live_set(state, "fuel_last_lap_used_l", nullptr);
      live_set(state, "fuel_last_lap_used_pct", nullptr);
    }
    return;
  }
  if (is_null_or_missing(state, "fuel_lap_start_l")) live_set(state, "fuel_lap_start_l", d);
  // With no earlier level there is nothing to subtract from, so this sample only sets the
  // baseline.
  if (is_null_or_missing(state, "fuel_last_l")) {
    live_set(state, "fuel_last_l", d);
    return;
  }

  const double drop = read_number(state, "fuel_last_l") - d;
  if (drop < -kRefuelRiseLitres)
    live_set(state, "fuel_lap_has_refuel", true);
  else if (drop >= 0.0)
    live_set_number(state, "fuel_used_current_l", drop + read_number(state, "fuel_used_current_l"));
  live_set(state, "fuel_last_l", d);

  const double capacity = read_number(state, "fuel_capacity_l");
  const double p = json_number(&progress);
  const double used = read_number(state, "fuel_used_current_l");
  // Early in a lap the division would magnify small readings, so the old estimate stays. Using 1.2
  // litres by progress 0.4 projects 3.0 litres, or 5 percent of a 60 litre tank.
  if (p >= kMinEstimateProgress && used > 0.0) {
    const double est = used / std::max(p, kMinEstimateProgress);
    live_set_number(state, "fuel_lap_est_l", est);
    live_set_number(state, "fuel_lap_est_pct", percent_of(est, capacity));
  }

  if (!changed) return;
  double used_lap = read_number(state, "fuel_lap_start_l") - d;
  // Zero stands for an unknown or negative use and fails the validity test below.
  if (std::isnan(used_lap) || used_lap < 0.0) used_lap = 0.0;
  live_set_number(state, "fuel_last_lap_used_l", used_lap);
  live_set_number(state, "fuel_last_lap_used_pct", percent_of(used_lap, capacity));
  // A copy: writing new members may move the object's storage.
  const json::value* refuel_member = live_member(state_value, "fuel_lap_has_refuel");
  const json::value refuel = refuel_member ? *refuel_member : json::value(nullptr);
  const bool valid = completed && used_lap > 0.0 && !sessions::json_truthy(refuel) &&
                     !sessions::json_truthy(live_member(state_value, "fuel_lap_has_missing_data"));
  live_set(state, "fuel_last_lap_valid", valid);
  live_set(state, "fuel_last_lap_refuel", refuel);
  if (valid) {
    live_record_fuel_usage(state, "l", used_lap);
    // Skipped without a known capacity, so the percent history can be shorter than the litre
    // history.
    if (capacity > 0.0) live_record_fuel_usage(state, "pct", used_lap / capacity * 100.0);
  }
  // Must come last: it overwrites the start level and the flags that the judgement above reads.
  reset_fuel(state, sample);
}

} // namespace quill::live
