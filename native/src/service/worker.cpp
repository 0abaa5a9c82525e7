#include "service/worker.hpp"

#include "core/base64.hpp"
#include "core/named_thread.hpp"
#include "engine/coordinator.hpp"
#include "live/race_phase.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"
#include "timing/tracks.hpp"

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quill::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeriodicInterval = std::chrono::seconds(1);
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
// A turn's burst of queued datagrams (sample_burst): at most this many, for at most this long.
constexpr int kBurstDatagrams = 256;
constexpr auto kBurstTime = std::chrono::milliseconds(5);
constexpr double kConnectedWindowS = 4.0;

// A fatal condition of the loop is returned, never thrown: an exception leaving a lock guard
// marks that lock poisoned, which only a real panic may do.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::uint64_t wall_nonce() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// What the encoder thread did: the encoding, and whether it wrote it into the archive (it
// writes only while the archive is still the one the job was made for).
struct EncoderOutcome {
  enum class Write {
    skipped,
    other_folder,
    other_generation,
    archive_unavailable,
    failed,
    written
  };
  std::expected<EncodedSave, std::string> encoded = std::unexpected(std::string());
  Write write = Write::skipped;
  std::string write_error;
  Clock::duration encode_took{}, write_took{};
};

// The encoding, then the write into the archive file: the job's archive is checked and its file
// lock taken under the archive mutex, which is let go before the write, so the worker's turns
// never wait for the disk. A writer that comes later waits for the file lock.
void encode_and_write(const WorkerServices& s, const SaveDocumentMaker& make_document,
                      std::shared_ptr<const archive::ArchiveWriteBaseline> cache,
                      ArchiveStateLock& archive, const std::filesystem::path& folder,
                      const std::string& generation, const std::atomic<bool>& cancelled,
                      EncoderOutcome& out) {
  using Write = EncoderOutcome::Write;
  const auto t0 = Clock::now();
  out.encoded = s.encode(make_document(), std::move(cache));
  out.encode_took = Clock::now() - t0;
  if (!out.encoded || !out.encoded->write || cancelled.load()) return;
  std::shared_ptr<std::mutex> file_lock;
  std::unique_lock<std::mutex> writing;
  for (;;) {
    {
      auto state = archive.lock();
      if (state.poisoned()) {
        out.write = Write::archive_unavailable;
        return;
      }
      if (state->data_folder != folder) {
        out.write = Write::other_folder;
        return;
      }
      if (state->generation_id != generation) {
        out.write = Write::other_generation;
        return;
      }
      file_lock = archive_file_lock_of(*state);
      writing = std::unique_lock(*file_lock, std::try_to_lock);
      if (writing.owns_lock()) break;
    }
    // Another writer (a run edit) is writing the file: it is waited for without the mutex, which
    // the worker's turns need, and the archive is checked again once it is done.
    std::lock_guard finished(*file_lock);
  }
  const auto t1 = Clock::now();
  auto written = out.encoded->write(folder);
  out.write_took = Clock::now() - t1;
  out.write = written ? Write::written : Write::failed;
  if (!written) out.write_error = written.error();
}

// One encoding of the live session on its own thread, with what the job was made from.
struct EncoderJob {
  core::NamedThread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Set once the worker stops: an encoding not yet written is then not written.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<EncoderOutcome>> result =
      std::make_shared<std::optional<EncoderOutcome>>();
  std::filesystem::path data_folder;
  // Each pending session's revision at the hand-off, moved on by the worker's own filings since
  // (note_filed): while the session's revision still equals it, nothing but those filings
  // changed the session after the hand-off.
  std::map<std::string, std::uint64_t> pending_revisions;
  // Of each pending session, the laps whose full telemetry the save carries, and those of them
  // the worker filed again since the hand-off (their telemetry in memory is newer).
  std::map<std::string, std::set<std::int64_t>> carried, refiled;
  std::string generation_id;
  std::uint64_t revision = 0;
  Clock::time_point started;

  // The worker filed lap `number` into `session`, which moved the session's revision from
  // `before` to `after` and changed no other session (`alone`). The session stays traceable from
  // the hand-off only while each move of its revision is such a filing.
  void note_filed(const std::string& session, std::int64_t number, std::uint64_t before,
                  std::uint64_t after, bool alone) {
    const auto it = pending_revisions.find(session);
    if (it == pending_revisions.end()) return;
    refiled[session].insert(number);
    if (alone && it->second == before && after == before + 1) it->second = after;
  }
};

// One completed lap's analysis on its own thread: a lap's end costs the engine step tens of
// milliseconds of metrics and full telemetry, which would hold up every datagram behind it and
// the live stream with them. The samples are the job's own; the result is filed at a later turn.
struct LapAnalysis {
  core::NamedThread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<std::expected<json::object, std::string>>> result =
      std::make_shared<std::optional<std::expected<json::object, std::string>>>();
  // A copy of the analysed lap made beside the analysis (null when none), for the next save
  // hand-off, which would otherwise copy the lap (every sample of it) under the locks.
  std::shared_ptr<json::value> lap_copy = std::make_shared<json::value>();
  std::string session_key;
  std::int64_t lap_number = 0;
  std::filesystem::path data_folder; // the archive the lap belongs to
};

// A lap waiting for its analysis, with the archive it belongs to.
struct QueuedLap {
  engine::LapAnalysisJob job;
  std::filesystem::path data_folder;
};

// Empties the snapshot slot at the end of a turn that published into it, also when the turn
// ends through a failure.
struct SnapshotWithdrawal {
  PendingValueSlot& slot;
  bool published = false;
  ~SnapshotWithdrawal() {
    if (published) worker_clear_pending_value(slot);
  }
};

// How long the worker held the archive mutex, reported (as "archive hold") once it is let go:
// every such hold delays whoever waits for the archive, the worker's next turn among them.
struct HoldTiming {
  const WorkerServices& services;
  std::optional<Clock::time_point> since;
  ~HoldTiming() {
    if (since && services.timing) services.timing("archive hold", Clock::now() - *since);
  }
};

// The locks of one turn: the runtime, and the archive when the turn needs it. Members go in
// reverse: the archive is let go first.
struct TurnLocks {
  TelemetryRuntimeLock::Guard runtime;
  std::optional<ArchiveStateLock::Guard> archive;
};

class Worker {
public:
  Worker(const ServiceState& state, const WorkerServices& services) : state_(state), s_(services) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // A job still running when the worker ends with an error finishes on its own; its result is
  // dropped with it.
  ~Worker() {
    if (job_ && job_->thread.joinable()) {
      job_->cancelled->store(true);
      job_->thread.detach();
    }
    if (lap_ && lap_->thread.joinable()) lap_->thread.detach();
  }

  WorkerOutcome run();

private:
  json::Result receiver_request(std::string_view op);
  // Runs one turn; true when the loop ends (the stop sequence ran).
  std::expected<bool, std::string> turn();
  std::expected<TurnLocks, std::string> lock_turn(bool with_archive);
  WorkerOutcome apply_encoder_result();
  WorkerOutcome sample_step(TelemetryRuntimeState& runtime, ArchiveState& archive,
                            json::value& event, double now, SnapshotWithdrawal& withdrawal);
  WorkerOutcome periodic_step(TelemetryRuntimeState& runtime, ArchiveState& archive, double now);
  WorkerOutcome start_encoder(ArchiveState& archive);
  // Starts the hand-off of a lap filed since the last one began, when none is under way; the
  // caller holds the archive mutex, so the lap does not wait for another turn's hold of it.
  WorkerOutcome hand_off_due(ArchiveState& archive);
  // Takes the laps the engine queued and starts the next analysis when none runs.
  WorkerOutcome take_laps(TelemetryRuntimeState& runtime, ArchiveState& archive);
  // Files the finished analysis (waiting for it when `wait`), then starts the next.
  WorkerOutcome file_lap(TelemetryRuntimeState& runtime, ArchiveState& archive, bool wait);
  bool lap_finished() const { return lap_ && lap_->finished->load(std::memory_order_acquire); }
  void receiver_status(TelemetryRuntimeState& runtime, const json::value& reply, double now);
  // A poll's reply taken into the runtime at `at`: its statuses published and, with an event,
  // the packet recorded and a decoded sample stepped (`archive` is held when it carries one).
  // Whether it brought an event.
  std::expected<bool, std::string> take_reply(TelemetryRuntimeState& runtime, ArchiveState* archive,
                                              json::value& reply, Clock::time_point at,
                                              SnapshotWithdrawal& withdrawal);
  // The datagrams queued behind the turn's own, each polled and stepped as the turn's was, until
  // none is left or the burst's bounds are reached (counted from `held_since`, when the turn's
  // locks were taken); `reply` is the last poll's.
  WorkerOutcome sample_burst(TelemetryRuntimeState& runtime, ArchiveState& archive,
                             json::value& reply, Clock::time_point held_since,
                             SnapshotWithdrawal& withdrawal);
  // Until a datagram is queued, at most kIdleSleep.
  void idle_wait();
  WorkerOutcome stop_sequence();
  void log(std::string_view level, const std::string& message) const {
    if (state_.log) state_.log(level, message);
  }

  const ServiceState& state_;
  const WorkerServices& s_;
  std::optional<std::uint64_t> receiver_;
  bool stopping_ = false;
  bool stop_sent_ = false;
  Clock::time_point last_periodic_;
  std::optional<EncoderJob> job_;
  std::optional<LapAnalysis> lap_;
  std::deque<QueuedLap> laps_;
  // A lap was filed after the last hand-off began.
  bool lap_to_save_ = false;
  // Full telemetry taken from the rows once written; let go on the next encoder thread, since
  // releasing every sample of a lap would take that long from a turn.
  std::vector<json::value> released_;
};

json::Result Worker::receiver_request(std::string_view op) {
  json::object request;
  request["op"] = op;
  request["handle"] = *receiver_;
  if (!s_.receiver_op) return fail("Unknown operation");
  return s_.receiver_op(request);
}

WorkerOutcome Worker::run() {
  {
    auto runtime = state_.telemetry->lock();
    if (runtime.poisoned()) return fail("Stream unavailable");
    receiver_ = runtime->receiver_handle;
  }
  last_periodic_ = Clock::now();
  for (;;) {
    auto ended = turn();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) return {};
  }
}

std::expected<bool, std::string> Worker::turn() {
  // 1. The shutdown signal, and receiver_stop once.
  if (state_.shutdown.is_shutting_down()) {
    stopping_ = true;
    if (job_) job_->cancelled->store(true);
    if (receiver_ && !stop_sent_) {
      stop_sent_ = true;
      if (auto sent = receiver_request("receiver_stop"); !sent) return fail(sent.error());
    }
  }
  const auto turn_start = Clock::now();
  json::value reply;
  bool took_datagram = false;
  {
    // 2. The profile gate, shared, for the whole turn.
    auto gate = state_.profile_gate->read();
    if (gate.poisoned()) return fail("Profile state unavailable");
    // 3. A finished encoding is written (never waited for).
    if (job_ && job_->finished->load(std::memory_order_acquire))
      if (auto applied = apply_encoder_result(); !applied) return fail(applied.error());
    // 4. The poll.
    if (receiver_) {
      auto polled = receiver_request("receiver_poll");
      if (!polled) return fail(polled.error());
      reply = std::move(*polled);
      if (!stopping_ && sessions::json_truthy(json::get(reply, "done")) &&
          json::member_or_null(reply, "event").is_null())
        return fail("Telemetry receiver stopped unexpectedly");
    } else {
      json::object none;
      none["done"] = true;
      none["event"] = nullptr;
      reply = std::move(none);
    }
    // 5. The runtime lock until the end of the turn, and the archive lock with it when a sample
    // or the periodic step needs the archive.
    const json::value* polled_event = json::get(reply, "event");
    const bool carries_sample = polled_event && !polled_event->is_null() &&
                                !json::member_or_null(*polled_event, "sample").is_null();
    const bool periodic_due = !stopping_ && Clock::now() - last_periodic_ >= kPeriodicInterval;
    const bool lap_analysed = lap_finished();
    // A lap filed since the last hand-off goes to the disk as soon as no hand-off is under way
    // (in the hold that filed it, or that applied the save before), else at the next turn; never
    // with the periodic step, up to a second later.
    const bool save_due = !stopping_ && lap_to_save_ && !job_;
    HoldTiming hold{s_, std::nullopt};
    auto locks = lock_turn(carries_sample || periodic_due || lap_analysed || save_due);
    if (!locks) return fail(locks.error());
    if (locks->archive) hold.since = Clock::now();
    auto& runtime = locks->runtime;
    // A fresh engine state (a profile switch makes one) defers its laps' analyses too.
    runtime->engine.defer_lap_analysis = s_.lap_analysis_aside;
    const auto now_instant = Clock::now();
    const double now = std::chrono::duration<double>(now_instant - runtime->start_instant).count();
    SnapshotWithdrawal withdrawal{*state_.snapshots};
    auto took = take_reply(*runtime, locks->archive ? &**locks->archive : nullptr, reply,
                           now_instant, withdrawal);
    if (!took) return fail(took.error());
    took_datagram = *took;
    // 11. The periodic step, at most once a second, with or without traffic.
    if (periodic_due)
      if (auto periodic = periodic_step(*runtime, **locks->archive, now); !periodic)
        return fail(periodic.error());
    if (save_due)
      if (auto started = hand_off_due(**locks->archive); !started) return fail(started.error());
    // A lap analysed meanwhile is filed.
    if (lap_analysed)
      if (auto filed = file_lap(*runtime, **locks->archive, false); !filed)
        return fail(filed.error());
    // Datagrams queued meanwhile are taken in this hold, for a few milliseconds at most: between
    // turns the archive's other takers (a dozen busy clients) may each take the mutex first, and
    // a worker that waited out one of their holds for every datagram would fall behind the game.
    if (carries_sample && !stopping_)
      if (auto more = sample_burst(*runtime, **locks->archive, reply, now_instant, withdrawal);
          !more)
        return fail(more.error());
    // 12-13. The snapshot is withdrawn, then the runtime lock and the gate are released.
  }
  // The last poll's event: a burst that emptied the queue ends with none, and the worker waits.
  const bool had_event = !json::member_or_null(reply, "event").is_null();
  if (took_datagram && s_.timing) s_.timing("turn", Clock::now() - turn_start);
  // 14. The end.
  if (stopping_ && sessions::json_truthy(json::get(reply, "done")) && !had_event) {
    if (auto stopped = stop_sequence(); !stopped) return fail(stopped.error());
    return true;
  }
  // 15. Queued datagrams are taken without a pause; with none, the worker sleeps until one comes
  // (after a fixed pause each datagram of a 60 Hz drive would wait in the queue up to the pause).
  if (!had_event) idle_wait();
  return false;
}

WorkerOutcome Worker::sample_burst(TelemetryRuntimeState& runtime, ArchiveState& archive,
                                   json::value& reply, Clock::time_point held_since,
                                   SnapshotWithdrawal& withdrawal) {
  // The next queued datagram is always taken, however long the turn took so far.
  for (int taken = 0; taken < kBurstDatagrams; ++taken) {
    if (taken > 0 && Clock::now() - held_since >= kBurstTime) break;
    auto polled = receiver_request("receiver_poll");
    if (!polled) return fail(polled.error());
    reply = std::move(*polled);
    auto took = take_reply(runtime, &archive, reply, Clock::now(), withdrawal);
    if (!took) return std::unexpected(std::move(took.error()));
    // None left (or the receiver ended, which the next turn's poll finds again).
    if (!*took) return {};
  }
  return {};
}

std::expected<bool, std::string> Worker::take_reply(TelemetryRuntimeState& runtime,
                                                    ArchiveState* archive, json::value& reply,
                                                    Clock::time_point at,
                                                    SnapshotWithdrawal& withdrawal) {
  const double now = std::chrono::duration<double>(at - runtime.start_instant).count();
  // 6. Receiver status.
  receiver_status(runtime, reply, now);
  json::value* event = json::get(reply, "event");
  if (!event || event->is_null()) return false;
  // 8. The packet record.
  runtime.last_packet_size = worker_packet_size(*event);
  runtime.last_packet_time = at;
  // 9-10. The sample step, when the receiver decoded the datagram (the turn then holds the
  // archive).
  if (archive && !json::member_or_null(*event, "sample").is_null())
    if (auto stepped = sample_step(runtime, *archive, *event, now, withdrawal); !stepped)
      return std::unexpected(std::move(stepped.error()));
  return true;
}

void Worker::idle_wait() {
  if (receiver_ && !stopping_) {
    json::object request;
    request["op"] = "receiver_wait";
    request["handle"] = *receiver_;
    request["timeout_ms"] = std::chrono::milliseconds(kIdleSleep).count();
    if (s_.receiver_op && s_.receiver_op(request)) return;
  }
  std::this_thread::sleep_for(kIdleSleep);
}

void Worker::receiver_status(TelemetryRuntimeState& runtime, const json::value& reply, double now) {
  if (receiver_) {
    if (const json::object* diagnostics = json::get_object(reply, "diagnostics"))
      runtime.receiver_diagnostics = *diagnostics;
    runtime.receiver_running = !sessions::json_truthy(json::get(reply, "done"));
  }
  const json::array* statuses = json::get_array(reply, "statuses");
  if (!statuses) return;
  for (const json::value& line : *statuses)
    state_.live_events.send(
        worker_health_event(worker_stream_connected(runtime.engine, now), line));
}

std::expected<TurnLocks, std::string> Worker::lock_turn(bool with_archive) {
  // Under the runtime lock the archive is only tried: an archive held by a long request would
  // otherwise hold up, through the runtime lock, every route that reads the runtime (/health and
  // the status routes among them). When it is busy the worker waits for it holding nothing, then
  // only tries the runtime (held only briefly by others) before it lets the archive go again.
  // Neither wait happens with the other lock held, so the order runtime before archive holds; the
  // wait for the archive goes ahead of other takers, which work in many short holds.
  for (;;) {
    {
      auto runtime = state_.telemetry->lock();
      if (runtime.poisoned()) return fail("Stream unavailable");
      if (!with_archive) return TurnLocks{std::move(runtime), std::nullopt};
      if (auto archive = state_.archive->try_lock()) {
        if (archive->poisoned()) return fail("Archive unavailable");
        return TurnLocks{std::move(runtime), std::move(archive)};
      }
    }
    auto archive = state_.archive->lock_ahead();
    if (archive.poisoned()) return fail("Archive unavailable");
    if (auto runtime = state_.telemetry->try_lock()) {
      if (runtime->poisoned()) return fail("Stream unavailable");
      return TurnLocks{std::move(*runtime), std::move(archive)};
    }
  }
}

WorkerOutcome Worker::sample_step(TelemetryRuntimeState& runtime, ArchiveState& archive,
                                  json::value& event, double now, SnapshotWithdrawal& withdrawal) {
  engine::EngineState& engine = runtime.engine;
  json::value& sample = event.as_object()["sample"];

  // 1. A lap change publishes the status snapshot for the rest of the turn.
  const bool replay_active = sessions::json_truthy(json::get(engine.replay, "active"));
  const json::value& previous = replay_active ? json::member_or_null(engine.replay, "previous")
                                              : json::member_or_null(engine.runtime, "last_sample");
  if (!previous.is_null() &&
      json::member_or_null(previous, "lap_number") != json::member_or_null(sample, "lap_number")) {
    if (!s_.snapshot_set) return fail("Status snapshots are not part of this build");
    auto set = s_.snapshot_set(runtime, archive);
    if (!set) return fail(set.error());
    {
      auto slot = state_.snapshots->lock();
      if (slot.poisoned()) return fail("Finish status unavailable");
      *slot = std::move(*set);
    }
    withdrawal.published = true;
    if (s_.hook) s_.hook("lap_change");
  }

  // 2. The recording preferences, read once.
  if (!runtime.recording_preferences_set) {
    auto prefs = s_.recording_prefs_load
                     ? s_.recording_prefs_load(archive.data_folder)
                     : std::expected<std::set<std::string>, std::string>(std::set<std::string>{});
    if (prefs)
      engine.excluded_categories = std::move(*prefs);
    else
      log("WARNING", "Recording preferences unreadable; keeping recordings enabled");
    runtime.recording_preferences_set = true;
  }

  // 3. The live session's laps.
  const auto session_id = json::get_string(engine.runtime, "session_id");
  if (s_.run_load_laps)
    if (auto loaded = s_.run_load_laps(archive, session_id.value_or("")); !loaded)
      return fail(loaded.error());

  // 4. The engine step.
  const std::int64_t wall_ms = now_unix_ms();
  std::expected<void, std::string> stepped;
  if (replay_active) {
    const json::value interruption = json::copy_member(engine.replay, "last_interruption");
    const json::value finish = json::copy_member(engine.replay, "last_finish");
    stepped = engine::coordinator_process_replay_sample(engine, archive.session_index,
                                                        std::move(sample), now, wall_ms);
    const std::pair<const char*, const json::value*> noted[] = {
        {"last_interruption", &interruption}, {"last_finish", &finish}};
    for (const auto& [name, before] : noted) {
      const json::value& after = json::member_or_null(engine.replay, name);
      if (after.is_null() || after == *before) continue;
      const bool accepted = json::get_bool(after, "accepted").value_or(false);
      log(accepted ? "INFO" : "WARNING",
          std::string("Replay ") + name + ": " + json::write_compact(after));
    }
  } else {
    stepped = engine::coordinator_process_sample(engine, archive.session_index, std::move(sample),
                                                 now, wall_ms, wall_nonce());
  }
  if (!stepped) log("ERROR", "Telemetry processing failed: " + stepped.error());

  // 5. The engine's changes and events.
  if (s_.fold) s_.fold(runtime, archive, state_.live_events);
  return take_laps(runtime, archive);
}

WorkerOutcome Worker::periodic_step(TelemetryRuntimeState& runtime, ArchiveState& archive,
                                    double now) {
  engine::pit_finish_current_stop(runtime.engine, archive.session_index, false);
  if (s_.fold) s_.fold(runtime, archive, state_.live_events);
  if (archive.live_session_dirty && !job_)
    if (auto started = start_encoder(archive); !started) return started;
  const double last = live::json_number(json::get(runtime.engine.runtime, "last_sample_monotonic"));
  if (!std::isnan(last) && now - last >= kConnectedWindowS)
    state_.live_events.send(
        worker_health_event(false, json::value("stream_stalled_waiting_for_packets")));
  last_periodic_ = Clock::now();
  return {};
}

WorkerOutcome Worker::take_laps(TelemetryRuntimeState& runtime, ArchiveState& archive) {
  for (engine::LapAnalysisJob& job : runtime.engine.lap_jobs)
    laps_.push_back({std::move(job), archive.data_folder});
  runtime.engine.lap_jobs.clear();
  if (lap_ || laps_.empty()) return {};
  QueuedLap next = std::move(laps_.front());
  laps_.pop_front();
  LapAnalysis lap;
  lap.session_key = next.job.session_key;
  lap.lap_number = next.job.lap_number;
  lap.data_folder = std::move(next.data_folder);
  auto thread = core::NamedThread::spawn("", [analyse = s_.analyse_lap, job = std::move(next.job),
                                              finished = lap.finished, result = lap.result,
                                              lap_copy = lap.lap_copy]() mutable {
    struct MarkFinished {
      std::atomic<bool>& flag;
      ~MarkFinished() { flag.store(true, std::memory_order_release); }
    } mark{*finished};
    auto analysed =
        analyse ? analyse(std::move(job)) : engine::coordinator_analyse_lap(std::move(job));
    if (analysed)
      if (const json::value* record = analysed->if_contains("lap"); record && record->is_object())
        *lap_copy = *record;
    *result = std::move(analysed);
  });
  if (!thread) return fail("Telemetry worker panicked");
  lap.thread = std::move(*thread);
  lap_ = std::move(lap);
  return {};
}

WorkerOutcome Worker::file_lap(TelemetryRuntimeState& runtime, ArchiveState& archive, bool wait) {
  if (!lap_ || (!wait && !lap_finished())) return {};
  LapAnalysis lap = std::move(*lap_);
  lap_.reset();
  const bool joined = lap.thread.join().has_value();
  std::expected<json::object, std::string> analysed =
      std::unexpected(std::string("Lap analysis panicked"));
  if (joined && lap.result->has_value()) analysed = std::move(**lap.result);
  const std::string which =
      "lap " + std::to_string(lap.lap_number) + " of session " + lap.session_key;
  if (!analysed) {
    log("ERROR", "Telemetry processing failed: " + analysed.error());
  } else if (archive.data_folder != lap.data_folder) {
    log("WARNING", "The archive changed before " + which + " was filed; the lap is left out");
  } else {
    const std::uint64_t before = session_revision(archive, lap.session_key);
    engine::coordinator_file_analysed_lap(runtime.engine, archive.session_index, lap.session_key,
                                          lap.lap_number, std::move(*analysed));
    const auto& dirty = runtime.engine.dirty;
    const bool alone = dirty.size() == 1 && *dirty.begin() == lap.session_key;
    if (s_.lap_filed && !lap.lap_copy->is_null())
      s_.lap_filed(archive, lap.session_key, lap.lap_number, std::move(*lap.lap_copy));
    if (s_.fold) s_.fold(runtime, archive, state_.live_events);
    if (job_)
      job_->note_filed(lap.session_key, lap.lap_number, before,
                       session_revision(archive, lap.session_key), alone);
    lap_to_save_ = true;
    if (auto handed = hand_off_due(archive); !handed) return handed;
  }
  return take_laps(runtime, archive);
}

WorkerOutcome Worker::start_encoder(ArchiveState& archive) {
  if (!s_.archive_document || !s_.encode) return {};
  auto document = s_.archive_document(archive);
  if (!document) return fail(document.error());
  EncoderJob job;
  job.data_folder = archive.data_folder;
  job.pending_revisions = pending_session_revisions(archive);
  for (const auto& [id, revision] : job.pending_revisions)
    if (const json::value* row = archive.session_index.if_contains(id))
      job.carried[id] = laps_with_full_telemetry(*row);
  job.generation_id = archive.generation_id;
  job.revision = archive.archive_revision;
  job.started = Clock::now();
  auto thread = core::NamedThread::spawn(
      "", [services = s_, make_document = std::move(*document), cache = archive.write_baseline,
           archive_lock = state_.archive, folder = job.data_folder, generation = job.generation_id,
           cancelled = job.cancelled, finished = job.finished, result = job.result,
           released = std::exchange(released_, {})]() mutable {
        struct MarkFinished {
          std::atomic<bool>& flag;
          ~MarkFinished() { flag.store(true, std::memory_order_release); }
        } mark{*finished};
        EncoderOutcome out;
        encode_and_write(services, make_document, std::move(cache), *archive_lock, folder,
                         generation, *cancelled, out);
        *result = std::move(out);
      });
  if (!thread) return fail("Telemetry worker panicked");
  job.thread = std::move(*thread);
  job_ = std::move(job);
  lap_to_save_ = false; // the hand-off holds every lap filed so far
  return {};
}

WorkerOutcome Worker::apply_encoder_result() {
  using Write = EncoderOutcome::Write;
  EncoderJob job = std::move(*job_);
  job_.reset();
  auto joined = job.thread.join();
  EncoderOutcome result;
  if (!joined || !job.result->has_value())
    result.encoded = std::unexpected(std::string("Archive encoder panicked"));
  else
    result = std::move(**job.result);
  if (s_.timing) s_.timing("encode", result.encode_took);
  if (!result.encoded) {
    state_.storage_failed->store(true);
    log("ERROR", "Archive encoding failed, will retry: " + result.encoded.error());
    return {};
  }
  if (result.write == Write::archive_unavailable) return fail("Archive unavailable");
  if (result.write == Write::failed) {
    if (s_.timing) s_.timing("write", result.write_took);
    state_.storage_failed->store(true);
    log("ERROR", "Archive flush failed, will retry: " + result.write_error);
    return {};
  }
  HoldTiming hold{s_, std::nullopt};
  // Ahead of the clients, as the turn's own wait: a dozen of them in many short holds each would
  // otherwise keep the mutex from this turn for hundreds of milliseconds.
  auto archive = state_.archive->lock_ahead();
  if (archive.poisoned()) return fail("Archive unavailable");
  hold.since = Clock::now();
  // Another profile's archive, or the archive loaded or written by another path since: the
  // encoding describes a state that is gone (a later writer already wrote what it held).
  if (result.write == Write::other_folder || result.write == Write::skipped ||
      archive->data_folder != job.data_folder)
    return {};
  if (result.write == Write::other_generation || archive->generation_id != job.generation_id) {
    state_.storage_failed->store(false);
    // The other writer (an import, an edit) left the live session's unsaved laps to the worker:
    // they go again at once, not a periodic step later.
    lap_to_save_ = true;
    return hand_off_due(*archive);
  }
  if (s_.timing) s_.timing("write", result.write_took);
  if (result.encoded->record) result.encoded->record(*archive);
  archive->live_session_dirty = archive->archive_revision != job.revision;
  // A written lap lets go of its full telemetry once the archive holds it, also while the session
  // goes on: later saves then carry only the laps filed since, and every reader takes a lap
  // without telemetry in memory from its stored block. Only a session traceable from the hand-off
  // (every change since was one of the worker's filings) lets go, and of it only the laps the save
  // carried that were not filed again since; a session changed otherwise keeps all of its
  // telemetry until a later save writes it.
  for (const auto& [id, revision] : job.pending_revisions) {
    json::value* row = archive->session_index.if_contains(id);
    if (session_revision(*archive, id) != revision || !row) continue;
    const auto refiled = job.refiled.find(id);
    const bool unchanged = refiled == job.refiled.end();
    std::set<std::int64_t> written = std::move(job.carried[id]);
    if (!unchanged)
      for (const std::int64_t number : refiled->second)
        written.erase(number);
    const bool dropped = drop_lap_full_telemetry(*row, written, &released_);
    if (unchanged) archive->pending_sessions.erase(id);
    if (!unchanged && !dropped) continue;
    if (s_.laps_released) s_.laps_released(*archive, id);
    next_count_for_key(*archive, id);
  }
  ++archive->archive_revision;
  state_.storage_failed->store(false);
  // A lap filed while this save was under way goes now, in this hold of the archive mutex.
  return hand_off_due(*archive);
}

WorkerOutcome Worker::hand_off_due(ArchiveState& archive) {
  if (stopping_ || job_ || !lap_to_save_) return {};
  if (!archive.live_session_dirty) {
    lap_to_save_ = false;
    return {};
  }
  return start_encoder(archive);
}

WorkerOutcome Worker::stop_sequence() {
  if (receiver_)
    if (auto closed = receiver_request("receiver_close"); !closed) return fail(closed.error());
  if (job_) {
    // The result describes an older state; the live session is written directly below.
    job_->cancelled->store(true);
    (void)job_->thread.join();
    job_.reset();
  }
  auto locks = lock_turn(true);
  if (!locks) return fail(locks.error());
  auto& runtime = locks->runtime;
  auto& archive = *locks->archive;
  // Every lap ended so far is filed before the last write.
  if (auto taken = take_laps(*runtime, *archive); !taken) return taken;
  while (lap_)
    if (auto filed = file_lap(*runtime, *archive, true); !filed) return filed;
  engine::pit_finish_current_stop(runtime->engine, archive->session_index, true);
  if (s_.fold) s_.fold(*runtime, *archive, state_.live_events);
  if (archive->live_session_dirty) {
    if (!s_.persist) return fail("Archive writes are not part of this build");
    return s_.persist(*archive);
  }
  return {};
}

} // namespace

void next_count_for_key(ArchiveState& archive, std::string_view session_id) {
  auto [it, inserted] = archive.session_revisions.try_emplace(std::string(session_id), 0);
  ++it->second;
}

namespace {

// Lets go of the full telemetry of the row's laps that `chosen` picks; true when one went.
template <class Chosen>
bool drop_full_telemetry_of(json::value& row, std::vector<json::value>* taken,
                            const Chosen& chosen) {
  json::value* laps = json::get(row, "laps");
  if (!laps || !laps->is_array()) return false;
  bool dropped = false;
  for (json::value& lap : laps->get_array()) {
    json::object* o = lap.if_object();
    if (!o || !chosen(lap)) continue;
    json::value* full = o->if_contains("full_telemetry");
    if (!full) continue;
    if (taken) taken->push_back(std::move(*full));
    json::erase_keep_order(*o, "full_telemetry");
    dropped = true;
  }
  return dropped;
}

} // namespace

void drop_lap_full_telemetry(json::value& row, std::vector<json::value>* taken) {
  drop_full_telemetry_of(row, taken, [](const json::value&) { return true; });
}

bool drop_lap_full_telemetry(json::value& row, const std::set<std::int64_t>& lap_numbers,
                             std::vector<json::value>* taken) {
  if (lap_numbers.empty()) return false;
  return drop_full_telemetry_of(row, taken, [&](const json::value& lap) {
    const auto number = json::get_int(lap, "lap_number");
    return number && lap_numbers.contains(*number);
  });
}

std::set<std::int64_t> laps_with_full_telemetry(const json::value& row) {
  std::set<std::int64_t> out;
  const json::array* laps = json::get_array(row, "laps");
  if (!laps) return out;
  for (const json::value& lap : *laps)
    if (const json::object* o = lap.if_object(); o && o->contains("full_telemetry"))
      if (const auto number = json::get_int(lap, "lap_number")) out.insert(*number);
  return out;
}

std::uint64_t session_revision(const ArchiveState& archive, std::string_view session_id) {
  const auto it = archive.session_revisions.find(std::string(session_id));
  return it == archive.session_revisions.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> pending_session_revisions(const ArchiveState& archive) {
  std::map<std::string, std::uint64_t> out;
  for (const std::string& id : archive.pending_sessions)
    out.emplace(id, session_revision(archive, id));
  return out;
}

json::object worker_health_event(bool connected, const json::value& message) {
  json::object payload;
  payload["connected"] = connected;
  payload["message"] = message;
  json::object event;
  event["type"] = "telemetry.health";
  event["ts"] = now_unix_ms();
  event["payload"] = std::move(payload);
  return event;
}

bool worker_stream_connected(const engine::EngineState& engine, double now) {
  const double t = live::json_number(json::get(engine.runtime, "last_sample_monotonic"));
  return t > 0.0 && now - t < kConnectedWindowS;
}

std::optional<std::uint64_t> worker_packet_size(const json::value& event) {
  const json::value* payload = json::get(event, "payload");
  if (!payload || !payload->is_string()) return 0;
  auto bytes = core::base64_decode(std::string_view(payload->get_string()));
  if (!bytes) return std::nullopt;
  return bytes->size();
}

WorkerOutcome telemetry_worker_main(const ServiceState& state, const WorkerServices& services) {
  // The track tables are read with the first lap's close; read now, they cost that lap nothing.
  timing::tracks_preload();
  Worker worker(state, services);
  return worker.run();
}

WorkerOutcome telemetry_worker_thread(const ServiceState& state, ShutdownSender shutdown,
                                      const WorkerServices& services) {
  WorkerOutcome result;
  try {
    result = telemetry_worker_main(state, services);
  } catch (...) {
    result = std::unexpected(std::string("Telemetry worker panicked"));
  }
  if (!result) shutdown.send(true);
  return result;
}

} // namespace quill::service
