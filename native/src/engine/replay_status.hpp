// The replay status that clients see: the payload of every "telemetry.replay" event, the answer
// of replay start and stop, and the service's cached replay snapshot. Built from the engine
// state's replay section and the caller's monotonic clock; changes nothing.
#pragma once

#include "core/json.hpp"
#include "engine/coordinator.hpp"

namespace quill::engine {

// Seconds without a replay sample after which an active replay counts as "disconnected".
inline constexpr double kReplaySilenceS = 4.0;

// Reads only the state's replay section; `now` is in the same monotonic seconds as the section's
// "last_received".
json::value replay_status_payload(const EngineState& state, double now);

} // namespace quill::engine
