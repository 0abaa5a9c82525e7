// The live session's row (`SessionRow`) kept current from each sample, and the session operation
// handler ("session_upsert", "session_decision").
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quill::sessions {

// The row after one sample: `row` is null for a new session, else the current row (an object);
// `state` is the engine's runtime section; `lap_count` the laps recorded so far. The inputs are
// not changed. Fails only for a row that is neither null nor an object.
std::expected<json::object, std::string> session_upsert_row(const json::value& row,
                                                            const json::value& sample,
                                                            const json::value& state,
                                                            std::uint64_t lap_count);

// `id` when `taken` does not hold it, else the first of `id`-2, `id`-3, ... that it does not
// hold: a new session never takes over a stored one, whatever the clock that drew `id` did.
std::string session_id_unused(std::string id,
                              const std::function<bool(std::string_view)>& taken);

// The id of a receiver session that starts at `now`: "gt7-" and the UTC date and time to the
// second ("gt7-20260301-100000"), made unused by `taken` (none: every id is free).
std::string stream_session_id(std::time_t now,
                              const std::function<bool(std::string_view)>& taken = {});

// "session_upsert" and "session_decision"; any other "op" answers "Unknown session operation".
json::Result sessions_dispatch(const json::value& request);

} // namespace quill::sessions
