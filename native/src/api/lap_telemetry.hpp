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

// The answer's JSON text (shared with the cache; never changed). 404 "session_or_lap_not_found",
// 500 "state_unavailable" for a poisoned lock, and the lap read's own errors.
LapTelemetryText lap_telemetry_route(const ServiceState& state, const ArchiveServices& services,
                                     const std::string& session_id, std::int64_t lap_number);

} // namespace quill::api
