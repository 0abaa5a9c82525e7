/*
 * Turns a repeated grid reading into a confirmed one by keeping a candidate pair and its start
 * time in the runtime state. Each call extends the streak, restarts it or clears it, and then
 * checks its age. The stored last sample is only read here, so it must still be the one before
 * this sample.
 */
#include "live/grid.hpp"

#include "live/live.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <cmath>

namespace quill::live {

namespace {

constexpr double kConfirmSeconds = 5.0;
constexpr double kMaxSampleGapSeconds = 4.0;

bool is_whole(double x) { return std::trunc(x) == x; }

bool present(const json::value* v) { return v && !v->is_null(); }

} // namespace

void live_update_starting_grid(json::value& state_value, const json::value& sample,
                               std::string_view phase, double now) {
  json::object* state = live_state_object(state_value);
  if (!state) return;
  if (present(live_member(state_value, "grid_position"))) return;

  const json::value* extras = json::get(sample, "extras");
  double position = sessions::json_to_f64(extras ? json::get(*extras, "grid_position") : nullptr);
  double size = sessions::json_to_f64(extras ? json::get(*extras, "grid_size") : nullptr);
  // The finite checks are needed because an infinity would pass is_whole, and they precede the
  // conversion to integers.
  bool usable = std::isfinite(position) && std::isfinite(size) &&
                (phase == "running" || phase == "grid") && is_whole(position) && is_whole(size) &&
                position <= size && position >= 1.0;
  if (!usable) {
    live_set(*state, "grid_candidate", nullptr);
    live_set(*state, "grid_candidate_since", nullptr);
    return;
  }

  json::value candidate = json::array{live_trunc_i64(position), live_trunc_i64(size)};
  bool streak = false;
  if (const json::value* stored = live_member(state_value, "grid_candidate");
      stored && *stored == candidate) {
    const json::value* last = live_member(state_value, "last_sample");
    if (!present(last)) {
      streak = true;
    } else {
      double gap = now - json_number(live_member(state_value, "last_sample_monotonic"));
      // Negated so that a NaN gap does not end the streak; a change of phase does.
      streak = !(gap > kMaxSampleGapSeconds) && live_race_phase(*last) == phase;
    }
  }
  if (!streak) {
    live_set(*state, "grid_candidate", candidate);
    live_set_number(*state, "grid_candidate_since", now);
  }

  const json::value* since = live_member(state_value, "grid_candidate_since");
  // A streak started at 100.0 is confirmed by the first sample at 105.0 or later. One started in
  // this call has age zero.
  if (present(since) && now - json_number(since) >= kConfirmSeconds) {
    live_set(*state, "grid_position", candidate.as_array()[0]);
    live_set(*state, "grid_size", candidate.as_array()[1]);
  }
}

} // namespace quill::live
