// One run as the run screens read it (its row, "stats" and its sanitised laps numbered 1, 2, 3 …
// in lap order, highest first), and the track previews beside progression's records.
#pragma once

#include "api/answer_cache.hpp"
#include "api/handlers.hpp"

#include <string>

namespace quill::api {

// 404 "session_not_found" for an unknown id; a failed lap load answers 500 with its text. Loads
// the run's laps into the state's lap cache first.
ApiResult run_get(ArchiveState& state, const std::string& session_id);

// run_get's answer for GET api/runs/{id} as compact JSON text, the same bytes its JSON would be
// written as. While the session reads as it did when it was last built, the kept text is answered
// (api/answer_cache.hpp); otherwise it is built as the run reads are: on a working copy of that
// session, taken over only while still current, three times at most, then once on the real
// state. The archive mutex is held only to look the text up, copy the session's row, test,
// merge and keep: the laps are loaded, sanitised and written without it. Laps it reads from the
// archive are read with their trace, channels and metric sources as text and are not taken
// into the state's lap cache (a read that needs them loads them). Laps copied from the state's
// lap cache take again the kept texts of those members where their values still have the
// fingerprints the texts were written from, so a read after a rename, a favourite or a filed lap
// copies and writes only what changed. Of a session with no unsaved laps, the other large
// members are not copied either: their texts are read from the archive where they read as the
// state's values (by fingerprint), and copied from the state otherwise. Poisoned mutex: 500
// "state_unavailable". `build` makes the run from the state it is given (run_get; a test wraps it
// to see when the build runs).
using RunBuild = std::function<ApiResult(ArchiveState&, const std::string& session_id)>;
std::expected<KeptRunPtr, ApiError> run_get_text(service::ArchiveStateLock& lock,
                                                 const std::string& session_id,
                                                 const RunBuild& build = run_get);

// {"run": <run text>, "ts": now} as pieces around the run's own pieces, which are shared, not
// copied.
service::SharedPieces run_answer_pieces(const KeptRun& run);

// Every element of `progression`'s "records" gets "track_preview": a copy of that session's row
// member, or null. A value without a "records" array comes back unchanged.
json::value progression_attach_track_previews(const ArchiveState& state, json::value progression);

} // namespace quill::api
