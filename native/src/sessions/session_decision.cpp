#include "sessions/session_decision.hpp"

#include "live/race_phase.hpp"
#include "live/race_resume.hpp"
#include "sessions/values.hpp"

#include <string_view>

namespace quill::sessions {

namespace {

bool is_one_of(std::string_view phase, std::initializer_list<std::string_view> phases) {
  for (auto p : phases)
    if (phase == p) return true;
  return false;
}

const json::value* extras_of(const json::value* sample) {
  return sample ? json::get(*sample, "extras") : nullptr;
}

// A lap number for ordering: numbers only (integers as doubles); anything else counts as lap 0.
double lap_number_of(const json::value& sample) {
  const json::value* lap = json::get(sample, "lap_number");
  return lap ? json::as_number(*lap).value_or(0.0) : 0.0;
}

bool is_present(const json::value* v) { return v != nullptr && !v->is_null(); }

// As long as a stream may pause and still resume by the clock alone (the race-resume test's short
// interruption).
constexpr double kStreamSilenceS = 4.0;

// The stream fell silent before this sample: it comes at least kStreamSilenceS after the last one
// by the caller's clock, and its packet counter does not follow on from the last one's (datagrams
// that were only held up on the way through this program follow on, and are no silence).
bool stream_fell_silent(const json::value& state, const json::value& last,
                        const json::value& sample, double now) {
  const double last_at = live::json_number(json::get(state, "last_sample_monotonic"));
  if (!(now - last_at >= kStreamSilenceS)) return false;
  const double counted = live::live_packet_elapsed(last, sample);
  return !(counted > 0 && counted <= 0.5);
}

// The car check for a sample naming `car`, with its race phase already read: the decision reads
// the phase anyway.
bool car_changed_for(const json::value& state, std::int64_t car, const json::value& row,
                     std::string_view phase) {
  if (!is_one_of(phase, {"grid", "paused", "running", "finished"})) return false;
  if (const auto row_car = session_car_id(&row)) return *row_car != car;
  if (const auto reference_car = session_car_id(extras_of(session_reference_sample(state))))
    return *reference_car != car;
  return false;
}

} // namespace

std::optional<std::int64_t> session_car_id(const json::value* object) {
  auto id = live::json_first_int(object, {"car_id", "car_code", "vehicle_id", "model_id"});
  if (id && *id > 0) return id;
  return std::nullopt;
}

std::int64_t session_game_lap(const json::value& sample) {
  if (auto raw = live::json_first_int(extras_of(&sample), {"raw_lap_number"})) return *raw;
  return live::live_trunc_i64(live::json_number(json::get(sample, "lap_number")));
}

const json::value* session_reference_sample(const json::value& state) {
  const json::value* interrupted = json::get(state, "interruption_sample");
  if (json_truthy(interrupted)) return interrupted;
  return json::get(state, "last_sample");
}

bool session_car_changed(const json::value& state, const json::value& sample,
                         const json::value& row) {
  const auto car = session_car_id(extras_of(&sample));
  return car && car_changed_for(state, *car, row, live::live_race_phase(sample));
}

json::object session_decide(const json::value& state, const json::value& sample,
                            const json::value& row, double now) {
  const std::string_view phase = live::live_race_phase(sample);
  const bool pending = json_truthy(json::get(state, "pending_new_session"));
  const json::value* reference = session_reference_sample(state);
  const bool has_reference = is_present(reference);

  bool resume = false;
  if (pending && is_one_of(phase, {"paused", "finished", "running"}) && has_reference &&
      is_one_of(live::live_race_phase(*reference), {"paused", "running"}))
    resume = live::live_can_resume_race(state, *reference, sample, now);

  const auto car = session_car_id(extras_of(&sample));
  const bool car_changed = car && car_changed_for(state, *car, row, phase);

  bool restart = false;
  if (!json_truthy(json::get(state, "session_id"))) {
    restart = false;
  } else if (const json::value* sample_session = json::get(sample, "session_id"),
             *receiver_session = json::get(state, "receiver_session_id");
             json_truthy(sample_session) && json_truthy(receiver_session) &&
             *sample_session != *receiver_session) {
    // A sample of another receiver session always begins a new session.
    restart = true;
  } else if (is_one_of(phase, {"running", "paused", "grid"}) && pending && !resume) {
    restart = true;
  } else if (phase == "running" && has_reference &&
             lap_number_of(sample) < lap_number_of(*reference)) {
    restart = true;
  } else if (phase == "grid" && has_reference &&
             session_game_lap(sample) < session_game_lap(*reference)) {
    // Back on the grid after driving (a finished race, or one left during silence): the lap
    // counter starts again, and the race that follows is a new one. Its laps take the numbers
    // of the laps already stored, so continuing the session would replace them.
    restart = true;
  } else if (const json::value* last = json::get(state, "last_sample");
             !pending && is_one_of(phase, {"running", "paused", "grid"}) && is_present(last) &&
             is_one_of(live::live_race_phase(*last), {"running", "paused", "finished"}) &&
             stream_fell_silent(state, *last, sample, now) &&
             !live::live_can_resume_race(state, *last, sample, now)) {
    // The stream went quiet in a race without a menu or loading screen in between (the console
    // left the race, or was switched off), and what comes now cannot be shown to be the same
    // race: another drive, whose laps would otherwise run on in the last one's open lap.
    restart = true;
  } else {
    restart = car_changed;
  }

  json::object decision;
  decision.reserve(4);
  decision["phase"] = phase;
  decision["resume"] = resume;
  decision["restart"] = restart;
  decision["car_changed"] = car_changed;
  return decision;
}

} // namespace quill::sessions
