// The service's one cross-thread stop mechanism: a watched boolean that only ever goes from false
// to true. Senders set it; receivers learn that the service is shutting down when it is true or
// when every sender is gone. Blocking waits and waits on the asynchronous runtime are both
// offered, so plain threads and runtime tasks stop on the same signal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quill::service {

namespace detail {
struct ShutdownCell {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  int senders = 0;
  std::uint64_t version = 0; // bumped at every send and when the last sender goes
  // The callbacks of `on_shutdown` by registration number; each leaves when it has run or its
  // registration is dropped.
  std::map<std::uint64_t, std::function<void()>> on_change;
  std::uint64_t next_registration = 1;
  void notify_locked(std::unique_lock<std::mutex>& lock);
};
} // namespace detail

class ShutdownReceiver;

// The hold on one callback of `ShutdownReceiver::on_shutdown`: dropping it removes the callback,
// so whatever registers for the stop of a long-lived service (a connection, a request, a tick)
// leaves nothing behind when it ends first.
class ShutdownRegistration {
public:
  ShutdownRegistration() = default;
  ShutdownRegistration(const ShutdownRegistration&) = delete;
  ShutdownRegistration& operator=(const ShutdownRegistration&) = delete;
  ShutdownRegistration(ShutdownRegistration&& other) noexcept;
  ShutdownRegistration& operator=(ShutdownRegistration&& other) noexcept;
  ~ShutdownRegistration();
  void reset();

private:
  friend class ShutdownReceiver;
  ShutdownRegistration(std::weak_ptr<detail::ShutdownCell> cell, std::uint64_t id)
      : cell_(std::move(cell)), id_(id) {}
  std::weak_ptr<detail::ShutdownCell> cell_;
  std::uint64_t id_ = 0;
};

// A sending side. Copies count as further senders.
class ShutdownSender {
public:
  ShutdownSender(const ShutdownSender& other);
  ShutdownSender& operator=(const ShutdownSender& other);
  ShutdownSender(ShutdownSender&& other) noexcept;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // Replaces the value and wakes every waiter.
  void send(bool value) const;
  ShutdownReceiver subscribe() const;

private:
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownCell> cell);
  void release();
  std::shared_ptr<detail::ShutdownCell> cell_;
};

// A receiving side; copies are independent receivers of the same cell.
class ShutdownReceiver {
public:
  // True when the value is true or no sender is left.
  bool is_shutting_down() const;
  // Blocks until the service is shutting down.
  void wait() const;
  // As wait, for at most `limit`; true when shutting down.
  bool wait_for(std::chrono::steady_clock::duration limit) const;
  // Blocks until the value changes or the last sender goes, starting from the state seen at the
  // previous call (or at the receiver's creation). False when no sender is left.
  bool wait_changed();
  // Without waiting: nothing when the value has not changed since the last look; otherwise marks
  // the change seen and gives true, or false when no sender is left.
  std::optional<bool> try_changed();
  // Calls `fn` once (from the sending thread) when the service starts shutting down, or at once
  // when it already is, unless the registration was dropped before.
  [[nodiscard]] ShutdownRegistration on_shutdown(std::function<void()> fn) const;
  // How many callbacks wait for the stop.
  std::size_t registrations() const;

private:
  friend class ShutdownSender;
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownCell> cell);
  std::shared_ptr<detail::ShutdownCell> cell_;
  std::uint64_t seen_ = 0;
};

// A new signal, false, with one sender and one receiver.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

// Tasks that nothing joins one by one but that must end before the runtime does: each holds a
// token from `join` while it runs, and `ended` reads "shutting down" once the set is closed and
// every token is gone. A task that asks after the close gets no token and is not waited for.
class TaskSet {
public:
  TaskSet();
  std::shared_ptr<void> join();
  // Stops handing out tokens; `ended` then follows the tokens still held.
  void close();
  ShutdownReceiver ended() const;

private:
  explicit TaskSet(std::pair<ShutdownSender, ShutdownReceiver> channel);
  mutable std::mutex mutex_;
  std::optional<ShutdownSender> open_;
  ShutdownReceiver ended_;
};

// A sleep on the runtime that the given receivers cut short: `sleep_until` returns once the time
// has come or any receiver passed to `wake_on` is shutting down. The waits of the service (for the
// signal, for a task or the server to complete, for a tick or the grace period) are all made of
// it, so none holds a runtime thread.
class WakeTimer {
public:
  explicit WakeTimer(const boost::asio::any_io_executor& executor);
  void wake_on(const ShutdownReceiver& receiver);
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);
  // True once a receiver has woken it.
  bool woken() const;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Completes once the service is shutting down (the value is true or no sender is left). Runs on
// the asynchronous runtime without holding a thread. The receiver must outlive the wait (callers
// pass one of their own locals; see run_blocking on why no temporary is made).
boost::asio::awaitable<void> service_wait_shutdown(const ShutdownReceiver& receiver);

} // namespace quill::service
