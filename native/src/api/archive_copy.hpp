// Working copies of the archive state. Read requests copy what they need under the archive
// mutex, work on the copy without it, and bring back only what is still valid: lap lists they
// loaded, the inspection outcomes and progression's compact lap rows. The read protocols below
// combine the copy, the test and the merge the way the route table asks for.
#pragma once

#include "api/handlers.hpp"
#include "service/projections.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quill::api {

using service::ArchiveStateLock;
using service::CompactLapBuilder;

// A copy of `state` for one request attempt; the caller holds the archive mutex. Session rows are
// copied without their laps, then "laps": null when not loaded, else the laps without full
// telemetry, or with `compact` given progression's compact rows of them (and the compact-lap
// cache copied too). With `filter` only that session is copied (none when it is unknown). The
// copy shares the progress cache; its dirty set is empty and its dirty flag clear.
ArchiveState archive_state_snapshot(const ArchiveState& state, const CompactLapBuilder* compact,
                                    std::optional<std::string_view> filter);

// The same copy (include-progression off) taken in short holds of the archive mutex: the rows and
// the bookkeeping first, the state's loaded laps set aside for that hold, then those laps a few at
// a time, each hold first testing that their session still reads as it did at the first
// (archive_snapshot_still_current with that session). A session that changed meanwhile spoils a
// copy of that session alone (nothing is returned); a copy of every session leaves it out
// instead and takes a revision the state never has, so that the copy fails the test as a whole
// and its other sessions still pass their own. With `earlier` (a stale copy of an earlier attempt)
// the laps of a session that reads the same in the state, the earlier copy and this one move over
// from the earlier copy instead of being copied again. A poisoned mutex answers 500
// "state_unavailable".
std::expected<std::optional<ArchiveState>, ApiError>
archive_snapshot_in_steps(ArchiveStateLock& lock, std::optional<std::string_view> filter,
                          ArchiveState* earlier);

// Whether the two rows read the same with their "laps" left out (a row that is no object reads as
// an empty one), compared in place.
bool same_row_without_laps(const json::value& a, const json::value& b);

// The laps of `laps` without full telemetry, as a copy of them reads, taking over from `stale`
// (such laps copied earlier) the large members of the lap with the same number (its trace,
// channels and metric sources, which never change once a lap is filed) wherever they still read
// the same: only the other members, and what changed, are copied. What is taken over leaves
// `stale`.
json::array laps_taken_over(const json::array& laps, json::array& stale);

// Whether what was computed on `copy` still describes `state`: the archive revisions are equal,
// or, for a copy of one session, that session's revision and row (laps aside) are unchanged.
bool archive_snapshot_still_current(const ArchiveState& state, const ArchiveState& copy,
                                    std::optional<std::string_view> filter);

// Takes over into `state` what `copy` loaded and what is still valid: the inspection outcomes
// when no archive change came between, lap lists (unless `skip_laps`) and compact-lap entries of
// sessions whose rows and revisions are unchanged and whose laps `state` has not loaded since.
// What is taken over moves out of the copy.
void archive_state_merge(ArchiveState& state, ArchiveState& copy, bool skip_laps);

// What a read runs on the state it is given (a copy, or the real state under the mutex).
using ArchiveRead = std::function<ApiResult(ArchiveState&)>;

// Up to three attempts on fresh copies (with `filter` as above), each merged back and answered
// only while still current; nothing when all three went stale. A poisoned mutex answers 500
// "state_unavailable" (and drops the attempt's answer).
std::optional<ApiResult> archive_copy_attempts(ArchiveStateLock& lock,
                                               const std::optional<std::string>& filter,
                                               const ArchiveRead& read);
// The attempts, then once on the real state under the mutex.
ApiResult archive_plain_read(ArchiveStateLock& lock, const std::optional<std::string>& filter,
                             const ArchiveRead& read);

// One run on a progression copy (compact lap rows, all sessions), merged back without the test
// and without lap lists. `under_lock`, when given, runs first on the real state while the mutex
// is held for the copy; its error is the answer.
ApiResult archive_progression_read(ArchiveStateLock& lock, const CompactLapBuilder& compact,
                                   const ArchiveRead& under_lock, const ArchiveRead& read);

// `read` on the real state under the mutex (poisoned: 500 "state_unavailable").
ApiResult archive_locked_read(ArchiveStateLock& lock, const ArchiveRead& read);
// The same for a request that may write the archive file: the mutex is taken when no other
// writer (the worker's encoder thread) is writing the file, so the request's own write does not
// wait for that one with the mutex held and the telemetry worker waiting behind it. A writer
// found busy is waited for without the mutex, a few times at most.
ApiResult archive_locked_write(ArchiveStateLock& lock, const ArchiveRead& write);
// As archive_locked_write, with the archive file lock held when `write` runs (it may keep it by
// moving it out, to write the file after the mutex is let go).
using ArchiveFileWrite =
    std::function<ApiResult(ArchiveState&, std::unique_lock<std::mutex>& file_lock)>;
ApiResult archive_hold_with_file_lock(ArchiveStateLock& lock, const ArchiveFileWrite& write);

} // namespace quill::api
