// The serve main and the service's tasks: the research tick (the research worker every period on
// a fixed grid, the first run at once, missed ticks skipped), the voice stop (ends the speech
// worker as soon as shutdown is asked), the shutdown save at the very end, and the select step of
// the OBS overlay feed.
#pragma once

#include "service/embedded.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace quill::service {

// What the serve main receives from the preparation.
struct ServeInputs {
  std::filesystem::path data_dir;
  std::string token;
  std::shared_ptr<ArchiveStateLock> archive;
  std::shared_ptr<ProfileGate> profile_gate;
  std::optional<json::value> receiver_config;
  ServiceLog log;
  std::optional<ShutdownSender> shutdown_tx;
  std::optional<ShutdownReceiver> shutdown_rx;
  std::shared_ptr<VoiceState> voice;
  std::shared_ptr<core::PoisonLock<json::value>> local_profiles;
  std::shared_ptr<std::atomic<bool>> storage_failed;
  std::shared_ptr<ReadyChannel> ready;
  std::shared_ptr<ProfileLockFile> profile_lock;
  ServiceModules modules;
};

// The service's main task: listener, receiver, live stream, OBS parts, state, tasks, worker,
// ready report, serving until the shutdown signal with a grace period for open requests, then the
// shutdown sequence ending in the shutdown save.
boost::asio::awaitable<Outcome> service_serve_main(ServeInputs in, boost::asio::io_context& ioc,
                                                   boost::asio::thread_pool& blocking);

// Runs `research` (when present) on the blocking pool at once and then every `period`, until the
// shutdown; a run under way is waited for, its outcome ignored.
boost::asio::awaitable<void> research_tick_task(ShutdownReceiver shutdown, ServiceState state,
                                                std::function<void(const ServiceState&)> research,
                                                std::chrono::milliseconds period,
                                                boost::asio::thread_pool& blocking);

// Waits for the shutdown, then on the blocking pool sets the voice shutdown flag and stops the
// speech worker.
boost::asio::awaitable<void> voice_stop_task(ShutdownReceiver shutdown,
                                             std::shared_ptr<VoiceState> voice,
                                             std::function<void(VoiceState&)> voice_worker_stop,
                                             boost::asio::thread_pool& blocking);

// Stops the telemetry part, then saves the live session when it has unsaved changes. Blocking.
Outcome service_shutdown_save(TelemetryRuntimeHandles& handles, ArchiveStateLock& archive,
                              const std::function<Outcome(ArchiveState&)>& persist_live_session);

// One step of the overlay feed's wait for the shutdown signal or the next live event, checking
// the two in a random order so neither starves the other.
struct SelectShutdown {
  bool channel_open = true; // false: no sender left
};
struct SelectPending {};
using ObsSelect = std::variant<SelectShutdown, EngineEvent, LiveLagged, LiveClosed, SelectPending>;
ObsSelect obs_task_select_step(ShutdownReceiver& shutdown, LiveEventReceiver& events);

} // namespace quill::service
