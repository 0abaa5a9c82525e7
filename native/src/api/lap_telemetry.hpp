// GET api/runs/{session}/laps/{lap}/telemetry: one lap with its full telemetry, computed on
// working copies of the archive state (at most three, then once under the archive lock) and kept
// as finished JSON text in the service's `LapTelemetryCache`, so that a repeated read touches
// neither the archive nor the serialiser. Errors are never cached.
#pragma once

#include "api/import_services.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quill::api {

using LapTelemetryText = std::expected<std::shared_ptr<const std::string>, ApiError>;

// One lap with its full telemetry: {"resolution": "full" | "preview", "trace_points" (the lap's
// own when there is no full telemetry, else []), "full_telemetry"}. The lap's own truthy
// "full_telemetry" is used as it stands; otherwise the archive's full lap is read, and not kept
// in the state. 404 "session_or_lap_not_found" (also for a lap number stored as a double); a
// failed lap or full-lap read answers 500 with its text.
ApiResult run_load_lap_telemetry(ArchiveState& state, const std::string& session_id,
                                 std::int64_t lap_number);

// The answer's JSON text (shared with the cache; never changed). 404 "session_or_lap_not_found",
// 500 "state_unavailable" for a poisoned lock, and the lap read's own errors.
LapTelemetryText lap_telemetry_route(const ServiceState& state, const ArchiveServices& services,
                                     const std::string& session_id, std::int64_t lap_number);

} // namespace quill::api
