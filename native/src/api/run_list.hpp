// Reading runs out of an archive state (the real one under the archive lock, or a working copy):
// loading a run's laps into its row's lap cache, and the run list.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "service/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quill::api {

// Loads the stored laps of `session_id` into its row's "laps" (sanitised, full telemetry kept).
// Nothing happens for an unknown session or laps already loaded. Fails with the archive's text.
std::expected<void, std::string> run_load_laps(service::ArchiveState& state,
                                               std::string_view session_id);

// The run list: one entry per session with driving, newest "started_at" first (equal or missing
// times keep their index order, missing ones last). With `summary` each entry is the run summary;
// without, the laps of every session with completed laps are loaded first and each entry carries
// its laps without full telemetry. A failed lap load answers 500 with its text as the code.
std::expected<json::value, core::ApiError> runs_list_payload(service::ArchiveState& state,
                                                             bool summary);

// The entries of a run list in its order: newest "started_at" first, equal or missing times
// keeping their order, missing ones last.
json::array runs_list_sorted(json::array entries);

// GET "/api/runs" without summary, {"runs": the full list, "progression": null, "ts": now}, read
// by the plain read protocol without holding the archive mutex for the copying: each attempt's
// working copy is taken in short holds (archive_snapshot_in_steps). When all three attempts went
// stale (the live drive changes the archive on every turn) the list is read under the mutex, with
// the entries of the sessions unchanged since the last attempt's copy taken from it. A poisoned
// mutex answers 500 "state_unavailable", a failed lap load 500 with its text.
std::expected<json::value, core::ApiError> runs_full_list_read(service::ArchiveStateLock& lock);

} // namespace quill::api
