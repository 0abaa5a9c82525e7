// The engine step for one sample while a replay session is active: the replay observer decides
// what belongs to a lap, completed laps are retimed, the track identified once, and the lap
// filed in the replay session's row; the view events are paced at one pair per 0.05 s.
#include "engine/coordinator.hpp"

#include "engine/replay_status.hpp"
#include "live/race_phase.hpp"
#include "live/replay.hpp"
#include "live/sectors.hpp"
#include "presentation/car_info.hpp"
#include "presentation/presentation.hpp"
#include "sessions/values.hpp"
#include "timing/inference.hpp"
#include "timing/tracks.hpp"

#include <cmath>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;

// Measured against the caller's `now`, in seconds, which allows about 20 event pairs per second
// between lap completions.
constexpr double kReplayEmitIntervalS = 0.05;
constexpr double kReplayTrackConfidence = 0.76;


// Carries a finished lap from the action loop to the filing further down, so that the runtime is
// mirrored before the lap is filed.
struct CompletedLap {
  array samples;
  value duration;
  value missing_packets;
};

// Sums the straight distances between neighbouring samples in the x/z plane, ignoring height.
// Points (0,0), (3,4), (3,10) give 5 + 6 = 11. No closing segment from last to first is added, and
// fewer than two samples give 0.
double planar_length(const array& samples) {
  double length = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    double dx = live::json_number(json::get(samples[i], "pos_x")) -
                live::json_number(json::get(samples[i - 1], "pos_x"));
    double dz = live::json_number(json::get(samples[i], "pos_z")) -
                live::json_number(json::get(samples[i - 1], "pos_z"));
    length += std::hypot(dx, dz);
  }
  return length;
}

void identify_replay_track(EngineState& state, const array& samples) {
  // Once a track name is set the match is skipped; until then every completed lap tries again, so
  // a first lap that matches nothing does not settle the matter.
  if (sessions::json_truthy(json::get(state.replay, "track_name"))) return;
  std::vector<value> lap(samples.begin(), samples.end());
  auto match = timing::inference_match_trace(lap, planar_length(samples), kReplayTrackConfidence);
  if (!match) return;
  if (object* replay = state.replay.if_object()) {
    replay->insert_or_assign("track_name", match->name);
    // A display name given at the start is kept; the track name only fills an empty one.
    if (!sessions::json_truthy(json::get(state.replay, "display_name")))
      replay->insert_or_assign("display_name", match->name);
  }
  // The step reads both members back from the runtime for the sector thresholds and the sector
  // computation, so identification has to come before them.
  if (object* rt = state.runtime.if_object()) {
    rt->insert_or_assign("inferred_track_name", match->name);
    rt->insert_or_assign("active_track_signature_ref", timing::track_reference_by_name(match->name));
  }
}

// Creates the session's row on its first completed lap and refreshes it on later ones. The lap
// itself is not added here; coordinator_complete_lap gets it afterwards, with the row and its
// "laps" list already in place.
void update_replay_row(EngineState& state, json::object& rows, const std::string& sid,
                       const CompletedLap& lap, const value& sample) {
  const value& replay = state.replay;
  if (!rows.contains(sid)) {
    object extras;
    // The car lookup is given a sample-like object with the id under "extras", built here because
    // the replay section holds "car_id" at its top level.
    extras["car_id"] = json::copy_member(replay, "car_id");
    object probe;
    probe["extras"] = std::move(extras);
    object row;
    row["session_id"] = sid;
    row["recording_source"] = "replay";
    row["is_favorite"] = false;
    row["driver_name"] = json::copy_member(replay, "driver_name");
    row["display_name"] = nullptr;
    row["track_name"] = nullptr;
    row["car_id"] = json::copy_member(replay, "car_id");
    row["car_name"] = json::copy_member(presentation::presentation_car_info(value(probe), nullptr), "name");
    row["car_category"] = json::copy_member(replay, "car_category");
    row["started_at"] = lap.samples.empty() ? value(nullptr) : json::copy_member(lap.samples[0], "timestamp");
    row["first_lap_number"] = 1;
    row["laps"] = array();
    rows.emplace(sid, std::move(row));
  }
  object* row = rows[sid].if_object();
  if (!row) return;
  // Only members that are still empty are filled, so a name already in the row survives. A track
  // first recognised on lap 3 thereby reaches a row that was created on lap 1 with a null track
  // name.
  for (std::string_view key : {"track_name", "display_name", "car_category"})
    if (!sessions::json_truthy(json::get(rows[sid], key))) {
      const value* from = json::get(replay, key);
      row->insert_or_assign(key, sessions::json_truthy(from) ? *from : value(nullptr));
    }
  row->insert_or_assign("updated_at", json::copy_member(sample, "timestamp"));
  row->insert_or_assign("status", "recording");
  // All three counters take the observer's "saved_laps", the same value the step uses as the lap
  // number when it files the lap.
  for (std::string_view key : {"laps_count", "laps_driven", "max_lap_number"})
    row->insert_or_assign(key, json::copy_member(replay, "saved_laps"));
}

}  // namespace

std::expected<void, std::string> coordinator_process_replay_sample(EngineState& state,
                                                                   json::object& rows,
                                                                   json::value sample, double now,
                                                                   std::int64_t wall_ms) {
  // The step files the sample under the replay session's id, which needs an object; a missing
  // sample (null) is observed as missing and filed as an object holding that id alone.
  if (!sample.is_object() && !sample.is_null())
    return std::unexpected(std::string("Replay sample must be an object"));

  // 1. Normalise.
  object request;
  request["op"] = "replay_observe";
  // The observer gets a copy of the section, and state.replay is replaced only from a successful
  // answer, so a dispatch error leaves the state unchanged.
  request["state"] = state.replay;
  request["sample"] = sample;
  // Only the count and the first sample are passed, not the whole buffer, so the request does not
  // grow as the lap gets longer.
  request["sample_count"] = static_cast<std::uint64_t>(state.replay_samples.size());
  request["first_sample"] = state.replay_samples.empty() ? value(nullptr) : state.replay_samples[0];
  request["now"] = json::num(now);
  request["limits"] = object();
  auto answer = live::replay_dispatch(value(std::move(request)));
  if (!answer) return std::unexpected(answer.error());

  // 2. The new replay section; 3. the actions in order.
  state.replay = json::copy_member(*answer, "state");
  std::optional<CompletedLap> completed;
  // The order of the actions decides which lap a sample belongs to: "append" before "complete"
  // puts it in the finished lap, "complete" before "append" makes it the first of the next one.
  if (const array* actions = json::get_array(*answer, "actions"))
    for (const value& action : *actions) {
      auto kind = json::get_string(action, "kind");
      if (!kind) continue;
      if (*kind == "append") {
        state.replay_samples.push_back(json::copy_member(action, "sample"));
      } else if (*kind == "clear") {
        state.replay_samples.clear();
      } else if (*kind == "complete") {
        array taken = std::move(state.replay_samples);
        // The buffer is explicitly set to a new empty array after the move, so later actions in
        // the same answer append to the next lap.
        state.replay_samples = array();
        double scale = live::json_number(json::get(action, "scale"));
        auto retimed = live::replay_retime_lap_samples(std::move(taken), scale);
        if (!retimed) return std::unexpected(retimed.error());
        completed = CompletedLap{std::move(*retimed), json::copy_member(action, "duration"),
                                 json::copy_member(action, "missing_packets")};
      }
    }

  // 4. Mirror into the runtime.
  value mirror = sample.is_null() ? value(object()) : sample;
  // The replay's session id replaces whatever id the sample carries, so the row lookup below finds
  // the replay's row. as_object cannot fail here, since the sample was checked to be an object or
  // null and null became an empty object.
  mirror.as_object().insert_or_assign("session_id", json::copy_member(state.replay, "session_id"));
  if (state.runtime.is_null()) state.runtime.emplace_object();
  if (object* rt = state.runtime.if_object()) {
    rt->insert_or_assign("last_sample", mirror);
    rt->insert_or_assign("last_sample_monotonic", json::num(now));
    // The lap times come from the new replay section rather than from the sample, so they follow
    // the observer's view of the lap.
    rt->insert_or_assign("current_lap_time_s", json::copy_member(state.replay, "elapsed"));
    rt->insert_or_assign("last_lap_time_s", json::copy_member(state.replay, "last_lap_s"));
  }

  if (completed) {
    // 6. Track, 7. session row, 8. the lap.
    identify_replay_track(state, completed->samples);
    std::string sid(json::get_string(state.replay, "session_id").value_or(""));
    update_replay_row(state, rows, sid, *completed, sample);
    // This view points into the runtime's own text and is used only for the thresholds on the next
    // line; do not keep it past a change to the runtime.
    std::string_view track = json::get_string(state.runtime, "inferred_track_name").value_or("");
    value thresholds = timing::track_sector_thresholds(track);
    const array* th = thresholds.if_array();
    double duration = live::json_number(&completed->duration);
    value sectors = live::live_recompute_sectors(
        completed->samples, duration, json::copy_member(state.runtime, "active_track_signature_ref"),
        th && !th->empty() ? (*th)[0] : value(nullptr));
    // The lap is filed with three null sectors when none can be computed, so the list keeps its
    // three places.
    if (sectors.is_null()) sectors = array{nullptr, nullptr, nullptr};
    const value* saved = json::get(state.replay, "saved_laps");
    // "saved_laps" is read after the observer's answer was stored, so it is the updated count; a
    // missing or non-numeric value files the lap as number 0.
    std::int64_t lap_number =
        saved && saved->is_number() ? live::live_trunc_i64(saved->to_number<double>()) : 0;
    std::vector<value> lap(completed->samples.begin(), completed->samples.end());
    auto filed = coordinator_complete_lap(state, rows, sid, lap_number, duration, sectors,
                                          std::move(lap), completed->missing_packets);
    if (!filed) return std::unexpected(filed.error());
  } else {
    // 9. Pacing.
    double last = live::json_number(json::get(state.runtime, "last_ui_sample_emit_monotonic"));
    // Only steps without a completed lap are paced: with the last emit at 10.00, a sample at 10.03
    // ends here and one at 10.06 goes on. A step that completes a lap always emits. The negated
    // comparison also makes a NaN difference count as not yet due.
    if (!(now - last >= kReplayEmitIntervalS)) return {};
  }

  // 10. Emit.
  if (object* rt = state.runtime.if_object())
    rt->insert_or_assign("last_ui_sample_emit_monotonic", json::num(now));
  // Looked up after the filing, so the payload sees the row as the completed lap left it. No row
  // is added after this point, which keeps the pointer valid; before the first completed lap it
  // may be null and a null row is passed.
  const value* row = nullptr;
  if (auto sid = json::get_string(mirror, "session_id"))
    if (auto it = rows.find(*sid); it != rows.end()) row = &it->value();
  value payload = presentation::presentation_sample_payload(
      state.runtime, mirror, json::copy_member(state.replay, "track_name"), nullptr,
      pit_status_payload(state), row ? *row : value(nullptr));
  engine_push_event(state, "telemetry.sample", payload, wall_ms);
  engine_push_event(state, "telemetry.replay", replay_status_payload(state, now), wall_ms);
  return {};
}

}  // namespace quill::engine
