// Session continuity of the live step: what a sample means for the session (a repeated datagram,
// a screen change of the game, an interruption, a resume or a new race) and the session id that
// the rest of the step sees in the sample.
#include "engine/coordinator.hpp"
#include "engine/coordinator_values.hpp"

#include "live/race_phase.hpp"
#include "live/race_resume.hpp"
#include "sessions/session_decision.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/values.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"

#include <cmath>
#include <cstdio>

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

constexpr double kDuplicateWindowS = 4.0;
// Four seconds of a 60 Hz stream. A counter further behind the last datagram than that is not a
// late or repeated datagram of it: the console began counting again (a new race, a restarted
// console), and that stream's first lap must not be thrown away while the window lasts.
constexpr std::int32_t kCounterRestartPackets = 240;

bool truthy(const value& v, std::string_view key) { return sessions::json_truthy(member(v, key)); }

bool equal_members(const value& a, std::string_view ka, const value& b, std::string_view kb) {
  return json::member_or_null(a, ka) == json::member_or_null(b, kb);
}

std::optional<std::int64_t> extras_int(const value& sample, std::string_view key) {
  return live::json_first_int(member(sample, "extras"), {key});
}

// The stream's own id, trimmed, as a session id; empty when it is blank or could pass as a
// replay's id.
std::string usable_stream_id(std::string_view r) {
  std::string key = engine_session_key(r);
  if (key.starts_with("replay-")) return {};
  return key;
}

bool game_transition(const value& runtime, const value& sample, const value& previous,
                     const value& row, double now) {
  const value* extras = member(sample, "extras");
  if (!extras) return false;
  const value* on_track = member(*extras, "on_track");
  if (!truthy(*extras, "loading") || !on_track || !on_track->is_bool() || !on_track->as_bool() ||
      truthy(*extras, "paused"))
    return false;
  if (live::live_race_phase(previous) != "running") return false;
  if (!equal_members(sample, "session_id", runtime, "receiver_session_id")) return false;
  if (sessions::session_car_changed(runtime, sample, row)) return false;
  if (!live::live_can_resume_race(runtime, previous, sample, now)) return false;
  double gap = live::live_packet_elapsed(previous, sample);
  if (!(gap > 0 && gap <= 0.5)) return false;
  double lap = number_of(sample, "lap_number");
  double lap_before = number_of(previous, "lap_number");
  if (!(lap == lap_before || lap == lap_before + 1)) return false;
  return sessions::session_game_lap(sample) >= 1;
}

// Whether a repeated or stale datagram of the session's own stream is to be dropped.
bool is_duplicate(const value& runtime, const value& sample, const value& previous,
                  const value& row, live::RacePhase p0, live::RacePhase p1, double now) {
  if (!equal_members(sample, "session_id", runtime, "receiver_session_id")) return false;
  if (truthy(runtime, "pending_new_session")) return false;
  if (sessions::session_car_changed(runtime, sample, row)) return false;
  std::optional<std::int64_t> id_before = extras_int(previous, "packet_id");
  std::optional<std::int64_t> id_now = extras_int(sample, "packet_id");
  if (!id_before || !id_now) return false;
  auto a = static_cast<std::uint32_t>(*id_before);
  auto b = static_cast<std::uint32_t>(*id_now);
  double dt = now - number_of(runtime, "last_sample_monotonic");
  bool pause_change = (p0 == "running" && p1 == "paused") || (p0 == "paused" && p1 == "running");
  bool late = dt >= kDuplicateWindowS;
  if (a == b) return !(pause_change || (p0 == "paused" && p1 == "paused") || late);
  const auto moved = static_cast<std::int32_t>(b - a);
  bool forward = moved > 0;
  bool counting_again = moved < -kCounterRestartPackets;
  return !(pause_change || forward || counting_again || late);
}

// The id of a session the stream begins while it already has one (or had one stored): made
// unused by `rows`, so the new session never continues a stored one.
std::string restart_session_id(std::string_view r, std::uint64_t nonce, const object& rows) {
  std::string base = usable_stream_id(r);
  if (base.empty()) base = "gt7";
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%09llu",
                static_cast<unsigned long long>(nonce % 1000000000ULL));
  return sessions::session_id_unused(base + digits,
                                     [&](std::string_view id) { return rows.contains(id); });
}

}  // namespace

bool coordinator_session_continuity(EngineState& state, object& rows, value& sample, double now,
                                    std::uint64_t nonce) {
  std::string session = std::string(text_or_empty(state.runtime, "session_id"));
  std::string key = engine_session_key(session);
  // Read in place: a session row holds every lap's trace, and the previous sample is only read
  // until the runtime is first written below.
  static const value kNone;
  auto row_it = rows.find(key);
  const value& row = row_it != rows.end() ? row_it->value() : kNone;
  const value* last = member(state.runtime, "last_sample");
  bool has_previous = last && !last->is_null();
  const value& previous = has_previous ? *last : kNone;

  // 1. A loading flag while the car stays on track in a running race is the game switching
  // screens, not the race ending.
  if (has_previous && game_transition(state.runtime, sample, previous, row, now))
    put(extras_of(sample), "game_transition", true);

  live::RacePhase p0 = has_previous ? live::live_race_phase(previous) : live::RacePhase();
  live::RacePhase p1 = live::live_race_phase(sample);

  // 2. Duplicate filter.
  if (has_previous && is_duplicate(state.runtime, sample, previous, row, p0, p1, now)) return false;

  // 3. Decision.
  std::string r(text_or_empty(sample, "session_id"));
  object decision = sessions::session_decide(state.runtime, sample, row, now);
  std::string_view phase = text_or_empty(decision.if_contains("phase"));
  bool restart = sessions::json_truthy(decision.if_contains("restart"));
  bool resume = !restart && sessions::json_truthy(decision.if_contains("resume"));
  bool leaving = phase == "menu" || phase == "loading";

  // The sample the session was left at. Only a resume and an interruption mark keep it, so it is
  // copied only for those, and before a restart or resume rewrites the runtime it comes from.
  value before;
  if (resume || leaving)
    before = truthy(state.runtime, "interruption_sample")
                 ? copy_of(state.runtime, "interruption_sample")
                 : copy_of(state.runtime, "last_sample");

  if (restart) {
    pit_finish_current_stop(state, rows, true);
    if (auto it = rows.find(key); it != rows.end() && it->value().is_object()) {
      object& old = it->value().get_object();
      if (!sessions::json_truthy(old.if_contains("ended_at")))
        old["ended_at"] = copy_of(sample, "timestamp");
      const value* status = old.if_contains("status");
      if (!status || !status->is_string() || status->as_string() != "finished")
        old["status"] = "interrupted";
      engine_mark_rows_changed(state);
    }
    engine_reset_for_new_session(state, restart_session_id(r, nonce, rows), r);
  } else if (resume) {
    put(state.runtime, "last_sample", before);
    timing::timing_mark_incomplete(state.runtime, "stream_interrupted", before, value(nullptr));
    put(state.runtime, "fuel_lap_has_missing_data", true);
    value& extras = extras_of(sample);
    put(extras, "lap_boundary_unobserved", !equal_members(sample, "lap_number", before, "lap_number"));
    put(extras, "stream_resumed", true);
    put(state.runtime, "pending_new_session", false);
    put(state.runtime, "interruption_sample", nullptr);
    put(state.runtime, "interruption_started_monotonic", nullptr);
  } else if (!truthy(state.runtime, "session_id") &&
             (phase == "grid" || phase == "paused" || phase == "running")) {
    std::string id = usable_stream_id(r);
    if (id.empty()) id = "gt7-" + std::to_string(nonce);
    // The stream's id names a stored session when the stream already drove one that ended (a
    // profile switch, a replay in between) or when a clock set back repeated it: that session's
    // laps stay as they are, and this driving is a session of its own.
    if (rows.contains(engine_session_key(id))) id = restart_session_id(r, nonce, rows);
    put(state.runtime, "session_id", value(id));
    put(state.runtime, "receiver_session_id", value(r));
  }

  // 4. Leaving a race for a menu or loading screen may be an interruption or the race's end.
  std::string_view race_state = text_or_empty(state.runtime, "race_state");
  if (leaving && (race_state == "paused" || race_state == "finished" || race_state == "running")) {
    put(state.runtime, "pending_new_session", true);
    put(state.runtime, "interruption_sample", std::move(before));
    put_number(state.runtime, "interruption_started_monotonic", now);
  }
  put(state.runtime, "race_state", value(phase));
  put(sample, "session_id", copy_of(state.runtime, "session_id"));
  return true;
}

}  // namespace quill::engine
