// The sample engine's memory between two samples and the events it produces.
//
// `EngineState` holds three JSON sections ("runtime", "pit", "replay") that start as copies of the
// built-in defaults document, the lap sample buffers, the events not yet taken by the holder and
// the archive bookkeeping. The state has no lock: its holder runs one step at a time.
#pragma once

#include "core/json.hpp"
#include "live/reference.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill::engine {

// What the live delta keeps between samples so that a sample costs the same however many laps
// the session holds: the candidate order and best lap of the session's laps, rebuilt only when
// the engine changed a session row (the rows generation moved) or the lap list was replaced, and
// each lap's trace digest, computed once per trace.
struct LapReferenceCache {
  struct Digest {
    std::size_t points = 0;
    json::value first;  // the trace's first and last points, a cheap check that the trace
    json::value last;   // under this address is still the one digested
    std::string hex;
  };
  bool valid = false;
  std::uint64_t rows_generation = 0;
  std::string session_id;
  const void* laps_data = nullptr;
  std::size_t laps_size = 0;
  json::array candidates;              // the candidate list of the session's complete laps
  std::vector<std::size_t> order;      // their indexes in candidate order
  std::optional<std::size_t> best;     // index of the fastest complete lap
  json::value best_key;                // its candidate entry, null without one
  // The runtime's stored candidate list was last seen equal to `candidates` under this storage.
  bool stored_verified = false;
  const void* stored_data = nullptr;
  std::unordered_map<const void*, Digest> digests;  // by the storage of "trace_points"
};

// A completed lap whose analysis the engine's holder runs outside the sample step (see
// `EngineState::defer_lap_analysis`): what the analysis reads, and where its result is filed.
struct LapAnalysisJob {
  std::string session_key; // engine_session_key of the lap's session
  std::int64_t lap_number = 0;
  std::vector<json::value> samples;
  json::value options; // the request of runs_analyze_completed_lap
};

struct EngineState {
  json::value runtime;
  json::value pit;
  json::value replay;
  json::array samples;        // the lap in progress, in arrival order
  json::array replay_samples; // the replay lap buffer
  json::array events;         // EngineEvent objects not yet taken by the holder
  // Ordered sets, iterated in byte order of the text.
  std::set<std::string> dirty;
  std::set<std::string> excluded_categories;
  bool changed = false;
  // Moves whenever the engine changes a session row (with `changed`); a holder that edits rows
  // itself between steps calls engine_mark_rows_changed so cached lap readings are redone.
  std::uint64_t rows_generation = 0;
  LapReferenceCache lap_references;
  live::ReferencePointsCache reference_points;
  // When set, a completed lap's analysis (its metrics and full telemetry, the costly part of a
  // lap's end) is not run in the step: the lap is queued in `lap_jobs` for the holder, which
  // runs coordinator_analyse_lap elsewhere and files the result with
  // coordinator_file_analysed_lap. Unset, the step files the lap itself.
  bool defer_lap_analysis = false;
  std::vector<LapAnalysisJob> lap_jobs;
};

// Sets `changed` and moves the rows generation.
void engine_mark_rows_changed(EngineState& state);

// The built-in defaults document {"runtime", "pit", "replay"}: parsed once on first use (other
// threads wait for it), read-only afterwards. Ends the process when the built-in text is broken.
const json::object& engine_runtime_defaults();

// A fresh copy of one section of the defaults document; null when the document lacks it.
json::value engine_default_section(std::string_view name);

EngineState engine_default_state();

// Fresh runtime (with the two ids set) and pit sections and an empty lap buffer; everything else,
// the replay section and the pending events included, stays.
void engine_reset_for_new_session(EngineState& state, std::string_view session_id,
                                  std::string_view receiver_session_id);

// An EngineEvent: {"type", "ts", "payload"} in this order.
using EngineEvent = json::object;

EngineEvent engine_event(std::string_view type, std::int64_t ts, const json::value& payload);

// Appends {"type", "ts", "payload"} with a copy of the payload; applies no limit.
void engine_push_event(EngineState& state, std::string_view type, const json::value& payload,
                       std::int64_t ts);
// The same with a payload the caller gives up (a view built for the event): moved, not copied.
void engine_push_event(EngineState& state, std::string_view type, json::value&& payload,
                       std::int64_t ts);

// Whether a throttled per-sample view is due: always on a change; otherwise when the stored
// emission time (read as a plain number; booleans 0 or 1) is at most 0 or at least `interval`
// seconds before `now`. A stored time that is not a number only lets changes through.
bool engine_view_due(const json::value* last_emit, double now, double interval, bool change);

// ---- Lap references: candidate entries, live delta and best-lap prediction -------------------

// SHA-256 over the lap row's "trace_points" (x, z, time_s of each point as little-endian
// doubles, non-finite as the quiet NaN pattern), 64 lower-case hex digits.
std::string reference_trace_digest(const json::value& lap);
// [session id, lap_number, lap_time_s, telemetry_complete, trajectory_continuous, has_pit_stop,
// trace digest].
json::array reference_candidate_entry(const json::value& lap, std::string_view session_id);

// The delta view {"live_delta_s", "reference_progress_ratio", "reference_lap_number",
// "reference_id"} and the prediction view {"best_lap_time_s", "best_lap_delta_s"}.
struct LapReferenceViews {
  json::value delta;
  json::value prediction;
};
// Runs once per live sample after timing; keeps the delta and prediction keys of the runtime.
LapReferenceViews coordinator_update_live_delta(EngineState& state, const json::object& rows,
                                                const json::value& sample);

// ---- Pit status and pit-stop rows ---------------------------------------------------------

// {"count", "current", "last_stop", "entry_candidate"} of the pit section, stops with their
// service confidence.
json::value pit_status_payload(const EngineState& state);
// Files a stop record into its session's "pit_stops" (matched by "stopped_at") and marks the
// laps it spans with "has_pit_stop".
void pit_record_stop_in_row(EngineState& state, json::object& rows, const json::value& stop);
// Files the stop in progress; `forced` closes it as "interrupted" first.
void pit_finish_current_stop(EngineState& state, json::object& rows, bool forced);

// ---- Lap completion, archive touch and track identification -------------------------------

// The form of a session id under which its row is kept and looked up: blanks at both ends
// (Unicode White_Space) removed.
std::string engine_session_key(std::string_view session_id);

// Files a completed lap into its session's "laps" (merged by lap number, sorted, refreshed) and
// marks the session dirty. Laps without a number, time, two samples or session row change
// nothing. Fails with the lap analysis's text, changing nothing. With `defer_lap_analysis` set
// the lap is queued in `lap_jobs` instead.
std::expected<void, std::string>
coordinator_complete_lap(EngineState& state, json::object& rows, std::string_view session_id,
                         std::int64_t lap_number, double lap_time, const json::value& sectors,
                         std::vector<json::value> lap_samples, const json::value& missing_packets);

// The analysis of a queued lap (runs_analyze_completed_lap); touches no shared state, so any
// thread may run it.
std::expected<json::object, std::string> coordinator_analyse_lap(LapAnalysisJob job);

// Files an analysed lap (the reply of coordinator_analyse_lap) as coordinator_complete_lap
// would have; a session row that is gone by now changes nothing.
void coordinator_file_analysed_lap(EngineState& state, json::object& rows,
                                   std::string_view session_key, std::int64_t lap_number,
                                   json::object analysed);

// Creates or refreshes the row of the sample's session (trimmed id), keeping its laps; a new
// session of an excluded recording category gets no row and is remembered as excluded.
void coordinator_archive_touch(EngineState& state, json::object& rows, const json::value& sample);

// Makes `name` the identified track: clears the old track's sector state, looks up its
// reference path, touches the archive with the last sample and pushes
// "telemetry.track_identified".
void coordinator_track_identified(EngineState& state, json::object& rows, std::string_view name,
                                  std::string_view source, std::int64_t wall_ms);

// ---- Session continuity and the live sample step ----------------------------------------------

// The first half of the live step: repairs game transitions, drops stale or repeated datagrams
// (answers false, changing nothing), starts, interrupts, resumes and restarts sessions, keeps
// `race_state` and stamps the sample with the engine's session id. A live stream whose id begins
// with the replay prefix "replay-" gets a "gt7-" session id of its own, so that it never passes
// as a replay.
bool coordinator_session_continuity(EngineState& state, json::object& rows, json::value& sample,
                                    double now, std::uint64_t nonce);

// The engine's step for one live sample: session continuity, the pit-stop detector, the session
// maxima, the archive row, the timing step, the lap references and the per-sample views. A
// dropped duplicate changes nothing. Fails for a sample that is not an object ("Sample must be an
// object"), and with the pit operation's or the timing step's text; what ran before the failure
// stays.
std::expected<void, std::string> coordinator_process_sample(EngineState& state,
                                                            json::object& rows, json::value sample,
                                                            double now, std::int64_t wall_ms,
                                                            std::uint64_t nonce);

// The "coordinator_process" operation: runs the request's frames through the live or the replay
// step from the engine state and rows it carries, and answers {"engine", "rows", "events",
// "dirty", "changed"}. Fails with the replay start's or a frame's text.
json::Result coordinator_process_batch(const json::value& request);
// The same for a caller that gives the request up: the engine, rows and samples are moved out of
// it instead of copied, and it is left in a valid but unspecified state.
json::Result coordinator_process_batch(json::value&& request);

// ---- Timing step ------------------------------------------------------------------------------

// A lap holds at most this many samples (the recording format's limit); the samples beyond it are
// left out and the lap is marked incomplete with the reason "lap_sample_limit".
inline constexpr std::size_t kLapSampleLimit = 216000;

// The lap view and whether the sample changed the lap.
struct TimingStepResult {
  json::value lap_view;
  bool lap_changed = false;
};

// Carries one live sample through lap timing (the sample gains timing's extras): applies an
// announced track name, keeps the lap buffer and closes a completed lap. A failed lap completion
// is not retried: the next lap still starts, and the failure text is answered once.
std::expected<TimingStepResult, std::string>
coordinator_timing_step(EngineState& state, json::object& rows, json::value& sample, double now,
                        std::int64_t wall_ms);

// ---- Replay session --------------------------------------------------------------------------

// Starts a replay session named by the metadata's trimmed "display_name" and "driver_name" (texts
// of at most 120 characters without control characters): files the live pit stop in progress as
// interrupted, takes a fresh replay section and live state, appends "telemetry.replay" without
// "ts" and answers the replay status. Fails with "invalid_replay_metadata" or
// "replay_already_active", changing nothing.
std::expected<json::value, std::string> replay_start(EngineState& state, json::object& rows,
                                                     const json::value& metadata,
                                                     std::string_view session_id, double now);
// Ends the active replay session (its row, if any, "finished" at `ended_at`) and answers the
// status; without an active session it only answers the status.
json::value replay_stop(EngineState& state, json::object& rows, std::string_view ended_at,
                        double now);

// The engine step for one sample while the replay section is active. Fails with the observer's
// or the retiming's text, with the lap analysis's text, or for a sample that is not an object.
std::expected<void, std::string> coordinator_process_replay_sample(EngineState& state,
                                                                   json::object& rows,
                                                                   json::value sample, double now,
                                                                   std::int64_t wall_ms);

} // namespace quill::engine
