// The engine's step for one live sample, from session continuity to the views it emits.
#include "engine/coordinator.hpp"
#include "engine/coordinator_values.hpp"

#include "live/pit.hpp"
#include "live/race_phase.hpp"
#include "presentation/presentation.hpp"
#include "progression/categories.hpp"
#include "sessions/values.hpp"
#include "timing/timing_support.hpp"

#include <cmath>

namespace quill::engine {

namespace {

using json::object;
using json::value;
using detail::text_or_empty;
using timing::detail::copy_of;
using timing::detail::extras_of;
using timing::detail::member;
using timing::detail::number_of;
using timing::detail::put;
using timing::detail::put_number;

constexpr double kArchiveTouchIntervalS = 1.0;
constexpr double kSampleViewIntervalS = 0.05;
constexpr double kLapViewIntervalS = 0.1;
constexpr double kRefuelLitres = 0.7;

// Marks the sample and the buffered samples of the lap since the stop began as in the pits.
void mark_pit_samples(EngineState& state, value& sample) {
  const value* current = member(state.pit, "current");
  if (!current || current->is_null()) return;
  put(extras_of(sample), "pit_active", true);
  const value* entry = member(*current, "entry_started_at");
  std::string_view start = entry && entry->is_string() ? std::string_view(entry->as_string())
                                                       : text_or_empty(member(*current, "stopped_at"));
  for (value& buffered : state.samples)
    if (text_or_empty(member(buffered, "timestamp")) >= start)
      put(extras_of(buffered), "pit_active", true);
}

std::expected<void, std::string> pit_update(EngineState& state, object& rows, value& sample,
                                            std::int64_t wall_ms) {
  // The detector works on the engine's pit section in place: the same step as the pit operation's
  // request and answer, without copying the section and the sample in and the section back out.
  auto event = live::pit_update_section(state.pit, sample);
  if (!event) return std::unexpected(std::move(event.error()));
  mark_pit_samples(state, sample);
  if (!event->is_null()) {
    pit_record_stop_in_row(state, rows, *event);
    engine_push_event(state, "telemetry.pit", std::move(*event), wall_ms);
  }
  const value* current = member(state.pit, "current");
  if (current && text_or_empty(member(*current, "status")) == "servicing" &&
      number_of(*current, "fuel_added_l") >= kRefuelLitres)
    put(state.runtime, "fuel_lap_has_refuel", true);
  return {};
}

void keep_maximum(value& runtime, const value& sample, std::string_view key,
                  std::string_view field) {
  const value* m = member(sample, field);
  if (!m || !m->is_number()) return;
  double now_value = m->to_number<double>();
  double stored = number_of(runtime, key);
  put_number(runtime, key, std::isnan(stored) ? now_value : std::max(stored, now_value));
}

std::optional<std::int64_t> car_of(const value& sample) {
  return live::json_first_int(member(sample, "extras"),
                              {"car_id", "car_code", "vehicle_id", "model_id"});
}

std::string category_of(const value& sample) {
  const value* extras = member(sample, "extras");
  const value* raw = extras ? member(*extras, "car_category") : nullptr;
  value category = progression::normalize_car_category(raw ? *raw : value(nullptr));
  return category.is_string() ? std::string(category.as_string()) : std::string();
}

// What change detection reads of the previous sample. It is taken before the session steps,
// which may replace or reset the runtime's last sample, instead of a copy of the whole sample.
struct PreviousSample {
  bool present = false;
  value session_id;  // null when missing
  value lap_number;  // null when missing
  live::RacePhase phase;
  std::optional<std::int64_t> car;
  bool category_empty = true;
};

PreviousSample previous_of(const value& runtime) {
  PreviousSample p;
  const value* last = member(runtime, "last_sample");
  if (!last || last->is_null()) return p;
  p.present = true;
  p.session_id = json::member_or_null(*last, "session_id");
  p.lap_number = json::member_or_null(*last, "lap_number");
  p.phase = live::live_race_phase(*last);
  p.car = car_of(*last);
  p.category_empty = category_of(*last).empty();
  return p;
}

struct Changes {
  bool changed = false;
  bool car = false;
  bool category = false;
};

Changes detect_changes(const PreviousSample& previous, const value& sample) {
  Changes c;
  bool has_previous = previous.present;
  c.changed = !has_previous ||
              previous.session_id != json::member_or_null(sample, "session_id") ||
              previous.lap_number != json::member_or_null(sample, "lap_number") ||
              previous.phase != live::live_race_phase(sample);
  std::optional<std::int64_t> car = car_of(sample);
  if (car && *car > 0) {
    std::optional<std::int64_t> before = has_previous ? previous.car : std::nullopt;
    c.car = !has_previous || !before || *before <= 0 || *before != *car;
  }
  c.category = !category_of(sample).empty() && (!has_previous || previous.category_empty);
  return c;
}

}  // namespace

std::expected<void, std::string> coordinator_process_sample(EngineState& state, object& rows,
                                                            value sample, double now,
                                                            std::int64_t wall_ms,
                                                            std::uint64_t nonce) {
  // Every step below reads and stamps members of the sample. A missing sample (null) runs as one
  // without members: each reading of it gives what a missing member gives, and the first member
  // stamped makes it an object. Any other value has no members to stamp.
  if (sample.is_null()) sample = object();
  if (!sample.is_object()) return std::unexpected(std::string("Sample must be an object"));
  PreviousSample previous = previous_of(state.runtime);
  if (!coordinator_session_continuity(state, rows, sample, now, nonce)) return {};

  if (auto pit = pit_update(state, rows, sample, wall_ms); !pit) return pit;

  keep_maximum(state.runtime, sample, "max_speed_kph", "speed_kph");
  keep_maximum(state.runtime, sample, "max_rpm", "rpm");

  Changes changes = detect_changes(previous, sample);
  if (sessions::json_truthy(member(sample, "session_id")) &&
      (changes.changed || changes.car || changes.category ||
       now - number_of(state.runtime, "last_archive_touch_monotonic") >= kArchiveTouchIntervalS)) {
    coordinator_archive_touch(state, rows, sample);
    pit_finish_current_stop(state, rows, false);
    put_number(state.runtime, "last_archive_touch_monotonic", now);
  }

  auto timed = coordinator_timing_step(state, rows, sample, now, wall_ms);
  if (!timed) return std::unexpected(std::move(timed.error()));
  LapReferenceViews references = coordinator_update_live_delta(state, rows, sample);

  bool change = changes.changed || timed->lap_changed;
  value progress = copy_of(timed->lap_view, "progress_ratio");
  engine_push_event(state, "telemetry.motion",
                    presentation::presentation_motion_payload(state.runtime, sample, progress,
                                                              references.delta,
                                                              references.prediction),
                    wall_ms);
  if (engine_view_due(member(state.runtime, "last_ui_sample_emit_monotonic"), now,
                      kSampleViewIntervalS, change)) {
    put_number(state.runtime, "last_ui_sample_emit_monotonic", now);
    // The row is read in place: it holds every lap's trace.
    static const value kNoRow;
    auto row = rows.find(engine_session_key(text_or_empty(member(sample, "session_id"))));
    engine_push_event(state, "telemetry.sample",
                      presentation::presentation_sample_payload(
                          state.runtime, sample, copy_of(state.runtime, "inferred_track_name"),
                          progress, pit_status_payload(state),
                          row != rows.end() ? row->value() : kNoRow),
                      wall_ms);
  }
  if (engine_view_due(member(state.runtime, "last_ui_lap_emit_monotonic"), now,
                      kLapViewIntervalS, change)) {
    put_number(state.runtime, "last_ui_lap_emit_monotonic", now);
    engine_push_event(state, "telemetry.lap", std::move(timed->lap_view), wall_ms);
  }
  return {};
}

}  // namespace quill::engine
