#include "service/tasks.hpp"

#include "core/dispatch.hpp"
#include "service/heap.hpp"
#include "service/http_server.hpp"
#include "service/runtime.hpp"
#include "service/ws_live.hpp"
#include "sessions/session_rows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <ctime>
#include <random>

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong allocation function
// inside Asio's awaitable frames and warns; the frame allocates and frees through the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quill::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Spawns `task` and gives a receiver that reads "shutting down" once the task has ended (its
// completion handler, which holds the only sender, is gone), whatever way it ended.
ShutdownReceiver spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto [tx, rx] = shutdown_channel();
  asio::co_spawn(ex, std::move(task), [tx = std::move(tx)](std::exception_ptr) {});
  return rx;
}

TelemetryRuntimeState initial_runtime_state(const json::value& reply) {
  TelemetryRuntimeState t;
  if (auto h = json::get(reply, "handle");
      h && (h->is_uint64() || (h->is_int64() && h->get_int64() >= 0)))
    t.receiver_handle =
        h->is_uint64() ? h->get_uint64() : static_cast<std::uint64_t>(h->get_int64());
  t.receiver_running = t.receiver_handle.has_value();
  t.engine = engine::engine_default_state();
  if (auto sid = json::get_string(reply, "session_id")) t.receiver_session_id = std::string(*sid);
  json::object& d = t.receiver_diagnostics;
  d["received_packets"] = 0;
  d["queued_packets"] = 0;
  d["queue_dropped_packets"] = 0;
  d["processing_errors"] = 0;
  d["max_processing_delay_s"] = 0.0;
  d["max_processing_time_s"] = 0.0;
  d["playstation_ip"] = "";
  d["port"] = json::copy_member(reply, "port");
  t.start_instant = Clock::now();
  return t;
}

} // namespace

asio::awaitable<void> research_tick_task(ShutdownReceiver shutdown, ServiceState state,
                                         std::function<void(const ServiceState&)> research,
                                         std::chrono::milliseconds period,
                                         asio::thread_pool& blocking) {
  auto ex = co_await asio::this_coro::executor;
  if (!research) {
    co_await service_wait_shutdown(shutdown);
    co_return;
  }
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  const auto start = Clock::now();
  auto deadline = start; // the first tick is due at once
  // One timer for the task's whole life: each would leave a registration with the signal.
  WakeTimer timer(ex);
  timer.wake_on(shutdown);
  for (;;) {
    co_await timer.sleep_until(deadline);
    if (shutdown.is_shutting_down()) co_return;
    const bool overdue = Clock::now() > deadline + std::chrono::milliseconds(1);
    auto run = [&research, state] {
      research(state);
      return true;
    };
    try {
      co_await run_blocking<bool>(blocking, std::move(run));
    } catch (...) {
      // A failed or panicking run is ignored; the next tick runs again.
    }
    if (!overdue) {
      deadline += period;
    } else {
      // The overdue tick has fired; the next one falls on the following point of the grid.
      const auto since = Clock::now() - start;
      deadline = start + (since / period + 1) * period;
    }
  }
}

asio::awaitable<void> voice_stop_task(ShutdownReceiver shutdown, std::shared_ptr<VoiceState> voice,
                                      std::function<void(VoiceState&)> voice_worker_stop,
                                      asio::thread_pool& blocking) {
  co_await service_wait_shutdown(shutdown);
  try {
    auto stop = [&] {
      if (voice) {
        voice->shutdown.store(true);
        if (voice_worker_stop) voice_worker_stop(*voice);
      }
      return true;
    };
    co_await run_blocking<bool>(blocking, std::move(stop));
  } catch (...) {
  }
}

Outcome service_shutdown_save(TelemetryRuntimeHandles& handles, ArchiveStateLock& archive,
                              const std::function<Outcome(ArchiveState&)>& persist_live_session) {
  if (auto stopped = telemetry_runtime_shutdown(handles); !stopped) return stopped;
  auto guard = archive.lock();
  if (guard.poisoned()) return std::unexpected(std::string("Archive state unavailable"));
  if (!guard->live_session_dirty) return {};
  if (!persist_live_session)
    return std::unexpected(std::string("Archive writes are not part of this build"));
  return persist_live_session(*guard);
}

ObsSelect obs_task_select_step(ShutdownReceiver& shutdown, LiveEventReceiver& events) {
  thread_local std::minstd_rand pick(std::random_device{}());
  const bool shutdown_first = (pick() & 1) != 0;
  for (int branch = 0; branch < 2; ++branch) {
    if ((branch == 0) == shutdown_first) {
      if (auto changed = shutdown.try_changed()) return SelectShutdown{*changed};
    } else {
      LiveRecv r = events.try_recv();
      if (auto* e = std::get_if<EngineEvent>(&r)) return std::move(*e);
      if (auto* l = std::get_if<LiveLagged>(&r)) return *l;
      if (std::holds_alternative<LiveClosed>(r)) return LiveClosed{};
    }
  }
  return SelectPending{};
}

asio::awaitable<Outcome> service_serve_main(ServeInputs in, asio::io_context& ioc,
                                            asio::thread_pool& blocking) {
  auto ex = co_await asio::this_coro::executor;
  ShutdownSender& shutdown_tx = *in.shutdown_tx;
  ShutdownReceiver& shutdown_rx = *in.shutdown_rx;

  // 1-2. Loopback only; the operating system picks the port.
  tcp::acceptor acceptor(asio::make_strand(ioc));
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  const std::uint16_t port = local.port();

  // 3. The UDP receiver, with the relay settings file of the data directory.
  json::value reply;
  if (in.receiver_config) {
    json::value config = *in.receiver_config;
    if (config.is_object())
      config.as_object()["relay_path"] = (in.data_dir / "telemetry-relay.json").string();
    json::object request;
    request["op"] = "receiver_start";
    request["config"] = std::move(config);
    // The receiver names its session by its start second; a clock set back can repeat a second
    // the archive already holds, and that session must never take this run's driving.
    {
      auto archive = in.archive->lock();
      if (archive.poisoned()) co_return std::unexpected(std::string("Archive unavailable"));
      request["session_id"] = sessions::stream_session_id(
          std::time(nullptr),
          [&](std::string_view id) { return archive->session_index.contains(id); });
    }
    auto receiver_op = core::op_handlers().receiver_op;
    if (!receiver_op) co_return std::unexpected(std::string("Unknown operation"));
    auto started = receiver_op(request);
    if (!started) co_return std::unexpected(started.error());
    reply = std::move(*started);
  }

  // 4-6. The live event stream and the OBS parts. The overlay's connections and the listener's
  // share one budget of descriptors.
  auto budget = ConnectionBudget::from_descriptor_limit();
  LiveEventSender live_events(kLiveEventCapacity);
  std::shared_ptr<void> overlay;
  if (in.modules.obs_overlay_start) {
    auto started =
        in.modules.obs_overlay_start(ex, in.data_dir, live_events.subscribe(), shutdown_rx, budget);
    if (started)
      overlay = std::move(*started);
    else
      in.log("WARNING", "OBS widgets unavailable; telemetry continues");
  }
  std::shared_ptr<void> obs_control =
      in.modules.obs_control_load ? in.modules.obs_control_load(in.data_dir, in.log) : nullptr;

  // 7. The shared state.
  ServiceState state{
      .data_dir = in.data_dir,
      .token = std::make_shared<const std::string>(in.token),
      .profile_gate = in.profile_gate,
      .archive = in.archive,
      .live_events = live_events,
      .shutdown = shutdown_rx,
      .log = in.log,
      .telemetry = std::make_shared<TelemetryRuntimeLock>(initial_runtime_state(reply)),
      .api_lock_a = std::make_shared<core::PoisonLock<>>(),
      .api_lock_b = std::make_shared<core::PoisonLock<json::value>>(),
      .relay_settings = std::make_shared<core::PoisonLock<json::value>>(),
      .community_client = std::make_shared<core::PoisonLock<std::shared_ptr<void>>>(),
      .voice = in.voice,
      .storage_failed = in.storage_failed,
      .snapshots = std::make_shared<PendingValueSlot>(),
      .overlay = std::move(overlay),
      .obs_control = std::move(obs_control),
      .local_profiles = in.local_profiles,
  };
  TelemetryRuntimeHandles handles;
  handles.receiver_handle = state.telemetry->lock()->receiver_handle;
  handles.shutdown = shutdown_tx;
  handles.voice = in.voice;
  handles.voice_worker_stop = in.modules.voice_worker_stop;

  // 9. The research tick.
  ShutdownReceiver research_done =
      spawn_joinable(ex, research_tick_task(shutdown_rx, state, in.modules.research_worker,
                                            in.modules.research_period, blocking));

  // The allocator's idle memory is handed back once in a while (the same periodic blocking run
  // as the research tick's), so a burst of large answers does not stay resident.
  ShutdownReceiver heap_done = spawn_joinable(
      ex, research_tick_task(
              shutdown_rx, state,
              [&blocking](const ServiceState&) { heap_check(blocking, kBlockingThreads); },
              std::chrono::milliseconds(kHeapCheckPeriodMs), blocking));

  // 10. The router: access check outermost, then the cross-origin layer, then the routes.
  HttpServer server(ioc, std::move(acceptor), state, in.modules.fallback, in.modules.live_ws,
                    blocking, budget);

  // 11. The telemetry worker thread (no name). It sets the signal itself when it fails.
  handles.worker_result = std::make_shared<Outcome>();
  {
    auto body = in.modules.telemetry_worker;
    auto worker = core::NamedThread::spawn(
        "", [body, state, tx = shutdown_tx, result = handles.worker_result]() mutable {
          struct SignalOnThrow {
            ShutdownSender& tx;
            ~SignalOnThrow() {
              if (std::uncaught_exceptions() > 0) tx.send(true);
            }
          } guard{tx};
          *result = body ? body(state, tx) : Outcome{};
          if (!*result) tx.send(true);
        });
    if (!worker) throw std::runtime_error(worker.error());
    handles.worker = std::move(*worker);
  }

  // 12. The voice clean-up; a thread that cannot start ends the service as a panic.
  if (in.modules.voice_spawn_cleanup) {
    if (auto cleanup = in.modules.voice_spawn_cleanup(in.voice); !cleanup)
      throw std::runtime_error(cleanup.error());
  }

  // 13-14. Ready, then the log line. A starter that gave up makes the service wind down at once.
  std::optional<std::uint16_t> udp_port;
  if (auto p = json::get_int(reply, "port"); p && *p > 0 && *p < 65536)
    udp_port = static_cast<std::uint16_t>(*p);
  if (!in.ready->send(ServiceReady{in.token, port, in.archive, in.profile_lock, udp_port}))
    shutdown_tx.send(true);
  in.log("INFO", "Telemetry listener ready");

  // 15. The voice stop task.
  ShutdownReceiver voice_done = spawn_joinable(
      ex, voice_stop_task(shutdown_rx, in.voice, in.modules.voice_worker_stop, blocking));

  // 16-17. Serve until the signal, then give open requests the grace period.
  server.start(shutdown_rx);
  std::optional<std::string> server_error;
  {
    WakeTimer wait(ex);
    wait.wake_on(shutdown_rx);
    wait.wake_on(server.completion());
    co_await wait.sleep_until(Clock::time_point::max());
  }
  if (server.completion().is_shutting_down()) {
    server_error = server.error();
  } else {
    WakeTimer grace(ex);
    grace.wake_on(server.completion());
    co_await grace.sleep_until(Clock::now() + in.modules.shutdown_grace);
    if (server.completion().is_shutting_down()) {
      server_error = server.error();
    } else {
      in.log("WARNING", "Closing unfinished HTTP requests during shutdown");
      server.abort();
    }
  }

  // 18-21. The shutdown sequence, always in this order. The live WebSocket sessions end on the
  // signal by themselves; their Close handshakes get at most a session's own close wait before
  // the runtime, and with it their connections, goes.
  shutdown_tx.send(true);
  state.live_sessions->close();
  {
    ShutdownReceiver sessions_ended = state.live_sessions->ended();
    WakeTimer wait(ex);
    wait.wake_on(sessions_ended);
    co_await wait.sleep_until(Clock::now() + kLiveWsCloseWait);
  }
  co_await service_wait_shutdown(research_done);
  co_await service_wait_shutdown(heap_done);
  co_await service_wait_shutdown(voice_done);
  Outcome saved;
  auto save = [&handles, archive = in.archive, persist = in.modules.persist_live_session] {
    return service_shutdown_save(handles, *archive, persist);
  };
  try {
    saved = co_await run_blocking<Outcome>(blocking, std::move(save));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Shutdown save task failed: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("Shutdown save task failed"));
  }
  if (!saved) co_return saved;
  if (server_error) co_return std::unexpected(*server_error);
  co_return Outcome{};
}

} // namespace quill::service
