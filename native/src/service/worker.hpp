// The telemetry worker: the service's main loop on a thread of its own. Each turn takes one
// datagram from the receiver, runs the sample engine on it under the profile gate (shared), the
// telemetry runtime lock and the archive lock, and lets the engine's events reach the live event
// stream. It never waits for the archive lock while it holds the runtime lock. A completed lap's
// analysis runs on a thread of its own; a later turn files its result (the stop sequence waits
// for it). Once a second, whatever the traffic, a periodic step files the pit stop in progress and
// hands the live session, when it has unsaved changes, to a short-lived encoder thread (a lap just
// filed is handed off at once, or once the save under way is applied, instead of waiting for it);
// the worker writes the encoded save into the archive itself at a later turn, only while the
// archive is still the one the job was made for. While a lap change is processed, the status snapshot set is
// published so status requests are answered without waiting for the locks.
//
// The services of higher modules (archive, recording preferences, the local API's run list and
// status payloads) come in as `WorkerServices`, bound in native/src/lib/modules.cpp.
#pragma once

#include "core/json.hpp"
#include "service/live_stream.hpp"
#include "service/shutdown.hpp"
#include "service/state.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quill::service {

using WorkerOutcome = std::expected<void, std::string>;

// How long the worker's own archive write waits for another connection's write lock. The worker
// is the only one draining the receiver's queue, so a long wait there drops datagrams (and with
// them laps); a busy archive fails the write fast instead, and the next periodic step retries.
inline constexpr int kHandOffBusyTimeoutMs = 100;

// A save document already turned into an archive write (off the worker thread), ready to go.
struct EncodedSave {
  // Writes the save into the archive of the data folder; touches no shared state, so it runs on
  // the encoder thread (with the state's archive file lock held). A failure changes nothing. The
  // write waits at most kHandOffBusyTimeoutMs for a lock held by another connection.
  std::function<WorkerOutcome(const std::filesystem::path& data_folder)> write;
  // After a successful write, records in `state` what the archive now holds (write cache, stored
  // sessions); the caller holds the archive mutex.
  std::function<void(ArchiveState& state)> record;
};

// Makes a save document from rows already taken; touches no shared state.
using SaveDocumentMaker = std::function<json::value()>;

struct WorkerServices {
  // The receiver's operations ("receiver_poll", "receiver_wait" between turns without a datagram,
  // "receiver_stop", "receiver_close").
  std::function<json::Result(const json::value& request)> receiver_op;
  // The excluded recording categories of a data folder.
  std::function<std::expected<std::set<std::string>, std::string>(
      const std::filesystem::path& folder)>
      recording_prefs_load;
  // Loads a session's laps into its row of the session index.
  std::function<WorkerOutcome(ArchiveState& state, std::string_view session_id)> run_load_laps;
  // Moves the engine's changes into the archive state and its queued events to the stream.
  std::function<void(TelemetryRuntimeState& runtime, ArchiveState& archive,
                     const LiveEventSender& events)>
      fold;
  // What the live session's save document is made from, taken under the archive mutex; the
  // document itself is made on the encoder thread, so the worker's turn copies no rows.
  std::function<std::expected<SaveDocumentMaker, std::string>(ArchiveState& archive)>
      archive_document;
  // Turns a save document into an archive write against the write cache it was built with. Runs
  // on the encoder thread: it must touch no shared state.
  std::function<std::expected<EncodedSave, std::string>(
      const json::value& document, std::shared_ptr<const archive::ArchiveWriteBaseline> cache)>
      encode;
  // Writes the live session at once (the stop sequence).
  std::function<WorkerOutcome(ArchiveState& archive)> persist;
  // Told of a lap just filed into the archive state's session row, with a copy of the analysed
  // lap made beside its analysis, for the next hand-off to take instead of copying the row's
  // own; the caller holds the archive mutex.
  std::function<void(ArchiveState& archive, std::string_view session_key, std::int64_t lap_number,
                     json::value lap)>
      lap_filed;
  // Told, before the session's revision moves on, that a written save let go of the full
  // telemetry of the session's laps it carried (maybe of none); the caller holds the archive mutex.
  std::function<void(ArchiveState& archive, std::string_view session_key)> laps_released;
  // The status snapshot set {"replay", "runs", "health"} of this moment.
  std::function<std::expected<json::value, std::string>(const TelemetryRuntimeState& runtime,
                                                        ArchiveState& archive)>
      snapshot_set;
  // Told how long each turn that carried a datagram took ("turn"), each hold of the archive
  // mutex ("archive hold"), and how long the last hand-off took to encode ("encode") and to write
  // ("write"). Benchmarks use it.
  std::function<void(std::string_view what, std::chrono::nanoseconds took)> timing;
  // A completed lap's analysis, run on a thread of its own beside the turns. Tests hold it.
  std::function<std::expected<json::object, std::string>(engine::LapAnalysisJob job)> analyse_lap =
      engine::coordinator_analyse_lap;
  // False runs the analysis inside the lap's turn, as the engine does by itself; benchmarks
  // measure the difference.
  bool lap_analysis_aside = true;
  // Called at named points of a turn with the locks of that point held ("lap_change": after the
  // snapshot set was published, with the gate, runtime and archive locks held). Tests use it to
  // hold a turn or to throw; the product leaves it empty.
  std::function<void(std::string_view point)> hook;
};

// Sets the session's per-session revision to its old value + 1 (1 when it has none).
void next_count_for_key(ArchiveState& archive, std::string_view session_id);

// Removes "full_telemetry" from every lap object of the row's "laps" array, once that telemetry
// lives in the archive; with `taken` the telemetry moves there, for the caller to let go
// elsewhere.
void drop_lap_full_telemetry(json::value& row, std::vector<json::value>* taken = nullptr);
// The same for the laps numbered in `lap_numbers` alone; true when one of them let go.
bool drop_lap_full_telemetry(json::value& row, const std::set<std::int64_t>& lap_numbers,
                             std::vector<json::value>* taken = nullptr);
// The numbers of the row's laps that hold full telemetry.
std::set<std::int64_t> laps_with_full_telemetry(const json::value& row);
// The session's per-session revision (0 when it has none).
std::uint64_t session_revision(const ArchiveState& archive, std::string_view session_id);

// The services the product binds (native/src/lib/modules.cpp).
WorkerServices telemetry_worker_services();

// For every pending session, its per-session revision (0 when it has none).
std::map<std::string, std::uint64_t> pending_session_revisions(const ArchiveState& archive);

// The worker's loop; returns through the stop sequence or with the first fatal error's text.
WorkerOutcome telemetry_worker_main(const ServiceState& state, const WorkerServices& services);

// The thread body: the loop, an exception turned into "Telemetry worker panicked", and on any
// error the shutdown signal set so that the whole service stops.
WorkerOutcome telemetry_worker_thread(const ServiceState& state, ShutdownSender shutdown,
                                      const WorkerServices& services);

// The receiver's health line as an event: "telemetry.health" with {"connected", "message"}.
json::object worker_health_event(bool connected, const json::value& message);

// Whether the last sample (the runtime's "last_sample_monotonic", a boolean reading 0 or 1) is
// less than 4 s old at `now`; false without one.
bool worker_stream_connected(const engine::EngineState& engine, double now);

// The size of a poll event's datagram: its base64 "payload" decoded; a missing or non-text
// payload is 0 bytes, text that is not base64 gives none.
std::optional<std::uint64_t> worker_packet_size(const json::value& event);

} // namespace quill::service
