#include "engine/recording.hpp"
#include "live/fuel.hpp"
#include "live/grid.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"

#include <algorithm>
#include <cmath>

namespace quill::timing {

using namespace detail;

namespace {

constexpr double kAccelWindowS = 3.0;
constexpr double kMaxBridgedGapS = 3600.0;
constexpr double kFuelGapLimitS = 2.0;
constexpr double kFarFromStartMinM = 100.0;

bool lap_is_next(double lap, double previous_lap) { return lap == previous_lap + 1; }

bool in_window(const json::value& entry, double now) {
  const json::array* e = entry.if_array();
  return e && !e->empty() && live::json_number(&(*e)[0]) >= now - kAccelWindowS;
}

void update_acceleration_window(json::value& runtime, const json::value& sample,
                                const json::value& previous, double now) {
  if (sessions::sample_seconds_between(sample, previous) > 0) {
    const json::value* extras = member(sample, "extras");
    double lon = sessions::json_to_f64(extras ? member(*extras, "longitudinal_g") : nullptr);
    put(runtime, "lon_g", std::isfinite(lon) ? lon : 0.0);
    double lat = sessions::json_to_f64(extras ? member(*extras, "lateral_g") : nullptr);
    put(runtime, "lat_g", std::isfinite(lat) ? lat : 0.0);
  }
  json::array entry{json::num(now), copy_of(runtime, "lat_g"), copy_of(runtime, "lon_g")};

  // The window holds up to three seconds of samples, so it is edited where it stands and read
  // once: entries that fell out of it are dropped (order kept), the new one is appended, and the
  // peaks are taken over what stays. Entries leave at the front as time goes on, which erasing
  // the leading run handles without moving each entry; a window that is not a list yet is built
  // afresh and stored after the peaks, where a new member lands.
  json::array fresh;
  json::value* stored = as_object(runtime).if_contains("g_window");
  json::array& kept = stored && stored->is_array() ? stored->get_array() : fresh;
  // The peaks are kept in locals handed back by value, so the scan below keeps them in registers
  // instead of writing them to memory with every entry.
  struct Peaks {
    double lat = 0, brake = 0, accel = 0;
    void take(double lat_g, double lon_g) {
      if (std::isfinite(lat_g)) lat = std::max(lat, std::fabs(lat_g));
      if (std::isfinite(lon_g)) {
        brake = std::max(brake, std::max(-lon_g, 0.0));
        accel = std::max(accel, std::max(lon_g, 0.0));
      }
    }
    void take(const json::array& e) {
      const std::size_t n = e.size();
      const json::value* items = e.data();
      if (n == 3 && items[1].is_double() && items[2].is_double()) {
        // The window's own entries: [time, lat, lon] of doubles.
        take(items[1].get_double(), items[2].get_double());
      } else {
        take(n > 1 ? live::json_number(&items[1]) : NAN, n > 2 ? live::json_number(&items[2]) : NAN);
      }
    }
  };
  Peaks peaks;
  const double oldest = now - kAccelWindowS;
  const std::size_t count = kept.size();
  const json::value* window = kept.data();
  std::size_t leading_out = 0;
  bool dropped_inside = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Each entry is a small list of its own somewhere on the heap: ask for the ones a few steps
    // ahead while this one is read.
    if (i + 8 < count)
      if (const json::array* ahead = window[i + 8].if_array()) __builtin_prefetch(ahead->data());
    const json::array* e = window[i].if_array();
    if (e && !e->empty() &&
        live::json_number(e->data()) >= oldest) {
      peaks.take(*e);
    } else if (leading_out == i) {
      ++leading_out;
    } else {
      dropped_inside = true;
    }
  }
  if (dropped_inside) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!in_window(kept[i], now)) continue;
      if (out != i) kept[out] = std::move(kept[i]);
      ++out;
    }
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(out), kept.end());
  } else if (leading_out > 0) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(leading_out));
  }
  peaks.take(entry);
  kept.emplace_back(std::move(entry));

  const bool built_afresh = &kept == &fresh;
  // `kept` may point into the runtime, whose storage the writes below can move.
  put(runtime, "peak_lat_3s", peaks.lat);
  put(runtime, "peak_brake_3s", peaks.brake);
  put(runtime, "peak_accel_3s", peaks.accel);
  if (built_afresh) put(runtime, "g_window", std::move(fresh));
}

// Advances the lap clock; answers the step time and whether the sample follows a gap.
std::pair<double, bool> advance_lap_clock(json::value& runtime, json::value& sample,
                                          const json::value& previous, double previous_elapsed) {
  double step = live::live_sample_elapsed(previous, sample);
  bool gap = step == 0.0 && live::live_race_phase(previous) == "running";
  double advance = step;
  if (gap) {
    // The raw packet time is needed only across a gap; an ordinary step already measured it.
    double raw = live::live_packet_elapsed(previous, sample);
    timing_mark_incomplete(runtime, "packet_gap_or_counter_reset", previous, json::num(raw));
    if (!(raw > 0) || raw > kFuelGapLimitS) put(runtime, "fuel_lap_has_missing_data", true);
    const json::value* extras = member(sample, "extras");
    bool resumed = extras && sessions::json_truthy(member(*extras, "stream_resumed"));
    advance = (raw > 0 && raw <= kMaxBridgedGapS && !resumed) ? raw : step;
  }
  put_number(runtime, "current_lap_time_s", previous_elapsed + advance);
  put(extras_of(sample), "lap_elapsed_s", copy_of(runtime, "current_lap_time_s"));
  return {step, gap};
}

void resolve_lap_change(json::value& runtime, json::value& sample, json::value& decision,
                        double lap, double previous_lap, double now) {
  const json::value* extras = member(sample, "extras");
  double game_time = sessions::json_to_f64(extras ? member(*extras, "last_lap_time_s") : nullptr);
  bool game_time_valid = std::isfinite(game_time) && game_time > 0;
  bool unobserved = extras && sessions::json_truthy(member(*extras, "lap_boundary_unobserved"));
  bool ignore_first = truth_of(runtime, "ignore_first_lap_completion");

  bool far = false;
  const json::value* start = member(runtime, "current_lap_start_position");
  if (!game_time_valid && start && start->is_array() && start->get_array().size() == 2) {
    const json::array& p = start->get_array();
    double dx = number_of(sample, "pos_x") - live::json_number(&p[0]);
    double dz = number_of(sample, "pos_z") - live::json_number(&p[1]);
    double distance = std::hypot(dx, dz);
    double integrated = number_of(runtime, "lap_integrated_length_m");
    double limit =
        std::isnan(integrated) ? kFarFromStartMinM : std::max(0.2 * integrated, kFarFromStartMinM);
    far = distance > limit;
  }

  const json::value* continuous = member(runtime, "lap_trajectory_continuous");
  bool trajectory_continuous = continuous && continuous->is_bool() && continuous->get_bool();
  bool next = lap_is_next(lap, previous_lap);
  bool fuel_completed = !far && !ignore_first && !unobserved && trajectory_continuous && next;
  live::live_update_fuel(runtime, sample, json::value(nullptr), true, fuel_completed);

  bool complete = !far && !ignore_first && next &&
                  (game_time_valid || truth_of(runtime, "lap_telemetry_complete"));
  json::object& d = decision.as_object();
  if (complete) {
    d["action"] = "complete";
    return;
  }
  put(runtime, "ignore_first_lap_completion", false);
  timing_reset_lap(runtime, sample, now, true);
  d["buffer_reset"] = true;
  d["lap_changed"] = false;
  d["action"] = "discard";
}

// The runtime's "last_sample", taken out for as long as a step reads it and put back under its
// own key when the step ends. The step writes new members into the runtime, which may move the
// runtime's storage, so a pointer to the member would not stay valid; a copy of a whole sample
// per step would cost more than the rest of the step. Only callees that never read the
// runtime's "last_sample" may run while it is out.
class LastSampleOut {
 public:
  explicit LastSampleOut(json::value& runtime) : runtime_(runtime) {
    if (json::value* stored = member_slot()) {
      present_ = true;
      sample_ = std::move(*stored);
    }
  }
  ~LastSampleOut() {
    if (!present_) return;
    if (json::value* stored = member_slot()) *stored = std::move(sample_);
  }
  LastSampleOut(const LastSampleOut&) = delete;
  LastSampleOut& operator=(const LastSampleOut&) = delete;

  const json::value& get() const { return sample_; }

 private:
  json::value* member_slot() {
    json::object* rt = runtime_.if_object();
    return rt ? rt->if_contains("last_sample") : nullptr;
  }
  json::value& runtime_;
  json::value sample_;
  bool present_ = false;
};

}  // namespace

json::value timing_begin_sample(json::value& runtime, json::value& sample, double now) {
  const json::value* stored_previous = member(runtime, "last_sample");
  bool has_previous = stored_previous && !stored_previous->is_null();
  double previous_elapsed = number_of(runtime, "current_lap_time_s");

  const json::value* extras = member(sample, "extras");
  bool discontinuity = extras && sessions::json_truthy(member(*extras, "position_discontinuity"));
  if (discontinuity ||
      (has_previous && engine::recording_position_break(*stored_previous, sample))) {
    put(extras_of(sample), "trace_break", true);
    put(runtime, "lap_trajectory_continuous", false);
  }

  live::RacePhase phase = live::live_race_phase(sample);
  // The starting grid reads the runtime's "last_sample" itself.
  live::live_update_starting_grid(runtime, sample, phase, now);

  const LastSampleOut previous_out(runtime);
  const json::value& previous = previous_out.get();

  double lap = number_of(sample, "lap_number");
  double previous_lap = has_previous ? number_of(previous, "lap_number") : NAN;
  bool finishing = phase == "finished" && has_previous &&
                   live::live_race_phase(previous) == "running" && lap_is_next(lap, previous_lap);

  json::object d;
  d.reserve(7);
  d["action"] = "early";
  d["lap_changed"] = false;
  d["buffer_reset"] = false;
  d["progress"] = nullptr;
  d["previous_elapsed"] = json::num(previous_elapsed);
  d["boundary_gap"] = false;
  d["fuel_lap_boundary"] = false;
  json::value decision = std::move(d);

  if (phase != "running" && !finishing) {
    decision.as_object()["progress"] = copy_of(runtime, "last_progress_ratio");
    return decision;
  }

  const json::value* lap_start = member(runtime, "lap_start_monotonic");
  if (!lap_start || lap_start->is_null()) {
    extras = member(sample, "extras");
    const json::value* lap_number = member(sample, "lap_number");
    double elapsed = has_previous ? live::live_packet_elapsed(previous, sample) : NAN;
    bool clean = has_previous && live::live_race_phase(previous) == "grid" && lap_number &&
                 (lap_number->is_int64() || lap_number->is_uint64()) &&
                 json::as_int(*lap_number) == 1 && elapsed > 0 && elapsed <= 0.5 &&
                 !(extras && sessions::json_truthy(member(*extras, "position_discontinuity"))) &&
                 !(extras && sessions::json_truthy(member(*extras, "lap_boundary_unobserved")));
    put(runtime, "ignore_first_lap_completion", !clean);
    if (clean) {
      timing_reset_lap(runtime, sample, now, true);
    } else {
      put_number(runtime, "lap_start_monotonic", now);
      put(runtime, "current_lap_start_distance", copy_of(sample, "lap_distance_m"));
      put(extras_of(sample), "lap_elapsed_s", 0);
      live::live_reset_fuel(runtime, sample);
    }
    decision.as_object()["buffer_reset"] = true;
    return decision;
  }

  if (!has_previous) return decision;

  if (previous_lap > lap) {
    put(runtime, "ignore_first_lap_completion", true);
    timing_reset_lap(runtime, sample, now, false);
    decision.as_object()["buffer_reset"] = true;
    return decision;
  }

  update_acceleration_window(runtime, sample, previous, now);
  auto [step, gap] = advance_lap_clock(runtime, sample, previous, previous_elapsed);

  extras = member(sample, "extras");
  bool trace_break = extras && sessions::json_truthy(member(*extras, "trace_break"));
  if (step > 0 && !trace_break) {
    double distance = step * number_of(previous, "speed_kph") / 3.6;
    if (distance > 0)
      put_number(runtime, "lap_integrated_length_m",
                 number_of(runtime, "lap_integrated_length_m") + distance);
  }

  const json::value* lap_now = member(sample, "lap_number");
  const json::value* lap_before = member(previous, "lap_number");
  json::value null_value;
  bool same_lap = (lap_now ? *lap_now : null_value) == (lap_before ? *lap_before : null_value);
  json::object& dobj = decision.as_object();
  dobj["boundary_gap"] = gap;
  dobj["fuel_lap_boundary"] = !same_lap;
  dobj["lap_changed"] = !same_lap;
  if (same_lap) {
    dobj["action"] = "append";
    return decision;
  }
  resolve_lap_change(runtime, sample, decision, lap, previous_lap, now);
  return decision;
}

}  // namespace quill::timing
