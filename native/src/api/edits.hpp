// The run screens' edits of one archived run: rename, delete, favourite, reference lap and lap
// deletion. Each changes the session index under the archive mutex, writes the archive at once
// and, when the write fails, puts the index and the dirty set back as they were.
#pragma once

#include "api/handlers.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quill::api {

// "rename", "delete", "favorite", "reference" or "lap_delete" (with the path's lap number).
// Answers {"ok": true, ...} by action, or the action's error.
ApiResult session_edit(ArchiveState& state, const std::string& session_id, std::string_view action,
                       const json::object& body, std::optional<std::int64_t> lap_number);

// The same edit for a request: rename, favourite and deletion of a stored session that has no
// unsaved laps write the archive file with only the file lock held, between two short holds of
// the archive mutex (planned in the first, taken into the state in the second once the file
// holds it); the others, and a session something else changed meanwhile, are edited in one hold
// as above. Edits take turns. `after_write` runs between the file write and the second hold.
ApiResult session_edit_in_steps(service::ArchiveStateLock& lock, const std::string& session_id,
                                std::string_view action, const json::object& body,
                                std::optional<std::int64_t> lap_number,
                                const std::function<void()>& after_write = {});

// The test that comes before everything else, the id included: a path lap number below 1 of
// "lap_delete" answers 400 "invalid_lap_number".
ApiCheck session_edit_lap_check(std::string_view action, std::optional<std::int64_t> lap_number);

} // namespace quill::api
