// The status answers that the front end polls: the telemetry health view, the replay status and
// the summary run list. While the telemetry worker finishes a lap (holding the runtime and archive
// locks) they come from the snapshot set it published, marked "saving_lap": true; otherwise they
// are computed live under plain locks.
#pragma once

#include "api/handlers.hpp"
#include "core/json.hpp"
#include "service/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quill::api {

// The telemetry status object of /health (without "storage_failed"). The caller holds the
// runtime lock.
json::value telemetry_health_payload(const service::TelemetryRuntimeState& runtime);

// Seconds on the service clock of `runtime` now.
double service_clock_now(const service::TelemetryRuntimeState& runtime);

// The snapshot set {"replay", "runs", "health"} of this moment, with the runtime and archive locks
// held by the caller; fails with the run list's code.
std::expected<json::value, std::string>
status_snapshot_set(const service::TelemetryRuntimeState& runtime, service::ArchiveState& archive);

// GET "/health", "/api/recording/replay" and "/api/runs" (summary on, no progress): from the
// snapshot set while one is published, else live. Poisoned locks answer 500 "state_unavailable".
ApiResult service_snapshot_route(const ServiceState& state, std::string_view path);

// The summary run list's answer (path "/api/runs") as compact text: the published snapshot's,
// marked "saving_lap", while one is present, else the archive state's kept list.
ApiTextResult service_snapshot_runs_text(const ServiceState& state);

// The same as the route tables' handler: the request's path selects the answer.
ApiResult service_snapshot_api_route(const ServiceState& state, const ApiRequest& request);

// Whether the dispatcher sends the request to the snapshot route: GET with an empty body, and the
// path "/health", "/api/recording/replay", or "/api/runs" with summary "1"/"true" and
// include_progress "0"/"false".
bool is_snapshot_request(const ApiRequest& request);

// The service's fallback until the local API's route tables take over: the snapshot requests
// (under the profile gate, shared), 501 {"detail":"not_implemented"} for anything else.
HttpResponse snapshot_fallback_route(const ServiceState& state, HttpRequest request);

// Fills the snapshot route and run-list slots of the route tables' handlers
// (native/src/lib/modules.cpp).
void bind_snapshot_handlers(ApiHandlers& handlers);

} // namespace quill::api
