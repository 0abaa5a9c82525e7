// Opening and closing a replay session: checked names, a fresh replay section and an empty live
// state, each announced with a "telemetry.replay" event.
#include "engine/coordinator.hpp"

#include "core/strip_text.hpp"
#include "engine/replay_status.hpp"
#include "sessions/values.hpp"

namespace quill::engine {

namespace {

using json::object;
using json::value;

constexpr std::size_t kReplayNameMaxChars = 120;

// The trimmed name, or nothing when it is not acceptable.
std::optional<std::string> clean_name(const value& metadata, std::string_view key) {
  // Missing metadata or a missing key gives an empty name, which is accepted. Only a present value
  // of the wrong type, or text that fails the checks below, gives nothing and so an error in
  // replay_start.
  const object* meta = metadata.if_object();
  if (!meta) return std::string();
  auto it = meta->find(key);
  if (it == meta->end()) return std::string();
  const json::string* text = it->value().if_string();
  if (!text) return std::nullopt;
  std::string_view trimmed = core::strip_text(std::string_view(*text));
  std::size_t chars = 0;
  for (unsigned char c : trimmed) {
    if (c < 0x20) return std::nullopt;
    // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx). "é" is C3 A9:
    // C3 counts, A9 does not, so it adds one to the limit of 120.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars > kReplayNameMaxChars) return std::nullopt;
  return std::string(trimmed);
}

void push_replay_event(EngineState& state, const value& status) {
  object event;
  event["type"] = "telemetry.replay";
  event["payload"] = status;
  state.events.emplace_back(std::move(event));
}

}  // namespace

std::expected<json::value, std::string> replay_start(EngineState& state, json::object& rows,
                                                     const json::value& metadata,
                                                     std::string_view session_id, double now) {
  // Both error returns come before the first change to the state, so a refused start leaves a
  // running session as it was.
  auto display = clean_name(metadata, "display_name");
  auto driver = clean_name(metadata, "driver_name");
  if (!display || !driver) return std::unexpected(std::string("invalid_replay_metadata"));
  if (sessions::json_truthy(json::get(state.replay, "active")))
    return std::unexpected(std::string("replay_already_active"));

  // This reads state.pit and the runtime's last sample to close an open stop in its old row, so it
  // has to run before the reset below.
  pit_finish_current_stop(state, rows, true);
  state.replay = engine_default_section("replay");
  state.replay_samples.clear();
  if (state.replay.is_null()) state.replay.emplace_object();
  if (object* replay = state.replay.if_object()) {
    replay->insert_or_assign("active", true);
    replay->insert_or_assign("session_id", session_id);
    replay->insert_or_assign("display_name", *display);
    replay->insert_or_assign("driver_name", *driver);
  }
  engine_reset_for_new_session(state, session_id, "");
  value status = replay_status_payload(state, now);
  push_replay_event(state, status);
  return status;
}

json::value replay_stop(EngineState& state, json::object& rows, std::string_view ended_at,
                        double now) {
  // Stopping when nothing is active only reports the status: no row is touched and no event is
  // pushed.
  if (!sessions::json_truthy(json::get(state.replay, "active")))
    return replay_status_payload(state, now);
  // The view points into the text held by state.replay, so the row is looked up and closed before
  // that section is edited.
  std::string_view sid = json::get_string(state.replay, "session_id").value_or("");
  // In the replay step the row is created with the first completed lap, so a replay stopped before
  // that may have none to finish.
  if (auto it = rows.find(sid); it != rows.end())
    if (object* row = it->value().if_object()) {
      row->insert_or_assign("status", "finished");
      row->insert_or_assign("ended_at", ended_at);
      engine_mark_rows_changed(state);
    }
  if (object* replay = state.replay.if_object()) {
    replay->insert_or_assign("active", false);
    replay->insert_or_assign("previous", nullptr);
    replay->insert_or_assign("elapsed", 0.0);
    replay->insert_or_assign("missing_packets", 0);
  }
  state.replay_samples.clear();
  engine_reset_for_new_session(state, "", "");
  // The status is built after the section edits and the reset, so the event and the return value
  // both describe the stopped state.
  value status = replay_status_payload(state, now);
  push_replay_event(state, status);
  return status;
}

}  // namespace quill::engine
