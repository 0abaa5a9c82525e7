// A lock around a value that remembers when a holder left it through an exception. Such a value
// may be half-updated, so later holders are told: the guard's `poisoned()` is true from then on,
// and callers answer their "... unavailable" texts instead of trusting the data.
//
// Exclusive guards mark the lock poisoned; shared (read) guards never do, since a reader cannot
// have left the value half-written. With Mutex = std::shared_mutex, read() and try_read() exist.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

namespace quill::core {

template <class T = std::monostate, class Mutex = std::mutex> class PoisonLock {
public:
  // Exclusive access to the value while it lives.
  class Guard {
  public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }
    // The lock was already poisoned when this guard took it.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

  private:
    friend class PoisonLock;
    Guard(PoisonLock* owner, std::unique_lock<Mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()),
          poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}
    PoisonLock* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  // Shared, read-only access (only with a shared mutex).
  class ReadGuard {
  public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;
    bool poisoned() const { return poisoned_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

  private:
    friend class PoisonLock;
    ReadGuard(const PoisonLock* owner, std::shared_lock<Mutex> lock)
        : owner_(owner), lock_(std::move(lock)),
          poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}
    const PoisonLock* owner_;
    std::shared_lock<Mutex> lock_;
    bool poisoned_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock, behind any taker waiting in lock_ahead(). The plain takers reach the
  // mutex one at a time, through a gate, and only while none waits ahead: so a taker ahead waits
  // for the holder and at most one plain taker, not for every one already queued at the mutex.
  Guard lock() {
    plain_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> gate(gate_);
    for (int ahead = ahead_.load(std::memory_order_acquire); ahead != 0;
         ahead = ahead_.load(std::memory_order_acquire))
      ahead_.wait(ahead, std::memory_order_acquire);
    std::unique_lock<Mutex> l(mutex_);
    gate.unlock();
    plain_.fetch_sub(1, std::memory_order_acq_rel);
    return Guard(this, std::move(l));
  }
  // Waits for the lock ahead of every lock() that has not reached the mutex yet: a mutex let go
  // is otherwise often taken again at once by a holder that works in many short holds, and a
  // taker whose every wait delays others downstream (the telemetry worker) waits through all of
  // them. The caller holds no lock that a lock() caller may hold while it waits.
  Guard lock_ahead() {
    ahead_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock<Mutex> l(mutex_);
    if (ahead_.fetch_sub(1, std::memory_order_acq_rel) == 1) ahead_.notify_all();
    return Guard(this, std::move(l));
  }
  // How many takers wait in lock_ahead(), and in lock().
  int waiting_ahead() const { return ahead_.load(std::memory_order_acquire); }
  int waiting_plain() const { return plain_.load(std::memory_order_acquire); }
  // Takes the lock only when it is free at once.
  std::optional<Guard> try_lock() {
    std::unique_lock<Mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  ReadGuard read() const { return ReadGuard(this, std::shared_lock<Mutex>(mutex_)); }
  std::optional<ReadGuard> try_read() const {
    std::shared_lock<Mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return ReadGuard(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
  mutable Mutex mutex_;
  std::mutex gate_; // of the lock() callers
  std::atomic<int> ahead_{0};
  std::atomic<int> plain_{0};
  std::atomic<bool> poisoned_{false};
  T value_{};
};

} // namespace quill::core
