/*
 * Answers the health, replay and run-summary reads from one of two sources. While the snapshot
 * slot holds a set, the answer is copied out of it and marked "saving_lap"; with an empty slot it
 * is computed from the telemetry runtime or the archive. status_snapshot_set builds such a set
 * from the same payload functions the live path uses for health and replay, under the keys the
 * routes look up. The fallback route first narrows raw HTTP requests to these reads and holds the
 * profile gate while answering.
 */
#include "api/snapshots.hpp"

#include "api/answer_cache.hpp"
#include "api/errors.hpp"
#include "engine/replay_status.hpp"
#include "live/race_phase.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quill::api {

namespace {

ApiError state_unavailable() { return ApiError{500, "state_unavailable"}; }

bool finite_number(const json::value* v) {
  return v && v->is_number() && std::isfinite(live::json_number(v));
}

// The answer for a snapshot key computed on the spot.
ApiResult live_answer(const ServiceState& state, std::string_view key) {
  // Runs need no telemetry lock, so this branch returns before it is taken. The list exists as
  // text and is parsed back because this caller wants a JSON value; service_snapshot_runs_text
  // skips that detour.
  if (key == "runs") {
    auto list = runs_summary_text(*state.archive);
    if (!list) return std::unexpected(list.error());
    auto parsed = json::parse(runs_answer_text(**list, "null"));
    if (!parsed) return std::unexpected(ApiError{500, "internal_error"});
    return std::move(*parsed);
  }
  // One guard covers both the engine state and the clock reading, so ages are worked out against
  // the state they belong to.
  auto guard = state.telemetry->lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable());
  if (key == "replay")
    return engine::replay_status_payload(guard->engine, service_clock_now(*guard));
  json::value health = telemetry_health_payload(*guard);
  health.as_object()["storage_failed"] = state.storage_failed && state.storage_failed->load();
  return health;
}

} // namespace

// Seconds on the steady clock since the runtime's start instant, so a change of the wall clock
// cannot move them. Times subtracted from this value must count from the same instant.
double service_clock_now(const service::TelemetryRuntimeState& runtime) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - runtime.start_instant)
      .count();
}

json::value telemetry_health_payload(const service::TelemetryRuntimeState& runtime) {
  const double now = service_clock_now(runtime);
  const json::value& sample = json::member_or_null(runtime.engine.runtime, "last_sample");
  bool connected = false;
  std::optional<double> age;
  if (!sample.is_null()) {
    const double t = live::json_number(json::get(runtime.engine.runtime, "last_sample_monotonic"));
    // A sample time that reads as NaN counts as age 0, and one ahead of the clock is raised to 0.
    // With now 12.5 and a sample at 9.0 the age is 3.5 and the source is connected; at now 13.0
    // the age is 4.0 and it no longer is.
    age = std::isnan(t) ? 0.0 : std::max(now - t, 0.0);
    connected = *age < 4.0;
  }
  const json::value& extras = json::member_or_null(sample, "extras");
  const json::value* steering = json::get(sample, "steering");
  // The angle counts only while samples are fresh, so the last one before an interruption is not
  // shown as current.
  const bool steering_available = connected &&
                                  sessions::json_truthy(json::get(extras, "steering_available")) &&
                                  finite_number(steering);

  json::object telemetry;
  telemetry["connected"] = connected;
  telemetry["receiver_running"] = runtime.receiver_running;
  telemetry["receiver"] = runtime.receiver_diagnostics;
  telemetry["recent_interruptions"] =
      json::copy_member(runtime.engine.runtime, "telemetry_interruptions");
  const auto ip = json::get_string(runtime.receiver_diagnostics, "playstation_ip");
  telemetry["playstation_ip"] = ip && !ip->empty() ? json::value(*ip) : json::value(nullptr);
  if (runtime.last_packet_size) {
    telemetry["last_received_packet_size"] = *runtime.last_packet_size;
    // Puts the packet's time on the scale of `now`: a packet 28.5 s after the start, read at 30,
    // is 1.5 s old. Without a recorded time the age is the whole time since the start.
    const double taken =
        runtime.last_packet_time
            ? std::chrono::duration<double>(*runtime.last_packet_time - runtime.start_instant)
                  .count()
            : 0.0;
    telemetry["last_received_packet_age_s"] = json::num(std::max(now - taken, 0.0));
  } else {
    telemetry["last_received_packet_size"] = nullptr;
    telemetry["last_received_packet_age_s"] = nullptr;
  }
  telemetry["requested_packet_format"] = "C";
  telemetry["received_packet_format"] = json::copy_member(extras, "packet_format");
  telemetry["packet_size"] = json::copy_member(extras, "packet_size");
  telemetry["last_sample_age_s"] = age ? json::num(*age) : json::value(nullptr);
  telemetry["steering_available"] = steering_available;
  telemetry["steering_deg"] = steering_available ? *steering : json::value(nullptr);
  telemetry["wheel_rotation_rad"] =
      steering_available ? json::copy_member(extras, "wheel_rotation_rad") : json::value(nullptr);
  telemetry["pit_stop"] = engine::pit_status_payload(runtime.engine);

  json::object out;
  out["ok"] = true;
  out["service"] = "telemetry_service";
  out["ts"] = service::now_unix_ms();
  out["telemetry"] = std::move(telemetry);
  return out;
}

std::expected<json::value, std::string>
status_snapshot_set(const service::TelemetryRuntimeState& runtime, service::ArchiveState& archive) {
  // These keys must match the ones service_snapshot_route picks, since a key it cannot find is
  // answered as an almost empty object. No lock is taken here: the caller must already hold both
  // states.
  json::object set;
  set["replay"] = engine::replay_status_payload(runtime.engine, service_clock_now(runtime));
  // From the kept run-list entries: only rows changed since the last list are summarised here,
  // on the worker's turn.
  json::object runs;
  runs["runs"] = runs_summary_list_locked(archive);
  runs["progression"] = nullptr;
  runs["ts"] = service::now_unix_ms();
  set["runs"] = std::move(runs);
  set["health"] = telemetry_health_payload(runtime);
  return json::value(std::move(set));
}

ApiResult service_snapshot_route(const ServiceState& state, std::string_view path) {
  // Every path other than the two named falls to "replay", so callers have to sort out foreign
  // paths beforehand.
  const std::string_view key = path == "/health"     ? "health"
                               : path == "/api/runs" ? "runs"
                                                     : "replay";
  {
    // The slot's lock ends with this block, before live_answer takes the telemetry or archive
    // lock, so the live path never holds them together.
    auto slot = state.snapshots->lock();
    if (slot.poisoned()) return std::unexpected(state_unavailable());
    if (slot->has_value()) {
      // The marks below go on a copy, leaving the kept set as it was built for the next reader.
      json::value copy = json::copy_member(**slot, key);
      if (!copy.is_object()) copy = json::object();
      copy.as_object()["saving_lap"] = true;
      if (key == "health")
        copy.as_object()["storage_failed"] = state.storage_failed && state.storage_failed->load();
      return copy;
    }
  }
  return live_answer(state, key);
}

// The same choice of source as service_snapshot_route makes for "runs", but the live list goes out
// as text without being parsed and written again.
ApiTextResult service_snapshot_runs_text(const ServiceState& state) {
  {
    auto slot = state.snapshots->lock();
    if (slot.poisoned()) return std::unexpected(state_unavailable());
    if (slot->has_value()) {
      json::value copy = json::copy_member(**slot, "runs");
      if (!copy.is_object()) copy = json::object();
      copy.as_object()["saving_lap"] = true;
      return json::write_compact(copy);
    }
  }
  auto list = runs_summary_text(*state.archive);
  if (!list) return std::unexpected(list.error());
  return runs_answer_text(**list, "null");
}

ApiResult service_snapshot_api_route(const ServiceState& state, const ApiRequest& request) {
  return service_snapshot_route(state, request.path);
}

// The run list qualifies only with both flags given: "summary=1&include_progress=0" passes,
// "summary=1" alone does not, because a missing flag counts as no match. Values are compared
// exactly, so "True" fails too.
bool is_snapshot_request(const ApiRequest& request) {
  if (request.method != "GET" || !request.body.empty()) return false;
  if (request.path == "/health" || request.path == "/api/recording/replay") return true;
  if (request.path != "/api/runs") return false;
  const auto flag = [&](std::string_view name, std::string_view a, std::string_view b) {
    auto it = request.query.find(std::string(name));
    return it != request.query.end() && (it->second == a || it->second == b);
  };
  return flag("summary", "1", "true") && flag("include_progress", "0", "false");
}

HttpResponse snapshot_fallback_route(const ServiceState& state, HttpRequest request) {
  ApiRequest api;
  api.method = request.method;
  api.path = std::string(request.path());
  auto query = service::form_query_parse(request.query());
  if (!query) {
    const ApiError bad = invalid_query_error();
    return HttpResponse::error(bad.status, bad.code);
  }
  api.query = std::move(*query);
  api.body = std::move(request.body);
  if (!is_snapshot_request(api)) return HttpResponse::error(501, "not_implemented");
  // Held until the function returns, so the whole answer is made under one read of the gate.
  // Requests with a bad query or another route are turned away before it and never wait for it.
  auto gate = state.profile_gate->read();
  if (gate.poisoned()) return HttpResponse::error(500, "state_unavailable");
  auto answer = service_snapshot_route(state, api.path);
  if (!answer) return HttpResponse::error(answer.error().status, answer.error().code);
  return HttpResponse::json(200, *answer);
}

} // namespace quill::api
