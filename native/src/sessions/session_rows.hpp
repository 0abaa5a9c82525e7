// The live session's row (`SessionRow`) kept current from each sample, and the session operation
// handler ("session_upsert", "session_decision").
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace quill::sessions {

// The row after one sample: `row` is null for a new session, else the current row (an object);
// `state` is the engine's runtime section; `lap_count` the laps recorded so far. The inputs are
// not changed. Fails only for a row that is neither null nor an object.
std::expected<json::object, std::string> session_upsert_row(const json::value& row,
                                                            const json::value& sample,
                                                            const json::value& state,
                                                            std::uint64_t lap_count);

// "session_upsert" and "session_decision"; any other "op" answers "Unknown session operation".
json::Result sessions_dispatch(const json::value& request);

} // namespace quill::sessions
