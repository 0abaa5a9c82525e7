// The embedded service: the core runs as a local service on a thread of its own
// ("quillstep-service"), behind the access-checked HTTP listener on 127.0.0.1. The holder of an
// `EmbeddedService` (the desktop shell, the native host) starts it, reads its flags and stops it;
// the stop saves the live recording session, and while that save fails the handle keeps the
// profile lock so no second service can start on the data directory.
#pragma once

#include "core/json.hpp"
#include "core/named_thread.hpp"
#include "service/modules.hpp"
#include "service/shutdown.hpp"
#include "service/state.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quill::service {

struct EmbeddedServiceConfig {
  std::filesystem::path data_dir;
  // The receiver configuration; none runs the service without the UDP receiver.
  std::optional<json::value> receiver_config;
  ServiceLog log_sink;
  ServiceModules modules = service_modules();
};

// The one success message of the ready channel.
struct ServiceReady {
  std::string token;
  std::uint16_t port = 0;
  std::shared_ptr<ArchiveStateLock> archive;
  std::shared_ptr<ProfileLockFile> profile_lock;
  std::optional<std::uint16_t> udp_port; // the receiver's UDP port, when a receiver runs
};

// A channel with room for one message: a `ServiceReady` or a failure text. Only the first send
// is taken; a send fails once the starter has stopped listening.
class ReadyChannel {
public:
  using Message = std::variant<ServiceReady, std::string>;
  bool send(Message message);
  // Waits at most `limit`; none when the time passed or when the sender closed first
  // (`sender_closed` tells which).
  std::optional<Message> receive_for(std::chrono::milliseconds limit, bool& sender_closed);
  void close_receiver();
  void close_sender();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Message> slot_;
  bool taken_ = false;
  bool receiver_open_ = true;
  bool sender_open_ = true;
};

// The thread's result with a flag set when its body has ended.
struct ServiceThreadResult {
  std::atomic<bool> finished{false};
  std::expected<void, std::string> outcome;
};

class EmbeddedService {
public:
  EmbeddedService() = default;
  EmbeddedService(EmbeddedService&&) noexcept = default;
  EmbeddedService& operator=(EmbeddedService&&) noexcept = default;
  // Stops the service and drops the outcome.
  ~EmbeddedService();

  std::string token;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> udp_port;
  std::optional<ShutdownSender> shutdown;
  std::shared_ptr<std::atomic<bool>> storage_failed;
  std::optional<core::NamedThread> thread;
  std::shared_ptr<ServiceThreadResult> thread_result;
  std::shared_ptr<ArchiveStateLock> archive_state;
  std::shared_ptr<ProfileLockFile> profile_lock;
  // The archive services the stop uses to save or stage pending data.
  std::function<Outcome(ArchiveState&)> persist_live_session;
  std::function<Outcome(ArchiveState&)> stage_update_recovery;
  std::function<bool(const std::filesystem::path&)> storage_reserve_release;
  ServiceLog log;
  // The last stop could not write the live session but staged it as update recovery.
  bool recovery_staged = false;
};

// What the last save of the live session before the service ends may call on.
struct FinalSaveServices {
  std::function<Outcome(ArchiveState&)> persist;
  std::function<Outcome(ArchiveState&)> stage_recovery;
  std::function<bool(const std::filesystem::path&)> release_reserve;
  ServiceLog log;
};

// Saves the live session when it has unsaved changes. A save that fails gives up the storage
// reserve of the data directory and, when there was one, is tried once more; a save that still
// fails stages the pending data as update recovery, which the next start writes into the
// archive, and clears the unsaved mark. The outcome is the save's: a failure stays a failure
// (its text the save's), also when the data was staged. `first_failure` receives the first
// try's error text when that try failed.
Outcome service_final_save(ArchiveState& state, const FinalSaveServices& services,
                           std::string* first_failure = nullptr);

// Starts the service and waits for it to be ready (at most the modules' start limit, 45 s).
std::expected<EmbeddedService, std::string> service_start(EmbeddedServiceConfig config);
bool service_is_running(const EmbeddedService& service);
bool service_storage_failed(const EmbeddedService& service);
// True while live data could not be saved: the archive state is poisoned or still marked.
bool service_data_retained(const EmbeddedService& service);
// Sets the shutdown signal, joins the thread, saves pending live data and releases the lock.
Outcome service_stop(EmbeddedService& service);
// The stop before an application update: "saved", "recovery_saved" or "data_loss_accepted";
// the error "update_save_failed".
std::expected<std::string, std::string> service_stop_for_update(EmbeddedService& service,
                                                                bool allow_data_loss);

// What the serve main keeps of the telemetry part; handed to the shutdown save. Dropping it runs
// `telemetry_runtime_shutdown`.
struct TelemetryRuntimeHandles {
  TelemetryRuntimeHandles() = default;
  TelemetryRuntimeHandles(TelemetryRuntimeHandles&&) noexcept = default;
  TelemetryRuntimeHandles& operator=(TelemetryRuntimeHandles&&) noexcept = default;
  ~TelemetryRuntimeHandles();

  std::optional<std::uint64_t> receiver_handle;
  std::optional<ShutdownSender> shutdown;
  std::shared_ptr<VoiceState> voice;
  std::function<void(VoiceState&)> voice_worker_stop;
  std::optional<core::NamedThread> worker;
  std::shared_ptr<Outcome> worker_result;
};

// Sets the shutdown signal, joins the worker ("Telemetry worker panicked" when it threw, else its
// own result), closes the receiver, cancels the voice state and stops the speech worker.
Outcome telemetry_runtime_shutdown(TelemetryRuntimeHandles& handles);

// The body of the service thread: prepares the state and runs the serve main; a failure is logged
// at ERROR and sent on the ready channel.
Outcome service_thread_main(EmbeddedServiceConfig config, ShutdownSender shutdown_tx,
                            ShutdownReceiver shutdown_rx,
                            std::shared_ptr<std::atomic<bool>> storage_failed,
                            std::shared_ptr<ReadyChannel> ready);

// The preparation on the service thread (profile lock, voice state, archive, local profiles,
// token) followed by the runtime and the serve main.
Outcome service_prepare_state(EmbeddedServiceConfig& config, ShutdownSender shutdown_tx,
                              ShutdownReceiver shutdown_rx,
                              std::shared_ptr<std::atomic<bool>> storage_failed,
                              std::shared_ptr<ReadyChannel> ready);

} // namespace quill::service
