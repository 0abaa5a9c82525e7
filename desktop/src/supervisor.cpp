/*
 * Keeps one embedded service going through a small state machine in BackendFields: a tick notices
 * that the service has ended, waits out a delay and starts a new one. The loop and the connection
 * and retry commands run the same tick under the same lock, so a command can bring about a start
 * without waiting for the loop. A failure is parked in pending_error, which report empties as it
 * logs. While held is set no tick starts or stops anything; the stop functions set it before they
 * touch the service.
 */
#include "desktop/src/supervisor.hpp"

#include "desktop/src/crash_reports.hpp"
#include "platform/data_dir.hpp"
#include "service/host_mode.hpp"

namespace quill::desktop {

namespace {

using namespace std::chrono_literals;

void log(const LogFn& fn, std::string_view level, std::string_view message) {
  if (fn) fn(level, message);
}

// Moving the text out and clearing the field makes a failure count once, however many ticks follow
// it.
void report(BackendState& state, BackendFields& f) {
  if (!f.pending_error) return;
  std::string text = std::move(*f.pending_error);
  f.pending_error.reset();
  log(state.deps.log_desktop, "ERROR", "Telemetry service failed: " + text);
  if (state.deps.reports) state.deps.reports->record_incident("backend");
}

// Owning a service object is not enough, because the service may have ended by itself. The stored
// connection is not cleared when that happens, so it is handed out only while this is true.
bool running(BackendFields& f) { return f.service && f.service->is_running(); }

// The start failure of step 5: recovering or blocked, next start in 2 s after the first start
// and 10 s after later ones.
void start_failed(BackendFields& f, std::chrono::nanoseconds now, std::string text) {
  f.pending_error = std::move(text);
  // attempts already includes the start that failed. Counting from zero, failing starts come at 0
  // s, about 2 s and about 12 s; the third leaves attempts at 3 and the phase blocked.
  f.phase = f.attempts < 3 ? "recovering" : "blocked";
  f.next_start_at = now + (f.attempts == 1 ? std::chrono::nanoseconds(2s)
                                           : std::chrono::nanoseconds(10s));
}

void start_service(BackendState& state, BackendFields& f, std::chrono::nanoseconds now) {
  f.phase = "starting";
  // Counted before anything can fail, so a missing data directory uses up an attempt just as a
  // failed service start does.
  f.attempts = static_cast<std::uint8_t>(f.attempts + 1);
  auto dir = state.deps.data_dir();
  if (!dir) return start_failed(f, now, dir.error());
  if (state.deps.reports) {
    // A failure to write the active run is only logged; it does not hold up the start.
    if (auto w = state.deps.reports->write_active_run(); !w)
      log(state.deps.log_desktop, "WARNING", w.error());
  }
  log(state.deps.log_desktop, "INFO", "Starting telemetry service");
  if (auto made = platform::create_private_dirs(*dir); !made)
    return start_failed(f, now, made.error());
  BackendStartRequest request;
  request.data_dir = *dir;
  request.receiver_config =
      service::smoke_test_receiver_config(state.deps.smoke_test ? state.deps.smoke_test->c_str()
                                                                : nullptr);
  request.log_sink = state.deps.log_backend;
  auto started = state.deps.start(std::move(request));
  if (!started) return start_failed(f, now, started.error());
  // Port and token are read while started still owns the service; the next line moves it away.
  f.connection = Connection{(*started)->port, (*started)->token, state.deps.updates_configured};
  f.service = std::move(*started);
  log(state.deps.log_desktop, "INFO", "Embedded telemetry service ready");
  f.started_at = now;
  f.phase = "running";
}

} // namespace

json::value connection_json(const Connection& c) {
  json::object o;
  o["port"] = c.port;
  o["token"] = c.token;
  o["updatesConfigured"] = c.updates_configured;
  return o;
}

void supervisor_tick(BackendState& state, BackendFields& f) {
  const auto now = state.deps.now();
  // An error left by a failed update stop is still reported here, although held keeps the rest of
  // the tick from running.
  if (!f.armed || f.held) return report(state, f);
  if (f.service) {
    if (f.service->is_running()) {
      f.phase = "running";
      // After a minute of running the count falls to 1, not 0, so a later failure leaves two
      // further starts before the limit of 3.
      if (now - f.started_at >= std::chrono::nanoseconds(60s)) f.attempts = 1;
      return report(state, f);
    }
    auto stopped = f.service->stop();
    // The service object still has unsaved data, so it stays owned, and held prevents the restart
    // that would replace it.
    if (f.service->data_retained()) {
      f.pending_error = stopped ? std::nullopt : std::optional<std::string>(stopped.error());
      f.held = true;
      f.phase = "blocked";
      return report(state, f);
    }
    f.service.reset();
    // An end without an error text still counts as a failure and is reported as backend_stopped.
    f.pending_error = stopped ? std::string("backend_stopped") : stopped.error();
    f.next_start_at = now + std::chrono::nanoseconds(2s);
  }
  // Also reached when the third start succeeded but the service ended within its first minute:
  // attempts is still 3, so no fourth start follows.
  if (f.attempts >= 3) {
    f.phase = "blocked";
    return report(state, f);
  }
  f.phase = "recovering";
  if (now < f.next_start_at) return report(state, f);
  start_service(state, f, now);
  report(state, f);
}

void supervisor_loop(BackendState& state, const std::function<void()>& sleep) {
  while (!state.exit_allowed.load()) {
    // A busy lock skips this step instead of waiting. The guard ends with the if statement, so the
    // lock is free during the sleep.
    if (auto guard = state.fields.try_lock(); guard && !guard->poisoned())
      supervisor_tick(state, **guard);
    sleep();
  }
}

std::expected<json::value, std::string> desktop_connection(BackendState& state) {
  auto guard = state.fields.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend_unavailable"));
  BackendFields& f = *guard;
  // A backend blocked after three failed starts is re-armed like a held one, so asking for the
  // connection again tries a fresh start at once.
  if (!f.held && (running(f) || f.attempts < 3)) {
    // Below the limit the count and the delay are kept, so asking repeatedly does not hurry the
    // next start.
    f.armed = true;
  } else if (!running(f)) {
    f.armed = true;
    // If a stopped service with unsaved data is still owned, the tick calls stop() on it again and
    // returns to held when the data is still retained.
    f.held = false;
    f.attempts = 0;
    // The clock counts from the making of the state, so zero has already passed and the tick need
    // not wait.
    f.next_start_at = std::chrono::nanoseconds(0);
  }
  supervisor_tick(state, f);
  if (running(f)) return connection_json(f.connection);
  return std::unexpected(std::string("backend_recovering"));
}

json::value desktop_status(BackendState& state) {
  auto guard = state.fields.try_lock();
  // A start runs under the lock, so waiting here would block the caller for as long as it takes.
  // This answer has no storageFailed key.
  if (!guard || guard->poisoned()) {
    json::object busy;
    busy["phase"] = "starting";
    busy["connection"] = nullptr;
    return busy;
  }
  BackendFields& f = **guard;
  json::object o;
  o["phase"] = f.phase;
  o["storageFailed"] = f.service ? f.service->storage_failed() : false;
  o["connection"] = running(f) ? connection_json(f.connection) : json::value(nullptr);
  return o;
}

// Unlike desktop_connection, this clears the count even below three attempts. Success means only
// that the tick ran; a failed start shows in the phase.
std::expected<void, std::string> retry_desktop_backend(BackendState& state) {
  auto guard = state.fields.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend_unavailable"));
  BackendFields& f = *guard;
  if (!running(f)) {
    f.armed = true;
    f.held = false;
    f.attempts = 0;
    f.next_start_at = std::chrono::nanoseconds(0);
  }
  supervisor_tick(state, f);
  return {};
}

std::expected<std::string, std::string> stop_desktop_backend(BackendState& state,
                                                             bool allow_data_loss) {
  auto guard = state.fields.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend_unavailable"));
  BackendFields& f = *guard;
  // Set before the stop, so later ticks do not start the service again whichever way the stop
  // goes.
  f.held = true;
  f.phase = "stopped";
  std::string outcome = "saved";
  if (f.service) {
    auto stopped = f.service->stop_for_update(allow_data_loss);
    if (!stopped) {
      f.phase = "blocked";
      // Left for a later tick to report. The service stays owned, so the stop can be tried again.
      f.pending_error = stopped.error();
      return std::unexpected(stopped.error());
    }
    outcome = *stopped;
    // After data_loss_accepted the object is kept, although the phase is stopped.
    if (outcome != "data_loss_accepted") f.service.reset();
  }
  f.pending_error.reset();
  log(state.deps.log_desktop, "INFO", "Update shutdown: " + outcome);
  if (state.deps.reports) (void)state.deps.reports->clear_active_run();
  return outcome;
}

std::expected<void, std::string> backend_stop(BackendState& state) {
  auto guard = state.fields.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend_unavailable"));
  BackendFields& f = *guard;
  log(state.deps.log_desktop, "INFO", "Stopping telemetry service");
  f.held = true;
  f.phase = "stopped";
  bool failed = false;
  if (f.service) {
    auto stopped = f.service->stop();
    if (stopped) {
      f.service.reset();
    } else {
      failed = true;
      f.pending_error = stopped.error();
      f.phase = "blocked";
      // A failed stop keeps the service only while it still has data to save.
      if (!f.service->data_retained()) f.service.reset();
    }
  }
  // The text may also be an older error that no tick has reported yet, so this can log a failure
  // although the stop itself succeeded.
  if (f.pending_error) {
    std::string text = std::move(*f.pending_error);
    f.pending_error.reset();
    log(state.deps.log_desktop, "ERROR", "Telemetry shutdown failed: " + text);
    if (state.deps.reports) state.deps.reports->record_incident("backend");
  }
  if (failed) return std::unexpected(std::string("storage_save_failed"));
  return {};
}

std::string backend_phase_now(BackendState& state) {
  // A poisoned state is no start in progress: the bundle says the backend cannot be reached.
  if (state.fields.is_poisoned()) return "backend_unavailable";
  auto guard = state.fields.try_lock();
  if (!guard) return "starting";
  // Covers a lock that became poisoned after the first check.
  if (guard->poisoned()) return "backend_unavailable";
  return (*guard)->phase;
}

} // namespace quill::desktop
