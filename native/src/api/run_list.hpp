// Reading runs out of an archive state (the real one under the archive lock, or a working copy):
// loading a run's laps into its row's lap cache, and the run list.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "service/http_types.hpp"
#include "service/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quill::api {

// Loads the stored laps of `session_id` into its row's "laps" (sanitised, full telemetry kept).
// Nothing happens for an unknown session or laps already loaded. Fails with the archive's text.
std::expected<void, std::string> run_load_laps(service::ArchiveState& state,
                                               std::string_view session_id);
// The row of `id` takes `laps`, read from the archive, as its loaded laps (the lap cache epoch
// moves on, the session's compact lap rows go).
void run_take_loaded_laps(service::ArchiveState& state, json::value& row, std::string_view id,
                          json::array laps);

// The run list: one entry per session with driving, newest "started_at" first (equal or missing
// times keep their index order, missing ones last). With `summary` each entry is the run summary;
// without, the laps of every session with completed laps are loaded first and each entry carries
// its laps without full telemetry. A failed lap load answers 500 with its text as the code.
std::expected<json::value, core::ApiError> runs_list_payload(service::ArchiveState& state,
                                                             bool summary);

// The entries of a run list in its order: newest "started_at" first, equal or missing times
// keeping their order, missing ones last.
json::array runs_list_sorted(json::array entries);

// GET "/api/runs" without summary, {"runs": the full list, "progression": null, "ts": now}, as
// compact JSON text in pieces shared with the kept entries (ListEntries in answer_cache.hpp). One
// short hold tells which sessions still read as their kept entries; only the others are read
// again, the row then, the laps in short holds after it, each testing that the session's laps
// still read as at the first hold, and a session whose laps the state has not loaded from the
// archive file without the mutex (they become the row's loaded laps). The answer is the state of
// that first hold. When a session changed meanwhile in three attempts, the last reads the changed
// sessions in one hold. One read at a time; a poisoned mutex answers 500 "state_unavailable", a
// failed lap load 500 with its text.
std::expected<service::SharedPieces, core::ApiError>
runs_full_list_pieces(service::ArchiveStateLock& lock);

} // namespace quill::api
