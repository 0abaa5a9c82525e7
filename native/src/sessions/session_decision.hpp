// Whether a live sample continues the current session, resumes an interrupted one or begins a new
// one, and whether the driver changed cars. Pure functions of the engine's runtime section, the
// sample, the current session row and the caller's clock.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>

namespace quill::sessions {

// The first of "car_id", "car_code", "vehicle_id", "model_id" of `object` that reads as a whole
// number, when it is greater than 0; nothing otherwise (also for a null pointer).
std::optional<std::int64_t> session_car_id(const json::value* object);

// The earlier sample a decision compares against: the runtime's "interruption_sample" when
// truthy, else its "last_sample"; nullptr when that is absent.
const json::value* session_reference_sample(const json::value& state);
const json::value* session_reference_sample(const json::value&&) = delete;

// True when the sample, in a driving phase, carries a car id that differs from the row's (or,
// without one, from the reference sample's).
bool session_car_changed(const json::value& state, const json::value& sample,
                         const json::value& row);

// The game's own lap counter of a sample: its extras "raw_lap_number" when that reads as a whole
// number, else its "lap_number" truncated (0 when not a number). Unlike "lap_number", which the
// decoder keeps at 1 or more, it reads 0 on the grid.
std::int64_t session_game_lap(const json::value& sample);

// The `SessionDecision` {"phase", "resume", "restart", "car_changed"}; `now` is only handed on
// to the resume test.
json::object session_decide(const json::value& state, const json::value& sample,
                            const json::value& row, double now);

} // namespace quill::sessions
