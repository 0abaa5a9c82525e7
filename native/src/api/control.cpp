/*
 * Answers control requests by route name, working on the engine inside the telemetry runtime and
 * on the archive state. Routes that need both locks take them in one order, so two requests cannot
 * deadlock on each other. Replay and new-session requests change the engine first, then fold its
 * changed sessions into the archive state; stopping a replay also writes the archive, both before
 * and after the stop. Work on files, health and folding goes through the callbacks in
 * `ControlServices`, and an absent callback gives an error or a plain default.
 */
#include "api/control.hpp"

#include "core/dispatch.hpp"
#include "engine/coordinator.hpp"
#include "engine/replay_status.hpp"
#include "platform/random.hpp"
#include "recording/preferences.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"
#include "sessions/session_rows.hpp"

#include <cstdio>
#include <ctime>

namespace quill::api {
namespace {

const ApiError kStateUnavailable{500, "state_unavailable"};
const ApiError kMethodNotAllowed{405, "method_not_allowed"};

// Whole seconds and the remainder are converted separately: 12,345,678,901 ns becomes 12 +
// 0.345678901. The steady clock keeps the result free of wall clock changes.
double seconds_since(std::chrono::steady_clock::time_point base) {
  auto d = std::chrono::steady_clock::now() - base;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The set hands out its names sorted and without duplicates, so equal preferences give equal
// answers.
json::value excluded_answer(const std::set<std::string>& excluded) {
  json::array names;
  for (const std::string& name : excluded) names.emplace_back(name);
  json::object out;
  out["excluded"] = std::move(names);
  return out;
}

ApiResult relay_route(const ServiceState& state, const ApiRequest& request) {
  // The handle is copied out in its own block so that the telemetry lock is released before the
  // receiver is called. Holding it longer would make every other user of the runtime wait for that
  // call.
  std::optional<std::uint64_t> handle;
  {
    auto runtime = state.telemetry->lock();
    if (runtime.poisoned()) return std::unexpected(kStateUnavailable);
    handle = runtime->receiver_handle;
  }
  // This comes before the method check, so an unsupported method answers 503 while there is no
  // receiver and 405 once there is one.
  if (!handle) return std::unexpected(ApiError{503, "receiver_unavailable"});
  json::object op;
  if (request.method == "GET") {
    op["op"] = "receiver_relay_get";
    op["handle"] = *handle;
    op["config"] = nullptr;
  } else if (request.method == "POST") {
    auto body = json::parse(request.body);
    if (!body) return std::unexpected(ApiError{422, "invalid_json"});
    op["op"] = "receiver_relay_set";
    op["handle"] = *handle;
    op["config"] = std::move(*body);
  } else {
    return std::unexpected(kMethodNotAllowed);
  }
  const auto& receiver = core::op_handlers().receiver_op;
  if (!receiver) return std::unexpected(ApiError{503, "receiver_unavailable"});
  json::Result answer = receiver(op);
  // Only a failed save counts as the service's error (500); every other receiver error is blamed
  // on the request (400).
  if (!answer)
    return std::unexpected(
        ApiError{static_cast<std::uint16_t>(answer.error() == "relay_save_failed" ? 500 : 400),
                 answer.error()});
  return std::move(*answer);
}

// Both locks stay held across the load or save, so the data folder cannot change under it, and the
// stored set and the engine's set are changed as one step for other lock holders.
ApiResult preferences_route(const ServiceState& state, const ControlServices& services,
                            const ApiRequest& request) {
  auto runtime = state.telemetry->lock();
  if (runtime.poisoned()) return std::unexpected(kStateUnavailable);
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::unexpected(kStateUnavailable);
  std::set<std::string> excluded;
  if (request.method == "GET") {
    // A missing loader takes the same path as a failed read and ends in the same 500.
    auto loaded = services.prefs_load ? services.prefs_load(archive->data_folder)
                                      : std::expected<std::set<std::string>, std::string>(
                                            std::unexpect, "unavailable");
    if (!loaded) return std::unexpected(ApiError{500, "recording_preferences_unreadable"});
    excluded = std::move(*loaded);
  } else if (request.method == "POST") {
    auto body = json::parse(request.body);
    if (!body) return std::unexpected(ApiError{422, "invalid_recording_preferences"});
    auto parsed = recording::recording_prefs_parse(*body);
    if (!parsed) return std::unexpected(ApiError{422, parsed.error()});
    // The save comes before the engine is touched: if it fails, the engine keeps its previous
    // exclusions.
    if (!services.prefs_save || !services.prefs_save(archive->data_folder, *parsed))
      return std::unexpected(ApiError{500, "recording_preferences_save_failed"});
    excluded = std::move(*parsed);
  } else {
    return std::unexpected(kMethodNotAllowed);
  }
  // A GET gets here too, so reading the preferences also puts the stored set into the engine.
  runtime->engine.excluded_categories = excluded;
  runtime->recording_preferences_set = true;
  return excluded_answer(excluded);
}

ApiResult health_route(const ServiceState& state, const ControlServices& services) {
  auto runtime = state.telemetry->lock();
  if (runtime.poisoned()) return std::unexpected(kStateUnavailable);
  json::value payload = services.health_payload ? services.health_payload(*runtime)
                                                : json::value(json::object());
  // The payload must be an object before a member can be added; anything else is replaced by an
  // empty object. Without a `storage_failed` flag the answer says false.
  if (!payload.is_object()) payload = json::object();
  payload.as_object()["storage_failed"] =
      state.storage_failed ? state.storage_failed->load() : false;
  return payload;
}

// Maps both a missing callback and a failed write to a 500, so callers have a single error to pass
// on.
ApiCheck persist(ArchiveState& archive, const ControlServices& services) {
  if (!services.archive.persist) return std::unexpected(ApiError{500, "archive_unavailable"});
  if (auto written = services.archive.persist(archive, std::nullopt); !written)
    return std::unexpected(ApiError{500, written.error()});
  return {};
}

void fold(service::TelemetryRuntimeState& runtime, ArchiveState& archive, const ServiceState& state,
          const ControlServices& services) {
  if (services.fold) services.fold(runtime, archive, state.live_events);
}

// Handles the replay routes and "runs_new". The last branch tests no name, so the caller must pass
// only those four.
ApiResult session_control_route(const ServiceState& state, const ControlServices& services,
                                std::string_view route, const ApiRequest& request) {
  // An empty body stands for an empty object. Any other body must be a JSON object even where it
  // goes unused: "[]" gives 422 on "replay_stop", though only "replay_start" reads the metadata.
  json::value metadata = json::object();
  if (!request.body.empty()) {
    auto body = json::parse(request.body);
    if (!body) return std::unexpected(ApiError{422, "invalid_json"});
    if (!body->is_object()) return std::unexpected(ApiError{422, "object_required"});
    metadata = std::move(*body);
  }
  auto runtime = state.telemetry->lock();
  if (runtime.poisoned()) return std::unexpected(kStateUnavailable);
  const double now = seconds_since(runtime->start_instant);
  // Returns before the archive lock is taken, so a status request never waits for whoever holds
  // the archive.
  if (route == "replay_status") return engine::replay_status_payload(runtime->engine, now);
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::unexpected(kStateUnavailable);
  json::value answer;
  if (route == "replay_stop") {
    // Pending changes are folded and written before the replay is stopped. If the write fails, the
    // function returns with the replay still running, and the stop can be requested again.
    fold(*runtime, *archive, state, services);
    if (auto written = persist(*archive, services); !written)
      return std::unexpected(written.error());
    answer = engine::replay_stop(runtime->engine, archive->session_index,
                                 service::now_rfc3339_micros(), now);
  } else if (route == "replay_start") {
    auto uuid = platform::random_uuid_v4_hex();
    if (!uuid) return std::unexpected(ApiError{500, uuid.error()});
    auto started = engine::replay_start(runtime->engine, archive->session_index, metadata,
                                        "replay-" + *uuid, now);
    if (!started)
      return std::unexpected(ApiError{
          static_cast<std::uint16_t>(started.error() == "replay_already_active" ? 409 : 400),
          started.error()});
    answer = std::move(*started);
  } else {
    // A new session would reset the engine under a running replay, so the replay has to be stopped
    // first.
    if (sessions::json_truthy(json::get(runtime->engine.replay, "active")))
      return std::unexpected(ApiError{409, "replay_already_active"});
    // The open pit stop is finished before the reset, while the engine still belongs to the old
    // session.
    engine::pit_finish_current_stop(runtime->engine, archive->session_index, true);
    // The archive lock is held from this lookup until the function returns, so an id found free
    // here cannot be taken by another lock holder in between.
    const std::string id = new_live_session_id(
        [&](const std::string& candidate) { return archive->session_index.contains(candidate); });
    const std::string receiver_session = runtime->receiver_session_id;
    engine::engine_reset_for_new_session(runtime->engine, id, receiver_session);
    json::object out;
    out["ok"] = true;
    out["session_id"] = id;
    out["ts"] = service::now_unix_ms();
    answer = std::move(out);
  }
  // Folds what the chosen branch changed. Only a stop also writes it here; a replay start or a new
  // session leaves its changes in the archive state.
  fold(*runtime, *archive, state, services);
  if (route == "replay_stop")
    if (auto written = persist(*archive, services); !written)
      return std::unexpected(written.error());
  return answer;
}

} // namespace

// The id is built from two clock readings: the local time down to the second, and a six-digit
// suffix from the nanoseconds, which tells apart ids drawn within the same second.
std::string new_live_session_id(const std::function<bool(const std::string&)>& taken) {
  std::string id;
  // The clock can repeat a reading (coarse resolution, a step back): a taken id is drawn again
  // so that two runs are never merged under one id. Bounded; the clock moves meanwhile.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::time_t local_now = std::time(nullptr);
    std::tm local{};
    localtime_r(&local_now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    timespec utc{};
    clock_gettime(CLOCK_REALTIME, &utc);
    char suffix[8];
    // With 5,000,042 ns the remainder is 42 and the suffix "000042". The padding keeps it at six
    // digits, which with the terminator fit the buffer.
    std::snprintf(suffix, sizeof suffix, "%06ld", static_cast<long>(utc.tv_nsec % 1'000'000));
    id = std::string("gt7-") + stamp + "-" + suffix;
    // Without a `taken` check the first id is accepted, so the fallback after the loop runs only
    // when `taken` can be called.
    if (!taken || !taken(id)) return id;
  }
  // A clock that stands still draws the same id every time.
  return sessions::session_id_unused(
      std::move(id), [&](std::string_view candidate) { return taken(std::string(candidate)); });
}

ApiResult inline_control_route(const ServiceState& state, const ControlServices& services,
                               std::string_view route, const ApiRequest& request) {
  if (route == "relay") return relay_route(state, request);
  if (route == "recording_preferences") return preferences_route(state, services, request);
  if (route == "health") return health_route(state, services);
  if (route == "replay_status" || route == "replay_start" || route == "replay_stop" ||
      route == "runs_new")
    return session_control_route(state, services, route, request);
  if (route == "obs" || route == "obs_control" || route == "obs_control_action") {
    // The OBS rows have no handling of their own here; the callback gets the route name to tell
    // the three apart.
    if (!services.obs_route) return std::unexpected(ApiError{503, "obs_unavailable"});
    return services.obs_route(state, route, request);
  }
  return std::unexpected(ApiError{404, "Not Found"});
}

} // namespace quill::api
