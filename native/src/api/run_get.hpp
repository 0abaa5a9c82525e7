// One run as the run screens read it (its row, "stats" and its sanitised laps numbered 1, 2, 3 …
// in lap order, highest first), and the track previews beside progression's records.
#pragma once

#include "api/handlers.hpp"

#include <string>

namespace quill::api {

// 404 "session_not_found" for an unknown id; a failed lap load answers 500 with its text. Loads
// the run's laps into the state's lap cache first.
ApiResult run_get(ArchiveState& state, const std::string& session_id);

// Every element of `progression`'s "records" gets "track_preview": a copy of that session's row
// member, or null. A value without a "records" array comes back unchanged.
json::value progression_attach_track_previews(const ArchiveState& state, json::value progression);

} // namespace quill::api
