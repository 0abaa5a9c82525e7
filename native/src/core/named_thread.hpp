// Threads that carry a name and never let an exception escape. Linux keeps at most 15 bytes of a
// thread's name, so the operating system gets the first 15 bytes; the full name stays available
// for logs (`name()`, `current_thread_name()`). An empty name leaves the thread unnamed.
//
// An exception that leaves the body is caught at the thread's top and handed to `join()` as the
// thread's failure, which is how callers learn that a thread "panicked".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quill::core {

class NamedThread {
public:
  // Starts `body` on a new thread. Fails with the operating system's text when no thread can be
  // created.
  static std::expected<NamedThread, std::string> spawn(std::string name,
                                                       std::move_only_function<void()> body);

  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  // Waits for a thread that was neither joined nor detached.
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread. Success when the body returned; otherwise the text of the exception
  // that escaped it. Joining a thread that is not joinable fails with "thread is not joinable".
  std::expected<void, std::string> join();
  // Lets the thread run on unattended; its failure, if any, is dropped.
  void detach();

private:
  struct Outcome;
  std::string name_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

// Called on the failing thread, before `join()` learns of it, whenever an exception escapes a
// thread body: the desktop's crash reporting records it. One process-wide hook (like the C++
// terminate handler); null by default.
using ThreadFailureHook = void (*)(std::string_view thread_name, std::string_view what);
void set_thread_failure_hook(ThreadFailureHook hook);
// Runs the installed hook, if any; for thread bodies that catch at their own top (pools).
void report_thread_failure(std::string_view what);

// The full name given to the calling thread by NamedThread; empty for any other thread.
std::string_view current_thread_name();

} // namespace quill::core
