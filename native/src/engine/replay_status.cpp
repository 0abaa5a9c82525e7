/*
 * Turns the replay section of the engine state into the object clients receive. The status text is
 * worked out afresh on each call from the section and the caller's clock, while the other members
 * are copied, except that a session id testing false becomes null.
 */
#include "engine/replay_status.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <cmath>
#include <string_view>

namespace quill::engine {

namespace {


json::value derived_status(const json::value& replay, double now) {
  if (!sessions::json_truthy(json::get(replay, "active")))
    return sessions::json_truthy(json::get(replay, "session_id")) ? "stopped" : "idle";
  // The limit must be exceeded: with a last sample at 100, a `now` of 104 is still connected and
  // 104.5 is not.
  double last = live::json_number(json::get(replay, "last_received"));
  // 0 is the value before the first replay sample arrived: nothing to be silent about yet.
  if (!std::isnan(last) && last != 0.0 && now - last > kReplaySilenceS) return "disconnected";
  // Read last, so a stored status cannot hide an inactive or silent replay.
  const json::value* stored = json::get(replay, "status");
  if (stored && stored->is_string()) return *stored;
  return "waiting";
}

} // namespace

json::value replay_status_payload(const EngineState& state, double now) {
  const json::value& replay = state.replay;
  json::object status;
  status["status"] = derived_status(replay, now);
  status["session_id"] = sessions::json_truthy(json::get(replay, "session_id"))
                             ? json::copy_member(replay, "session_id")
                             : json::value();
  status["elapsed_s"] = json::copy_member(replay, "elapsed");
  for (std::string_view key :
       {"active", "reason", "display_name", "driver_name", "track_name", "saved_laps", "last_lap_s",
        "car_id", "car_category", "last_interruption", "missing_packets", "interruptions",
        "last_finish"})
    status[key] = json::copy_member(replay, key);
  return status;
}

} // namespace quill::engine
