// The control routes the first-level dispatcher answers itself: the receiver's relay settings,
// the recording preferences, live health, replay status, replay start and stop and a new live
// session (and, through `obs_route`, the OBS overlay and OBS control rows). Locks: the telemetry
// runtime first, then the archive state; the relay operation runs without any service lock.
#pragma once

#include "api/import_services.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quill::api {

struct ControlServices {
  ArchiveServices archive; // `persist` writes the live session
  // Moves the engine's changed sessions into the archive state's dirty set and totals.
  std::function<void(service::TelemetryRuntimeState&, ArchiveState&,
                     const service::LiveEventSender&)>
      fold;
  // The live health payload of the telemetry runtime.
  std::function<json::value(const service::TelemetryRuntimeState&)> health_payload;
  // The excluded recording categories of a data folder, and their save.
  std::function<std::expected<std::set<std::string>, std::string>(const std::filesystem::path&)>
      prefs_load;
  std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                 const std::set<std::string>&)>
      prefs_save;
  // The rows "obs", "obs_control" and "obs_control_action"; empty: 503 "obs_unavailable".
  std::function<ApiResult(const ServiceState&, std::string_view route, const ApiRequest&)>
      obs_route;
};

// `route` is one of "relay", "obs_control", "recording_preferences", "obs",
// "obs_control_action", "health", "replay_status", "replay_start", "replay_stop", "runs_new";
// another name answers 404 "Not Found".
ApiResult inline_control_route(const ServiceState& state, const ControlServices& services,
                               std::string_view route, const ApiRequest& request);

// "gt7-" + local "%Y%m%d-%H%M%S" + "-" + the UTC clock's nanoseconds within the second modulo
// 1,000,000 in six digits, drawn again while `taken` says the id is in use.
std::string new_live_session_id(const std::function<bool(const std::string&)>& taken);

} // namespace quill::api
