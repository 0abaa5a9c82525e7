// The overlay feed: engine events folded into the flat OverlayData, resets on every change of
// session, profile or connection, each reset announced to the pages by the generation counter.
#include "obs/overlay.hpp"

#include "core/json.hpp"

#include <cmath>

namespace quill::obs {

namespace {

using boost::json::object;

// The caller must hold the state's lock. `session_id` is kept, so a reset for another reason is
// not repeated by the next sample of the same session.
void reset_locked(OverlayFields& f) {
  f.data.clear();
  f.last_update.reset();
  ++f.generation;
}

const value& member(const value& v, std::string_view key) { return json::member_or_null(v, key); }
// The result may refer into `v`, so passing a temporary, whose member would dangle, does not
// compile.
const value& member(const value&&, std::string_view key) = delete;

// Writes all its keys on every sample, with null for a value that is absent or of the wrong type,
// so no old reading stays behind. Keys filled by other events, such as "rpm_limit" and "delta_s",
// are left alone.
void apply_sample(OverlayFields& f, const value& p) {
  object& d = f.data;
  d["speed_kph"] = overlay_finite_number(member(p, "speed_kph"));
  d["rpm"] = overlay_finite_number(member(p, "rpm"));
  d["gear"] = overlay_finite_number(member(p, "gear"));
  d["throttle"] = overlay_finite_number(member(p, "throttle"));
  d["brake"] = overlay_finite_number(member(p, "brake"));
  d["lap_number"] = overlay_finite_number(member(p, "lap_number"));
  d["current_lap_time_s"] = overlay_finite_number(member(p, "current_lap_time_s"));
  d["car_name"] = overlay_text_cut(member(member(p, "car"), "name"));
  const value& avail = member(p, "steering_available");
  d["steering"] = (avail.is_bool() && avail.get_bool())
                      ? overlay_finite_number(member(p, "steering"))
                      : value(nullptr);
  const value& fuel = member(p, "fuel");
  d["fuel_l"] = overlay_finite_number(member(fuel, "level_l"));
  d["fuel_pct"] = overlay_finite_number(member(fuel, "percent"));
  d["fuel_per_lap"] = overlay_finite_number(member(fuel, "per_lap_avg_l"));
  const value& laps = member(fuel, "valid_laps");
  auto whole = json::as_int(laps);
  // Only a non-negative integer is passed on: 3 is kept, while -1 and the double 3.0 give null.
  d["fuel_valid_laps"] =
      (whole && !laps.is_double() && *whole >= 0) ? value(*whole) : value(nullptr);
  d["tyre_temps_c"] = overlay_tyre_temps(member(member(p, "tyres"), "temps"));
  d["race_state"] = overlay_race_state(member(member(p, "race"), "state"));
}

// Shares speed, pedals, lap and race keys with apply_sample, so the later event wins. Fuel, tyres,
// steering and car name keep the last sample's values.
void apply_motion(OverlayFields& f, const value& p) {
  object& d = f.data;
  const value& engine = member(p, "engine");
  d["speed_kph"] = overlay_finite_number(member(engine, "speed_kph"));
  d["rpm"] = overlay_finite_number(member(engine, "rpm"));
  d["gear"] = overlay_finite_number(member(engine, "gear"));
  d["throttle"] = overlay_finite_number(member(p, "throttle"));
  d["brake"] = overlay_finite_number(member(p, "brake"));
  d["current_lap_time_s"] = overlay_finite_number(member(p, "current_lap_time_s"));
  d["lap_number"] = overlay_finite_number(member(p, "lap_number"));
  d["rpm_limit"] = overlay_finite_number(member(engine, "rpm_alert_max"));
  d["best_lap_time_s"] = overlay_finite_number(member(p, "best_lap_time_s"));
  const value& partial = member(p, "is_partial");
  auto race = json::get_string(p, "race_state");
  // The delta needs an explicit "is_partial": false; when the flag is missing or not a boolean,
  // the delta is null, as it is in any race state but these two.
  bool delta_shown = partial.is_bool() && !partial.get_bool() && race &&
                     (*race == "running" || *race == "paused");
  d["delta_s"] = delta_shown ? overlay_finite_number(member(p, "best_lap_delta_s")) : value(nullptr);
  d["race_state"] = overlay_race_state(member(p, "race_state"));
}

} // namespace

value overlay_finite_number(const value& v) {
  auto n = json::as_number(v);
  // JSON has no form for NaN or infinity, so they become null like any non-number.
  if (!n || !std::isfinite(*n)) return nullptr;
  return *n;
}

value overlay_text_cut(const value& v, std::size_t max_chars) {
  if (!v.is_string()) return nullptr;
  std::string_view s = v.get_string();
  // Count characters, not bytes: a UTF-8 character starts at every byte that is not 10xxxxxx.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Reached at the first byte of the character after the limit, so the cut never splits one.
      // With a limit of 3, "añbc" is cut at byte 4 and gives "añb".
      if (chars == max_chars) return value(s.substr(0, i));
      ++chars;
    }
  }
  return v;
}

value overlay_race_state(const value& v) {
  if (!v.is_string()) return nullptr;
  std::string_view s = v.get_string();
  for (std::string_view ok : {"running", "waiting", "paused", "replay", "menu"})
    if (s == ok) return v;
  return nullptr;
}

// The answer has four entries whatever comes in: [80, 81] gives [80, 81, null, null], and a
// non-array gives four nulls.
value overlay_tyre_temps(const value& temps) {
  boost::json::array out;
  const boost::json::array* in = temps.if_array();
  for (std::size_t i = 0; i < 4; ++i)
    out.push_back(in && i < in->size() ? overlay_finite_number((*in)[i]) : value(nullptr));
  return out;
}

void obs_overlay_apply_event(OverlayState& state, const value& event) {
  auto f = state.fields.lock();
  if (f.poisoned()) return;
  const value* enabled = json::get(f->settings, "enabled");
  // While the overlay is disabled, events are dropped whole, resets and session changes included.
  // `session_id` then stays old, so the first sample of another session after enabling causes the
  // reset.
  if (!enabled || !enabled->is_bool() || !enabled->get_bool()) return;

  std::string_view type = json::get_string(event, "type").value_or("");
  const value& payload = member(event, "payload");
  if (type == "telemetry.lap") {
    f->data["last_lap_time_s"] = overlay_finite_number(member(payload, "last_lap_time_s"));
    f->data["best_lap_time_s"] = overlay_finite_number(member(payload, "best_lap_time_s"));
  } else if (type == "profiles.changed") {
    reset_locked(*f);
  } else if (type == "telemetry.health") {
    const value& connected = member(payload, "connected");
    if (connected.is_bool() && !connected.get_bool()) reset_locked(*f);
  } else if (type == "telemetry.sample" || type == "telemetry.motion") {
    auto id = json::get_string(payload, "session_id");
    std::optional<std::string> session = id ? std::optional<std::string>(*id) : std::nullopt;
    // A missing id counts as a session of its own: going from "a" to none resets, while two events
    // in a row without an id do not. The reset must come before the new values are written, or it
    // would wipe them.
    if (session != f->session_id) {
      reset_locked(*f);
      f->session_id = std::move(session);
    }
    if (type == "telemetry.sample") {
      // Only samples move this time forward; motion and lap events change data without touching
      // it.
      f->last_update = std::chrono::steady_clock::now();
      apply_sample(*f, payload);
    } else {
      apply_motion(*f, payload);
    }
  }
}

// Used after a lag: the lost events may have included a session or profile change, so the data
// kept so far may belong to the wrong one.
void obs_overlay_reset_data(OverlayState& state) {
  auto f = state.fields.lock();
  if (f.poisoned()) return;
  reset_locked(*f);
}

void obs_overlay_shutdown(OverlayState& state) {
  auto f = state.fields.lock();
  if (f.poisoned()) return;
  if (f->server) {
    // Called with the lock held, which relies on abort() never waiting.
    f->server->abort();
    f->server.reset();
  }
  reset_locked(*f);
}

namespace {

// One wait of the feed loop; the next wait is started from its completion, so the task holds the
// state only weakly between steps.
void feed_step(std::weak_ptr<OverlayState> weak, std::shared_ptr<OverlayEventSource> events) {
  // Taken before `events` is moved into the callback, which from then on keeps the source alive
  // during the wait.
  OverlayEventSource* source = events.get();
  source->next([weak, events = std::move(events)](FeedStep step) mutable {
    auto state = weak.lock();
    // Once the last owner has dropped the state, no new wait is started and the loop ends.
    if (!state) return;
    switch (step.kind) {
    case FeedStep::Kind::Event:
      obs_overlay_apply_event(*state, step.event);
      break;
    case FeedStep::Kind::Lagged:
      obs_overlay_reset_data(*state);
      break;
    case FeedStep::Kind::Closed:
    case FeedStep::Kind::Shutdown:
      obs_overlay_shutdown(*state);
      return;
    }
    // Lets go of the state before the next wait starts, so that a pending wait does not keep it
    // alive.
    state.reset();
    feed_step(std::move(weak), std::move(events));
  });
}

} // namespace

void obs_overlay_feed_task(std::weak_ptr<OverlayState> state,
                           std::shared_ptr<OverlayEventSource> events) {
  feed_step(std::move(state), std::move(events));
}

} // namespace quill::obs
