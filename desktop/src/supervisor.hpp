// The backend supervisor: keeps the embedded core service alive once the front end has asked for
// it (armed), restarts it after 2 s and then 10 s, gives up after three starts in a row
// ("blocked"), refuses to restart over unsaved data, and reports each failure once
// ("Telemetry service failed: " and a "backend" incident). Its whole state is `BackendState`,
// shared with the backend commands, which run the same step at once under the same lock.
//
// The service and the clock come in as function objects so the state machine runs against a
// stand-in service and a hand-moved clock in tests.
#pragma once

#include "core/json.hpp"
#include "core/poison_lock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::desktop {

class Reports;

// One started service, as the supervisor sees it.
class BackendService {
public:
  virtual ~BackendService() = default;
  virtual bool is_running() = 0;
  // Joins the service and collects its result; its error text when it failed.
  virtual std::expected<void, std::string> stop() = 0;
  virtual bool data_retained() = 0;
  virtual bool storage_failed() = 0;
  virtual std::expected<std::string, std::string> stop_for_update(bool allow_data_loss) = 0;
  std::uint16_t port = 0;
  std::string token;
};

using LogFn = std::function<void(std::string_view level, std::string_view message)>;

struct BackendStartRequest {
  std::filesystem::path data_dir;
  std::optional<json::value> receiver_config;
  LogFn log_sink; // the service's own lines, written with source "backend"
};

using BackendStarter = std::function<std::expected<std::unique_ptr<BackendService>, std::string>(
    BackendStartRequest request)>;

struct SupervisorDeps {
  BackendStarter start;
  std::function<std::chrono::nanoseconds()> now; // monotonic time since the state was made
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  LogFn log_desktop;
  LogFn log_backend;
  Reports* reports = nullptr;
  bool updates_configured = false;
  // GT7_DESKTOP_SMOKE_TEST as read at start-up (none when unset).
  std::optional<std::string> smoke_test;
};

struct Connection {
  std::uint16_t port = 0;
  std::string token;
  bool updates_configured = false;
};
json::value connection_json(const Connection& c);

struct BackendFields {
  std::unique_ptr<BackendService> service;
  Connection connection;
  std::optional<std::string> pending_error;
  std::chrono::nanoseconds next_start_at{0};
  std::chrono::nanoseconds started_at{0};
  std::string phase = "stopped";
  bool armed = false;
  bool held = false;
  std::uint8_t attempts = 0;
};

class BackendState {
public:
  explicit BackendState(SupervisorDeps deps) : deps(std::move(deps)) {}
  SupervisorDeps deps;
  core::PoisonLock<BackendFields> fields;
  std::atomic<bool> exit_allowed{false};
  std::atomic<bool> stop_in_progress{false};
};

// One step; the caller holds the lock.
void supervisor_tick(BackendState& state, BackendFields& f);
// The body of "backend-supervisor": a step each second when the lock is free and sound, until
// `exit_allowed` is set. `sleep` waits one second (tests pass a shorter wait).
void supervisor_loop(BackendState& state, const std::function<void()>& sleep);

// The backend commands.
std::expected<json::value, std::string> desktop_connection(BackendState& state);
json::value desktop_status(BackendState& state);
std::expected<void, std::string> retry_desktop_backend(BackendState& state);
std::expected<std::string, std::string> stop_desktop_backend(BackendState& state,
                                                             bool allow_data_loss);
// The orderly stop of the exit sequence: "storage_save_failed" when the service could not save.
std::expected<void, std::string> backend_stop(BackendState& state);
// The phase for the support object: "starting" while the lock is busy or poisoned.
std::string backend_phase_now(BackendState& state);

} // namespace quill::desktop
