/*
 * Turns failures in threads and calls of std::terminate into one report: an incident, a log line
 * and an echo on standard error. The thread failure hook and the terminate handler only work out a
 * name and a message, then hand both to panic_report. They share one process-wide state, which
 * install_panic_hook fills.
 */
#include "desktop/src/panic_hook.hpp"

#include "core/named_thread.hpp"
#include "desktop/src/crash_reports.hpp"
#include "desktop/src/diagnostics.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

namespace quill::desktop {

namespace {

struct HookState {
  std::shared_ptr<Diagnostics> diagnostics;
  std::shared_ptr<Reports> reports;
  std::terminate_handler previous = nullptr;
};

// Written once at start-up, before any thread that could fail exists; read-only afterwards.
HookState& hook_state() {
  static HookState state;
  return state;
}

void on_thread_failure(std::string_view thread_name, std::string_view what) {
  panic_report(thread_name.empty() ? std::string_view("unnamed thread") : thread_name, what);
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  // An exception is current here when it caused the termination, and rethrowing it is how its text
  // is reached. Without one, as after a direct std::terminate call, the default text stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  std::string_view thread = core::current_thread_name();
  panic_report(thread.empty() ? std::string_view("main") : thread, message);
  // A terminate handler must not return, so abort follows in case there was no earlier handler or
  // it came back.
  if (hook_state().previous) hook_state().previous();
  std::abort();
}

} // namespace

// Works before the hook is installed too: with both pointers empty no incident is recorded and the
// log step counts as busy, but the failure still reaches standard error.
void panic_report(std::string_view location, std::string_view message) {
  HookState& state = hook_state();
  if (state.reports) state.reports->record_incident("native_panic");
  std::string text = "Native panic: panicked at thread '" + std::string(location) + "':\n" +
                     std::string(message);
  std::expected<void, std::string> written =
      state.diagnostics ? state.diagnostics->try_log("ERROR", "desktop", text)
                        : std::expected<void, std::string>(std::unexpected(std::string("diagnostics busy")));
  if (!written) {
    std::string line = "Cannot write panic diagnostics: " + written.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::string echo = "thread '" + std::string(location) + "' panicked: " + std::string(message) + "\n";
  std::fwrite(echo.data(), 1, echo.size(), stderr);
}

void install_panic_hook(std::shared_ptr<Diagnostics> diagnostics, std::shared_ptr<Reports> reports) {
  HookState& state = hook_state();
  state.diagnostics = std::move(diagnostics);
  state.reports = std::move(reports);
  // Install once only: a second call would store on_terminate as its own predecessor, and it would
  // then call itself.
  state.previous = std::set_terminate(on_terminate);
  core::set_thread_failure_hook(on_thread_failure);
}

} // namespace quill::desktop
