// Projections of the service's run documents: the session index (a JSON object from session id to
// session object, in insertion order) and the lap objects inside it. Each is a pure function of
// its inputs: the source is never changed (except by the two in-place forms, which work on a
// document the caller owns), nothing is locked and nothing is read or written.
//
// Kept members stay in the source's order; a member set anew replaces its old value in place, or
// is appended when it was absent. Every projection that feeds a list, a snapshot or a working
// copy leaves out the laps' "full_telemetry", which holds every sample of a lap.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "sessions/values.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::service {

// One entry of the session index: its id and its session object.
using SessionRef = std::pair<std::string_view, const json::value*>;

// The entries of a whole session index, in its order (views into the index).
std::vector<SessionRef> session_entries(const json::object& index);

// Whether a run holds any driving: truthy "pit_stops", a complete lap in "laps", or, only while
// "laps" is null or absent, a "laps_completed" number above 0. False for a value that is no object.
bool run_has_driving(const json::value& run);

// A new object with every member but "full_telemetry".
json::object strip_full_telemetry(const json::object& source);
// Each lap without "full_telemetry", as many laps as given (an entry that is no object is copied).
json::array laps_without_full_telemetry(const json::array& laps);

// Progression's compact lap rows of a "laps" array.
using CompactLapBuilder = std::function<json::array(const json::array& laps)>;

// Fills `target` with a copy of each session of `source` (only the one named by `session_id`
// when given): the session without "laps", then "laps" last: null when the session's "laps" is no
// array, else the compact rows of `compact_laps` when a builder is given, else the laps without
// their full telemetry. A session already in `target` is replaced in its place.
void run_laps_projection(const json::object& source, std::optional<std::string_view> session_id,
                         const CompactLapBuilder& compact_laps, json::object& target);

// The ids of the sessions whose "laps_completed" is a JSON number above 0, in index order.
std::vector<std::string> runs_with_completed_laps(const json::object& index);

// One entry per session with driving: with `summary` its run-list summary; without, a copy whose
// "laps" are the laps without full telemetry ([] when the session's "laps" is no array).
json::array runs_list_entries(std::span<const SessionRef> entries, bool summary);
json::array runs_list_entries(const json::object& index, bool summary);

// Whether a session id is among the archive state's pending sessions.
using PendingTest = std::function<bool(std::string_view session_id)>;

// One row per session with driving, and per session `stored` names (the archive already holds
// it: a save that left it out would delete it): the summary row when "laps" is an array (else a
// copy of the session), whose "laps" is a copy of the session's own "laps" (null when absent) for
// a pending session and null for every other: only pending sessions carry their laps into a save.
json::array archive_save_rows(std::span<const SessionRef> entries, const PendingTest& pending,
                              const PendingTest& stored = {});
json::array archive_save_rows(const json::object& index, const PendingTest& pending,
                              const PendingTest& stored = {});

// The session members an archive write stores, in the order it stores them.
inline constexpr std::array<std::string_view, 25> kArchiveSessionKeys = {
    "session_id",       "display_name",
    "track_name",       "car_id",
    "car_name",         "car_category",
    "started_at",       "updated_at",
    "status",           "ended_at",
    "imported_at",      "source_session_id",
    "laps_count",       "laps_driven",
    "laps_completed",   "first_lap_number",
    "max_lap_number",   "best_lap_s",
    "recording_source", "driver_name",
    "is_favorite",      "catalog_publication_id",
    "catalog_author",   "track_preview",
    "pit_stops"};

// A new object with exactly `names`, in that order, each holding a copy of the source's member or
// null when the source lacks it (or is no object).
json::object object_pick_keys(std::span<const std::string_view> names, const json::value& source);

// Lap digests already computed, by lap number.
using LapDigestCache = std::map<std::int64_t, core::Sha256>;
// The record digest of one lap object.
using LapDigestFn = std::function<core::Sha256(const json::value& lap)>;

struct LapFingerprint {
  std::int64_t lap_number = 0;
  json::value lap_time_s; // as stored; null when absent
  core::Sha256 digest{};
  friend bool operator==(const LapFingerprint&, const LapFingerprint&) = default;
};

// One fingerprint per lap, in order; the digest comes from `cache` when it holds the lap number,
// else from `digest`. A "lap_number" that is not a whole number reads as its truncated value
// (0 when it is no number), so such laps can only match each other.
std::vector<LapFingerprint> lap_fingerprints(std::span<const json::value> laps,
                                             const LapDigestCache* cache,
                                             const LapDigestFn& digest);

// Whether "lap_number" is a JSON integer that fits a signed 64-bit value and equals n; a float
// such as 2.0, a text or a missing member never matches.
bool lap_number_matches(const json::value& lap, std::int64_t n);
// Keeps, in place, exactly the laps that match n, in their order.
void laps_with_lap_number(json::array& laps, std::int64_t n);
// The same as copies, leaving the source untouched.
json::array laps_with_lap_number_copy(const json::array& laps, std::int64_t n);

// Reduces the session in place to "laps", "car_id", "track_id", "car_name", "track_name",
// "car_category" and "recording_source", those present, in their order.
void session_keep_publish_keys(json::object& session);

// The sessions whose "started_at" is a time text naming an instant at or after `since`, in order;
// a missing, non-text or unreadable "started_at" drops the session.
std::vector<SessionRef> sessions_started_since(std::span<const SessionRef> entries,
                                               const sessions::Instant& since);

} // namespace quill::service
