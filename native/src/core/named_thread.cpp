/*
 * Runs a callable on a named thread and carries an escaping exception back as text. spawn starts
 * the thread, whose wrapper records a failure in a shared Outcome and passes it to the
 * process-wide hook; join then returns that failure as its error. Destruction and move assignment
 * wait for a running thread but drop its failure.
 */
#include "core/named_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>

namespace quill::core {

namespace {
thread_local std::string t_thread_name;
std::atomic<ThreadFailureHook> g_failure_hook{nullptr};
// Linux allows 16 bytes for a thread name including the terminating null; pthread_setname_np
// rejects a longer one instead of cutting it.
constexpr std::size_t kOsNameLimit = 15;
} // namespace

// Needs no lock: the thread writes it before ending, and join reads it only after the thread has
// ended.
struct NamedThread::Outcome {
  std::optional<std::string> failure;
};

std::expected<NamedThread, std::string> NamedThread::spawn(std::string name,
                                                           std::move_only_function<void()> body) {
  NamedThread t;
  t.name_ = std::move(name);
  t.outcome_ = std::make_shared<Outcome>();
  try {
    t.thread_ =
        std::thread([name = t.name_, outcome = t.outcome_, body = std::move(body)]() mutable {
          t_thread_name = name;
          if (!name.empty()) {
            std::string os_name = name.substr(0, kOsNameLimit);
            pthread_setname_np(pthread_self(), os_name.c_str());
          }
          // Nothing may leave a thread: an escaping exception would end the whole process.
          try {
            body();
          } catch (const std::exception& e) {
            outcome->failure = e.what();
            report_thread_failure(e.what());
          } catch (...) {
            outcome->failure = "unknown exception";
            report_thread_failure("unknown exception");
          }
        });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return t;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate.
    if (thread_.joinable()) thread_.join();
    name_ = std::move(other.name_);
    outcome_ = std::move(other.outcome_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> NamedThread::join() {
  if (!thread_.joinable()) return std::unexpected(std::string("thread is not joinable"));
  try {
    thread_.join();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  if (outcome_ && outcome_->failure) return std::unexpected(*outcome_->failure);
  return {};
}

void NamedThread::detach() {
  // From here join answers "not joinable", so a later failure reaches only the hook.
  if (thread_.joinable()) thread_.detach();
}

std::string_view current_thread_name() { return t_thread_name; }

void set_thread_failure_hook(ThreadFailureHook hook) { g_failure_hook.store(hook); }

void report_thread_failure(std::string_view what) {
  // Loaded once, so the pointer tested is the one called even if the hook changes meanwhile.
  if (ThreadFailureHook hook = g_failure_hook.load()) hook(t_thread_name, what);
}

} // namespace quill::core
