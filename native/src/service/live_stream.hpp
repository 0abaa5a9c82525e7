// The live event stream: a broadcast channel of engine events (JSON values) with room for 512.
// Every consumer (live WebSocket session, OBS overlay feed) subscribes its own receiver; a
// receiver that falls 512 events behind loses the oldest and is told how many it missed. A send
// without subscribers drops the event. Each event is held once for all receivers, with its
// compact JSON text written at most once, on first demand, so a fan-out to many WebSocket
// clients neither copies nor re-serialises it per client.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace quill::service {

using EngineEvent = json::value;

inline constexpr std::size_t kLiveEventCapacity = 512;

// One sent event as every receiver shares it.
class LiveEntry {
public:
  explicit LiveEntry(EngineEvent event) : event_(std::move(event)) {}
  const EngineEvent& event() const { return event_; }
  // The event's compact JSON text, written by the first caller; safe from any thread.
  const std::string& text() const;

private:
  EngineEvent event_;
  mutable std::once_flag written_;
  mutable std::string text_;
};
using LiveEntryPtr = std::shared_ptr<const LiveEntry>;

namespace detail {
struct LiveStreamCore {
  explicit LiveStreamCore(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t capacity;
  std::deque<LiveEntryPtr> events; // the newest `capacity` events
  std::uint64_t next_seq = 0;      // sequence number of the next event sent
  int senders = 0;
  int receivers = 0;
  std::vector<std::function<void()>> wakers; // called once at the next send or close
  void wake_locked(std::unique_lock<std::mutex>& lock);
};
} // namespace detail

class LiveEventReceiver;

// The sending side; copies are further senders. The stream closes when the last one goes.
class LiveEventSender {
public:
  explicit LiveEventSender(std::size_t capacity = kLiveEventCapacity);
  LiveEventSender(const LiveEventSender& other);
  LiveEventSender& operator=(const LiveEventSender& other);
  LiveEventSender(LiveEventSender&&) noexcept = default;
  LiveEventSender& operator=(LiveEventSender&& other) noexcept;
  ~LiveEventSender();

  // Queues the event for every receiver; dropped when there is none.
  void send(EngineEvent event) const;
  // Queues the events in their order, as `send` each would, and wakes the receivers once: the
  // events of one engine step reach each client in one wake-up instead of one per event.
  void send_all(json::array events) const;
  // A new receiver that sees the events sent from now on.
  LiveEventReceiver subscribe() const;
  std::size_t receiver_count() const;

private:
  void release();
  std::shared_ptr<detail::LiveStreamCore> core_;
};

// What a receiver gets next.
struct LiveLagged {
  std::uint64_t missed = 0;
};
struct LiveClosed {};
struct LiveEmpty {};
using LiveRecv = std::variant<EngineEvent, LiveLagged, LiveClosed, LiveEmpty>;
using LiveRecvShared = std::variant<LiveEntryPtr, LiveLagged, LiveClosed, LiveEmpty>;

class LiveEventReceiver {
public:
  LiveEventReceiver(const LiveEventReceiver& other);
  LiveEventReceiver& operator=(const LiveEventReceiver&) = delete;
  LiveEventReceiver(LiveEventReceiver&& other) noexcept;
  LiveEventReceiver& operator=(LiveEventReceiver&&) = delete;
  ~LiveEventReceiver();

  // Without waiting: the next event, or how many were lost (the receiver then continues at the
  // oldest event still held), closed when no sender is left and nothing is unread, else empty.
  LiveRecv try_recv();
  // As try_recv, giving the shared entry instead of a copy of the event.
  LiveRecvShared try_recv_shared();
  // As try_recv, waiting at most `limit` for something other than empty.
  LiveRecv recv_for(std::chrono::steady_clock::duration limit);
  // Calls `fn` once at the next send or when the stream closes (at once when something is
  // already waiting), so a runtime task can sleep until then.
  void notify_when_ready(std::function<void()> fn);

private:
  friend class LiveEventSender;
  LiveEventReceiver(std::shared_ptr<detail::LiveStreamCore> core, std::uint64_t next);
  LiveRecvShared take_locked();
  std::shared_ptr<detail::LiveStreamCore> core_;
  std::uint64_t next_ = 0;
};

} // namespace quill::service
