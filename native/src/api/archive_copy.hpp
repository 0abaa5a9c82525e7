// Working copies of the archive state. Read requests copy what they need under the archive
// mutex, work on the copy without it, and bring back only what is still valid: lap lists they
// loaded, the inspection outcomes and progression's compact lap rows. The read protocols below
// combine the copy, the test and the merge the way the route table asks for.
#pragma once

#include "api/handlers.hpp"
#include "service/projections.hpp"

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

} // namespace quill::api
