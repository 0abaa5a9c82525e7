/*
 * Runs the service on a thread of its own inside the host process and brings it down again.
 * service_start spawns the thread and waits on a one-message channel, while the thread takes the
 * profile lock, opens the archives and runs the serve main until shutdown. The archive state is
 * shared with the caller, so service_stop can save what is still unsaved once the thread is
 * joined. When that save fails, the EmbeddedService keeps archive state and lock, and the stop can
 * be tried again or service_stop_for_update can stage the data for the next start.
 */
#include "service/embedded.hpp"

#include "core/dispatch.hpp"
#include "platform/data_dir.hpp"
#include "platform/random.hpp"
#include "service/runtime.hpp"
#include "service/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

namespace quill::service {

namespace asio = boost::asio;

// The object is held through shared_ptr, so the lock lasts until the last holder lets go, be it
// the serve inputs or the EmbeddedService.
ProfileLockFile::~ProfileLockFile() {
  if (fd_ >= 0) ::close(fd_); // closing the file ends the lock
}

// ---- ready channel ----

bool ReadyChannel::send(Message message) {
  std::lock_guard lock(mutex_);
  // One message in the channel's whole life: slot_ stands for one not yet fetched, taken_ for one
  // already fetched. A failure after the ready message is therefore turned away here and reaches
  // the caller through the thread's outcome.
  if (!receiver_open_ || slot_ || taken_) return false;
  slot_ = std::move(message);
  cv_.notify_all();
  return true;
}

// An empty result has two meanings: with sender_closed true no message can come any more, with
// false the time ran out. A message sent just before the sender closed is still delivered.
std::optional<ReadyChannel::Message> ReadyChannel::receive_for(std::chrono::milliseconds limit,
                                                               bool& sender_closed) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return slot_.has_value() || !sender_open_; });
  sender_closed = !slot_ && !sender_open_;
  if (!slot_) return std::nullopt;
  taken_ = true;
  auto m = std::move(slot_);
  // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
  slot_.reset();
  return m;
}

void ReadyChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
}

void ReadyChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  // Wakes a waiting receive_for at once, so a thread that ended without a message does not cost
  // the starter the full limit.
  cv_.notify_all();
}

// ---- telemetry runtime ----

TelemetryRuntimeHandles::~TelemetryRuntimeHandles() { (void)telemetry_runtime_shutdown(*this); }

// Signals the worker and joins it before its receiver is closed. Worker and receiver handle are
// cleared as they are used, so the destructor's call after an explicit one skips them. Only the
// worker's failure is reported; the result of closing the receiver is dropped.
Outcome telemetry_runtime_shutdown(TelemetryRuntimeHandles& handles) {
  if (handles.shutdown) handles.shutdown->send(true);
  Outcome outcome;
  if (handles.worker && handles.worker->joinable()) {
    core::NamedThread worker = std::move(*handles.worker);
    handles.worker.reset();
    if (auto joined = worker.join(); !joined)
      outcome = std::unexpected(std::string("Telemetry worker panicked"));
    else if (handles.worker_result && !*handles.worker_result)
      outcome = *handles.worker_result;
  }
  if (handles.receiver_handle) {
    json::object request;
    request["op"] = "receiver_close";
    request["handle"] = *handles.receiver_handle;
    handles.receiver_handle.reset();
    if (auto receiver_op = core::op_handlers().receiver_op) (void)receiver_op(request);
  }
  if (handles.voice) {
    handles.voice->shutdown.store(true);
    if (handles.voice_worker_stop) handles.voice_worker_stop(*handles.voice);
  }
  return outcome;
}

// ---- preparation and the thread ----

Outcome service_prepare_state(EmbeddedServiceConfig& config, ShutdownSender shutdown_tx,
                              ShutdownReceiver shutdown_rx,
                              std::shared_ptr<std::atomic<bool>> storage_failed,
                              std::shared_ptr<ReadyChannel> ready) {
  // Runs on the service thread and returns only once serving has ended. A failure on the way
  // returns early, and the profile lock goes with the locals that hold it.
  const std::filesystem::path& data_dir = config.data_dir;
  ServiceModules& m = config.modules;
  // 1-3. The data directory and the exclusive, non-waiting profile lock.
  if (auto made = platform::create_private_dirs(data_dir); !made) return made;
  const auto lock_path = data_dir / "local-profiles.lock";
  // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold the
  // lock on after this service ends.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  // Takes ownership before the lock is tried, so the refusal below also closes the descriptor.
  auto profile_lock = std::make_shared<ProfileLockFile>(fd);
  // flock locks the open file description, so a second service in this same process is refused
  // as well as one in another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(std::string("local_profile_in_use"));
  // Room for the final save when the disk fills up while the service runs; without it the
  // service runs as before.
  if (m.storage_reserve_keep)
    if (auto kept = m.storage_reserve_keep(data_dir); !kept && config.log_sink)
      config.log_sink("WARNING", "No storage reserve kept: " + kept.error());

  // 4. The voice state for the voices folder; nothing is created.
  auto voice = std::make_shared<VoiceState>();
  voice->voices_dir = data_dir / "voices";
  voice->log = config.log_sink;
  if (m.voice_manifest_validate)
    if (auto valid = m.voice_manifest_validate(*voice); !valid) return valid;

  // 5-7. The data directory's archive, the local profiles, and the active profile's archive.
  if (!m.load_archive_index)
    return std::unexpected(std::string("Archive loading is not part of this build"));
  auto archive = m.load_archive_index(data_dir);
  if (!archive) return std::unexpected(archive.error());
  if (!m.local_profiles_open)
    return std::unexpected(std::string("Local profiles are not part of this build"));
  auto profiles = m.local_profiles_open(data_dir);
  if (!profiles) return std::unexpected(profiles.error());
  // The data directory's archive is loaded in any case; when the active profile lives in another
  // folder, that folder's archive replaces it. A failure in either one ends the start.
  if (profiles->active_folder != data_dir) {
    auto own = m.load_archive_index(profiles->active_folder);
    if (!own) return std::unexpected(own.error());
    archive = std::move(own);
  }

  // 8. The profile gate, recorded with the active profile in the archive state.
  auto gate = std::make_shared<ProfileGate>();
  auto store = std::make_shared<core::PoisonLock<json::value>>(std::move(profiles->store));
  archive->active_profile_id = profiles->active_id;
  archive->profile_gate = gate;
  archive->profile_store = store;
  // Stays the data directory even when the archive is another folder's: the storage reserve was
  // laid there, and service_final_save looks for it through this field.
  archive->profile_store_dir = data_dir;

  // 9. A fresh token at every start.
  auto token = platform::random_token();
  if (!token) return std::unexpected(std::string("unexpected situation"));

  // 10-11. The runtime: two worker threads and a blocking pool; the serve main runs to its end.
  ServeInputs in{
      .data_dir = data_dir,
      .token = std::move(*token),
      .archive = std::make_shared<ArchiveStateLock>(std::move(*archive)),
      .profile_gate = gate,
      .receiver_config = config.receiver_config,
      .log = config.log_sink,
      .shutdown_tx = std::move(shutdown_tx),
      .shutdown_rx = std::move(shutdown_rx),
      .voice = voice,
      .local_profiles = std::move(store),
      .storage_failed = std::move(storage_failed),
      .ready = std::move(ready),
      .profile_lock = std::move(profile_lock),
      .modules = m,
  };
  asio::io_context ioc(2);
  asio::thread_pool blocking(kBlockingThreads);
  // Without the guard, run() would return at once on the workers, as the serve main is spawned
  // only after them.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < 2; ++i)
      workers.emplace_back([&ioc] { ioc.run(); });
  } catch (const std::system_error& e) {
    // Destroying a joinable std::thread ends the process, so a worker that did start is released
    // and joined before the error is returned.
    work.reset();
    ioc.stop();
    for (auto& w : workers)
      w.join();
    return std::unexpected(e.code().message());
  }
  auto finished =
      asio::co_spawn(ioc, service_serve_main(std::move(in), ioc, blocking), asio::use_future);
  std::exception_ptr panic;
  Outcome result;
  try {
    result = finished.get();
  } catch (...) {
    // Kept until the workers are joined, for the same reason as above; rethrown at the end, where
    // service_thread_main turns it into a failure.
    panic = std::current_exception();
  }
  // Tasks still running are dropped with the runtime; blocking jobs are waited for first, since
  // they may still hand an answer back to the runtime.
  work.reset();
  ioc.stop();
  for (auto& w : workers)
    w.join();
  // ioc is stopped but not yet destroyed, so a job that still posts its answer finds a living
  // object, though the handler no longer runs.
  blocking.join();
  if (panic) std::rethrow_exception(panic);
  return result;
}

Outcome service_thread_main(EmbeddedServiceConfig config, ShutdownSender shutdown_tx,
                            ShutdownReceiver shutdown_rx,
                            std::shared_ptr<std::atomic<bool>> storage_failed,
                            std::shared_ptr<ReadyChannel> ready) {
  ServiceLog log = config.log_sink;
  Outcome result;
  try {
    // ready is copied, not moved, because the failure text and the closing below still need it.
    result = service_prepare_state(config, std::move(shutdown_tx), std::move(shutdown_rx),
                                   std::move(storage_failed), ready);
  } catch (...) {
    result = std::unexpected(std::string("Embedded service panicked; state discarded"));
  }
  if (!result) {
    if (log) log("ERROR", result.error());
    (void)ready->send(result.error());
  }
  // Comes after the send, and also after a good end, so a starter still waiting learns that
  // nothing more will come.
  ready->close_sender();
  return result;
}

// ---- start and stop ----

std::expected<EmbeddedService, std::string> service_start(EmbeddedServiceConfig config) {
  auto [shutdown_tx, shutdown_rx] = shutdown_channel();
  auto storage_failed = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<ReadyChannel>();
  auto result = std::make_shared<ServiceThreadResult>();
  // Read here, like the hooks below, because config is moved into the thread's lambda.
  const auto limit = config.modules.start_limit;
  EmbeddedService service;
  service.persist_live_session = config.modules.persist_live_session;
  service.stage_update_recovery = config.modules.stage_update_recovery;
  service.storage_reserve_release = config.modules.storage_reserve_release;
  service.log = config.log_sink;
  auto thread = core::NamedThread::spawn(
      "quillstep-service", [config = std::move(config), tx = shutdown_tx, rx = shutdown_rx,
                            storage_failed, ready, result]() mutable {
        // Its destructor runs after the outcome has been assigned, so whoever sees finished true
        // can read a complete outcome.
        struct Finish {
          ServiceThreadResult& r;
          ~Finish() { r.finished.store(true); }
        } finish{*result};
        result->outcome = service_thread_main(std::move(config), std::move(tx), std::move(rx),
                                              storage_failed, ready);
      });
  if (!thread) return std::unexpected(thread.error());

  bool sender_closed = false;
  auto message = ready->receive_for(limit, sender_closed);
  // From here on a late ready message is refused at the sender instead of lying unread in the
  // slot.
  ready->close_receiver();
  // Joining means the thread has ended before the caller sees the failure. After a timeout this
  // can take longer than start_limit, since the thread first has to notice the shutdown.
  auto fail = [&](std::string text) -> std::expected<EmbeddedService, std::string> {
    shutdown_tx.send(true);
    (void)thread->join();
    return std::unexpected(std::move(text));
  };
  if (!message) {
    return fail(sender_closed
                    ? "Service startup failed: channel is empty and sending half is closed"
                    : "Service startup failed: timed out waiting on channel");
  }
  if (auto* failure = std::get_if<std::string>(&*message)) return fail(*failure);
  auto& up = std::get<ServiceReady>(*message);
  service.token = std::move(up.token);
  service.port = up.port;
  service.udp_port = up.udp_port;
  service.archive_state = std::move(up.archive);
  service.profile_lock = std::move(up.profile_lock);
  service.shutdown = std::move(shutdown_tx);
  service.storage_failed = std::move(storage_failed);
  service.thread = std::move(*thread);
  service.thread_result = std::move(result);
  return service;
}

// A thread that ended by itself stays joinable until it is joined, so the finished mark is needed
// as well.
bool service_is_running(const EmbeddedService& service) {
  return service.thread && service.thread->joinable() && service.thread_result &&
         !service.thread_result->finished.load();
}

bool service_storage_failed(const EmbeddedService& service) {
  return service.storage_failed && service.storage_failed->load();
}

bool service_data_retained(const EmbeddedService& service) {
  if (!service.archive_state) return false;
  auto guard = service.archive_state->lock();
  // A poisoned lock counts as unsaved data whatever the mark says, since its holder failed midway.
  return guard.poisoned() || guard->live_session_dirty;
}

// Tries to write the archive, tries again in the room of the released reserve, and at last stages
// the data for the next start. Success means the archive was written; staging still returns the
// last write error, and the caller recognises it by the cleared live_session_dirty. first_failure
// gets the first error even when the second try succeeds. service_stop calls this with the archive
// lock held.
Outcome service_final_save(ArchiveState& state, const FinalSaveServices& s,
                           std::string* first_failure) {
  if (!state.live_session_dirty) return {};
  if (!s.persist) return std::unexpected(std::string("Archive writes are not part of this build"));
  Outcome saved = s.persist(state);
  if (saved) return saved;
  if (first_failure) *first_failure = saved.error();
  const std::filesystem::path& reserve_dir =
      state.profile_store_dir.empty() ? state.data_folder : state.profile_store_dir;
  // When no reserve was released there is no new room, so the second write is skipped and staging
  // comes next.
  if (s.release_reserve && s.release_reserve(reserve_dir)) {
    if (s.log)
      s.log("WARNING",
            "Final save failed; trying again in the room of the storage reserve: " + saved.error());
    saved = s.persist(state);
    if (saved) return saved;
  }
  if (s.stage_recovery) {
    if (auto staged = s.stage_recovery(state)) {
      state.live_session_dirty = false;
      if (s.log)
        s.log("WARNING",
              "Final save failed; the unsaved laps are kept for the next start: " + saved.error());
    } else if (s.log) {
      s.log("ERROR",
            "Final save failed and could not be kept for the next start: " + staged.error());
    }
  }
  return saved;
}

// Can be called again after a failed save: the thread is gone by then, but archive_state remains,
// so the second call goes straight to the save. The thread must be joined first, as it may still
// change the archive or write it itself.
Outcome service_stop(EmbeddedService& service) {
  if (service.shutdown) service.shutdown->send(true);
  Outcome outcome;
  if (service.thread && service.thread->joinable()) {
    core::NamedThread thread = std::move(*service.thread);
    service.thread.reset();
    if (auto joined = thread.join(); !joined)
      outcome = std::unexpected(std::string("Embedded service panicked"));
    else if (service.thread_result && !service.thread_result->outcome)
      outcome = service.thread_result->outcome;
  }
  if (service.archive_state) {
    auto guard = service.archive_state->lock();
    // Returns before the resets below, so archive state and profile lock stay held.
    if (guard.poisoned())
      return std::unexpected(std::string("Archive unavailable; pending data retained"));
    if (guard->live_session_dirty) {
      // Here, with the service's threads and their archive connections gone, the save may give
      // up the storage reserve (see service_final_save).
      std::string failed_first;
      // If the thread ended with "disk full" and the first try here fails with "disk full" before
      // the second succeeds, the two texts match and the stop counts as good. With another text,
      // or when the first try succeeds, the thread's failure stays the result.
      Outcome saved = service_final_save(*guard,
                                         {.persist = service.persist_live_session,
                                          .stage_recovery = service.stage_update_recovery,
                                          .release_reserve = service.storage_reserve_release,
                                          .log = service.log},
                                         &failed_first);
      if (!saved) {
        // Staged for the next start, which clears the unsaved mark: nothing is lost, but the
        // archive was not written, so the stop still fails.
        service.recovery_staged = !guard->live_session_dirty;
        if (service.storage_failed) service.storage_failed->store(true);
        return saved;
      }
      // The thread's failure was its own try of this same save, which is now written.
      if (!outcome && !failed_first.empty() && outcome.error() == failed_first) outcome = {};
    }
  }
  // Reached only with nothing unsaved. The guard's scope has ended, so the lock is free before the
  // state that contains it may be destroyed.
  if (service.storage_failed) service.storage_failed->store(false);
  service.archive_state.reset();
  service.profile_lock.reset();
  return outcome;
}

std::expected<std::string, std::string> service_stop_for_update(EmbeddedService& service,
                                                                bool allow_data_loss) {
  if (service_stop(service)) return std::string("saved");
  // The stop itself may have staged what it could not write.
  bool staged = service.recovery_staged;
  if (!staged) {
    // service_stop lets go of the archive state only when nothing is unsaved, so the failure was
    // the thread's own and the data is written.
    if (!service.archive_state) return std::string("saved");
    auto guard = service.archive_state->lock();
    if (!guard.poisoned() && service.stage_update_recovery)
      staged = service.stage_update_recovery(*guard).has_value();
  }
  if (staged) {
    // service_stop returned early and still holds both; with the data staged they are released
    // here, so the next start can take the profile lock.
    service.archive_state.reset();
    service.profile_lock.reset();
    if (service.storage_failed) service.storage_failed->store(false);
    return std::string("recovery_saved");
  }
  // Reached only when neither saving nor staging worked. Archive state and lock stay held, so the
  // destructor goes through service_stop once more.
  if (allow_data_loss && !service_is_running(service)) return std::string("data_loss_accepted");
  return std::unexpected(std::string("update_save_failed"));
}

EmbeddedService::~EmbeddedService() {
  // A service whose stop failed still has its archive state, which gives the save one more try
  // here; its result is lost.
  if ((thread && thread->joinable()) || archive_state) (void)service_stop(*this);
}

} // namespace quill::service
