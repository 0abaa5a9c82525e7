// The timing step of a live sample: an announced track name, the two timing steps around the lap
// buffer and, when the sample completes a lap, the lap close (lap time, best lap, estimated
// length, track inference, sectors, the lap's row, the engineer call-out and the next lap).
#include "engine/coordinator.hpp"
#include "engine/coordinator_values.hpp"

#include "live/race_phase.hpp"
#include "live/sectors.hpp"
#include "presentation/presentation.hpp"
#include "sessions/values.hpp"
#include "timing/inference.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"
#include "timing/tracks.hpp"

#include <cmath>
#include <iterator>
#include <span>
#include <vector>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;
using detail::text_or_empty;
using timing::detail::as_object;
using timing::detail::copy_of;
using timing::detail::member;
using timing::detail::number_of;
using timing::detail::put;
using timing::detail::put_number;

bool valid_lap_time(double t) { return std::isfinite(t) && t > 0; }

void apply_track_hint(EngineState& state, object& rows, const value& sample,
                      std::int64_t wall_ms) {
  value hint = timing::track_hint_from_fields(member(sample, "extras"));
  if (!hint.is_string()) return;
  const value* known = member(state.runtime, "inferred_track_name");
  std::string name(hint.as_string());
  if (!known || known->is_null()) {
    coordinator_track_identified(state, rows, name, "track_hint", wall_ms);
    return;
  }
  std::string known_key =
      timing::track_name_key(known->is_string() ? std::string_view(known->as_string()) : "");
  if (timing::track_name_key(name) == known_key) return;
  // Only a name that came from a trace signature gives way to what the game announces.
  if (text_or_empty(state.runtime, "inferred_track_source").starts_with("signature"))
    coordinator_track_identified(state, rows, name, "track_hint_override", wall_ms);
}

bool lap_is_clean(const value& runtime, std::span<const value> lap) {
  const value* continuous = member(runtime, "lap_trajectory_continuous");
  if (!continuous || !continuous->is_bool() || !continuous->as_bool()) return false;
  for (const value& s : lap) {
    const value* extras = member(s, "extras");
    if (extras && sessions::json_truthy(member(*extras, "pit_active"))) return false;
  }
  return true;
}

bool is_true(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// What a lap close needs of the previous sample (the last sample of the lap that ends), read
// before the close writes into the runtime that holds it.
struct PreviousSample {
  value session_id;
  value lap_number;
  value hint;
};

PreviousSample previous_sample_of(const value& runtime) {
  static const value kNone;
  const value* stored = member(runtime, "last_sample");
  const value& previous = stored ? *stored : kNone;
  return {copy_of(previous, "session_id"), copy_of(previous, "lap_number"),
          timing::track_hint_from_fields(member(previous, "extras"))};
}

// Closes the lap that `sample` completes. Answers the lap completion's failure text, if any,
// after the next lap has started all the same, so that a lap that cannot be filed is given up
// once instead of being closed again with every following sample.
std::expected<void, std::string> close_lap(EngineState& state, object& rows, value& sample,
                                           double now, std::int64_t wall_ms) {
  value& runtime = state.runtime;
  const PreviousSample previous = previous_sample_of(runtime);
  const value* sample_extras = member(sample, "extras");
  double game_time =
      sessions::json_to_f64(sample_extras ? member(*sample_extras, "last_lap_time_s") : nullptr);

  // The lap's samples are the buffer followed by the sample. The buffer starts afresh with the
  // sample once the lap is closed, filed or not, so the sample is appended to the buffer itself
  // and the samples are handed on to lap completion instead of copying the whole lap.
  array& lap = state.samples;
  if (lap.size() < kLapSampleLimit) lap.push_back(sample);
  std::span<const value> lap_view(lap.data(), lap.size());

  bool clean = lap_is_clean(runtime, lap_view);
  bool complete = is_true(runtime, "lap_telemetry_complete");
  double integrated = number_of(runtime, "lap_integrated_length_m");

  if (valid_lap_time(game_time)) put_number(runtime, "current_lap_time_s", game_time);
  double lap_time = number_of(runtime, "current_lap_time_s");

  const value* times = member(runtime, "current_lap_sector_times");
  bool third_missing = !times || !times->is_array() || times->as_array().size() < 3 ||
                       times->as_array()[2].is_null();
  const value* splits = member(runtime, "current_lap_sector_splits");
  bool second_split = splits && splits->is_array() && splits->as_array().size() >= 2 &&
                      !splits->as_array()[1].is_null();
  if (third_missing && second_split) live::live_complete_sector(runtime, 2, lap_time);

  engine_push_event(state, "telemetry.lap", presentation::presentation_lap_payload(runtime, 1.0),
                    wall_ms);
  put_number(runtime, "last_lap_time_s", lap_time);

  double best_before = number_of(runtime, "best_lap_time_s");
  if (std::isnan(best_before) || best_before > lap_time)
    put_number(runtime, "best_lap_time_s", lap_time);

  if (integrated > 0 && complete && clean) put_number(runtime, "estimated_lap_length_m", integrated);

  if (clean) {
    double trace = complete ? integrated : timing::inference_trace_length(lap_view);
    if (trace > 0) {
      if (auto found = timing::inference_update(as_object(runtime), lap_view, trace, previous.hint))
        coordinator_track_identified(state, rows, found->name, found->source, wall_ms);
    }
  }

  const value& thresholds =
      timing::track_sector_thresholds(text_or_empty(runtime, "inferred_track_name"));
  value pair = nullptr;
  if (const array* t = thresholds.if_array(); t && !t->empty()) pair = (*t)[0];

  value sectors = nullptr;
  if (complete && clean) {
    const value* signature = member(runtime, "active_track_signature_ref");
    static const value kNoSignature;
    sectors = live::live_recompute_sectors(lap, lap_time, signature ? *signature : kNoSignature,
                                           pair);
  }
  if (sectors.is_null()) sectors = array{nullptr, nullptr, nullptr};
  put(runtime, "current_lap_sector_times", sectors);
  timing::timing_update_best_sectors(runtime, sectors, lap_time, std::nullopt);

  std::string_view session_id = text_or_empty(&previous.session_id);
  std::int64_t lap_number = live::live_trunc_i64(live::json_number(&previous.lap_number));
  std::vector<value> lap_samples(std::make_move_iterator(lap.begin()),
                                 std::make_move_iterator(lap.end()));
  auto filed = coordinator_complete_lap(state, rows, session_id, lap_number, lap_time, sectors,
                                        std::move(lap_samples), value(nullptr));

  if (filed && valid_lap_time(game_time) && !session_id.starts_with("replay-")) {
    object payload;
    payload["session_id"] = previous.session_id;
    payload["lap_number"] = previous.lap_number;
    payload["seconds"] = json::num(game_time);
    payload["best"] = !std::isnan(best_before) && best_before > game_time;
    payload["course"] = presentation::presentation_course_metrics(sample);
    object event;
    event["type"] = "engineer.lap";
    event["payload"] = std::move(payload);
    state.events.push_back(std::move(event));
  }

  timing::timing_reset_lap(runtime, sample, now, true);
  lap.clear();
  lap.push_back(sample);
  if (!filed) return std::unexpected(std::move(filed.error()));
  return {};
}

void remember_sample(EngineState& state, const value& sample, double now) {
  object& runtime = as_object(state.runtime);
  if (value* stored = runtime.if_contains("last_sample"))
    json::assign_reusing(*stored, sample);
  else
    runtime.emplace("last_sample", sample);
  put_number(state.runtime, "last_sample_monotonic", now);
}

}  // namespace

std::expected<TimingStepResult, std::string>
coordinator_timing_step(EngineState& state, object& rows, value& sample, double now,
                        std::int64_t wall_ms) {
  apply_track_hint(state, rows, sample, wall_ms);

  value decision = timing::timing_begin_sample(state.runtime, sample, now);
  if (is_true(decision, "buffer_reset")) state.samples = array{sample};

  std::string_view action = text_or_empty(decision, "action");
  if (action == "early") {
    remember_sample(state, sample, now);
    return TimingStepResult{
        presentation::presentation_lap_payload(state.runtime, copy_of(decision, "progress")),
        false};
  }
  if (action == "complete") {
    if (auto closed = close_lap(state, rows, sample, now, wall_ms); !closed) {
      remember_sample(state, sample, now);
      return std::unexpected(std::move(closed.error()));
    }
  } else if (action == "append") {
    if (state.samples.size() < kLapSampleLimit) {
      state.samples.push_back(sample);
    } else {
      // A lap longer than the recording format holds loses its tail like an interrupted lap.
      timing::timing_mark_incomplete(state.runtime, "lap_sample_limit", sample, value(nullptr));
    }
  }

  static const value kNoSample;
  // Read in place: timing finish leaves the buffer alone.
  const value& first = state.samples.empty() ? kNoSample : state.samples[0];
  std::optional<double> progress = timing::timing_finish_sample(state.runtime, sample, decision,
                                                                first);
  remember_sample(state, sample, now);
  value progress_value = progress ? json::num(*progress) : value(nullptr);
  return TimingStepResult{presentation::presentation_lap_payload(state.runtime, progress_value),
                          sessions::json_truthy(member(decision, "lap_changed"))};
}

}  // namespace quill::engine
