/*
 * Broadcasts events from senders to receivers through one core guarded by its mutex. The queue
 * holds the newest events, ending just below next_seq, and each receiver keeps its own position,
 * so reading removes nothing for the others. A send, or the last sender going, wakes blocked waits
 * and runs the registered callbacks once; a receiver that wants another call must register again.
 */
#include "service/live_stream.hpp"

namespace quill::service {

const std::string& LiveEntry::text() const {
  // Concurrent first callers wait here until the text is complete; afterwards it is only read.
  std::call_once(written_, [this] { text_ = json::write_compact(event_); });
  return text_;
}

namespace {
LiveRecv copy_out(LiveRecvShared r) {
  if (auto* e = std::get_if<LiveEntryPtr>(&r)) return (*e)->event();
  if (auto* l = std::get_if<LiveLagged>(&r)) return *l;
  if (std::holds_alternative<LiveClosed>(r)) return LiveClosed{};
  return LiveEmpty{};
}
} // namespace

namespace detail {
// Returns with the lock released. The callbacks are taken out under the lock but run without it,
// since one that reads from its receiver would lock the same mutex again.
void LiveStreamCore::wake_locked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> calls;
  calls.swap(wakers);
  lock.unlock();
  arrived.notify_all();
  for (auto& fn : calls)
    fn();
}
} // namespace detail

// A capacity of 0 becomes 1, or each event would be dropped as soon as it was queued.
LiveEventSender::LiveEventSender(std::size_t capacity)
    : core_(std::make_shared<detail::LiveStreamCore>(capacity == 0 ? 1 : capacity)) {
  core_->senders = 1;
}
LiveEventSender::LiveEventSender(const LiveEventSender& other) : core_(other.core_) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}
LiveEventSender& LiveEventSender::operator=(const LiveEventSender& other) {
  if (this != &other) {
    // If both already share a core, `other` still counts as a sender, so this release cannot close
    // the stream.
    release();
    core_ = other.core_;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  return *this;
}
LiveEventSender& LiveEventSender::operator=(LiveEventSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
LiveEventSender::~LiveEventSender() { release(); }

void LiveEventSender::release() {
  // A moved-from sender has no core and no count to give back.
  if (!core_) return;
  std::unique_lock lock(core_->mutex);
  // When other senders remain, the lock is still held at the reset below, but they keep the core
  // alive; at zero wake_locked has already released it.
  if (--core_->senders == 0) core_->wake_locked(lock);
  core_.reset();
}

void LiveEventSender::send(EngineEvent event) const {
  json::array one;
  one.push_back(std::move(event));
  send_all(std::move(one));
}

void LiveEventSender::send_all(json::array events) const {
  if (events.empty()) return;
  // The entries are allocated before locking, to keep the locked section short.
  std::vector<LiveEntryPtr> entries;
  entries.reserve(events.size());
  for (json::value& event : events)
    entries.push_back(std::make_shared<const LiveEntry>(std::move(event)));
  std::vector<LiveEntryPtr> dropped; // released after the lock, so no receiver waits on it
  std::unique_lock lock(core_->mutex);
  if (core_->receivers == 0) return;
  for (LiveEntryPtr& entry : entries) {
    core_->events.push_back(std::move(entry));
    // With a capacity of 512, a batch of 600 into an empty queue leaves its last 512, while
    // next_seq still grows by 600.
    if (core_->events.size() > core_->capacity) {
      dropped.push_back(std::move(core_->events.front()));
      core_->events.pop_front();
    }
    ++core_->next_seq;
  }
  core_->wake_locked(lock);
}

LiveEventReceiver LiveEventSender::subscribe() const {
  std::lock_guard lock(core_->mutex);
  return LiveEventReceiver(core_, core_->next_seq);
}

std::size_t LiveEventSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(core_->receivers);
}

LiveEventReceiver::LiveEventReceiver(std::shared_ptr<detail::LiveStreamCore> core,
                                     std::uint64_t next)
    : core_(std::move(core)), next_(next) {
  ++core_->receivers; // the caller holds the lock
}
LiveEventReceiver::LiveEventReceiver(const LiveEventReceiver& other) : core_(other.core_) {
  std::lock_guard lock(core_->mutex);
  // The position is read under the lock because other's reads move it there; the copy then gets
  // the same unread events.
  next_ = other.next_;
  ++core_->receivers;
}
// The receiver count moves along with the core, so it stays unchanged and the emptied source skips
// it on destruction.
LiveEventReceiver::LiveEventReceiver(LiveEventReceiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_) {}
LiveEventReceiver::~LiveEventReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  --core_->receivers;
}

LiveRecvShared LiveEventReceiver::take_locked() {
  // With next_seq 700 and 512 events held, oldest is 188: a receiver at 100 is told it missed 88
  // and continues at 188.
  const std::uint64_t oldest = core_->next_seq - core_->events.size();
  if (next_ < oldest) {
    LiveLagged lag{oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ < core_->next_seq) {
    LiveEntryPtr e = core_->events[static_cast<std::size_t>(next_ - oldest)];
    ++next_;
    return e;
  }
  // Checked last, so events still queued are delivered before the close is reported.
  if (core_->senders == 0) return LiveClosed{};
  return LiveEmpty{};
}

LiveRecv LiveEventReceiver::try_recv() { return copy_out(try_recv_shared()); }

LiveRecvShared LiveEventReceiver::try_recv_shared() {
  std::lock_guard lock(core_->mutex);
  return take_locked();
}

LiveRecv LiveEventReceiver::recv_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(core_->mutex);
  // A lagging receiver also satisfies the condition; on a timeout take_locked simply gives empty.
  core_->arrived.wait_for(lock, limit,
                          [&] { return next_ < core_->next_seq || core_->senders == 0; });
  LiveRecvShared r = take_locked();
  // The event is copied after unlocking; the shared entry keeps it alive even if it is evicted
  // meanwhile.
  lock.unlock();
  return copy_out(std::move(r));
}

void LiveEventReceiver::notify_when_ready(std::function<void()> fn) {
  std::unique_lock lock(core_->mutex);
  // Check and registration happen under one lock, so no send can slip between them unnoticed.
  if (next_ < core_->next_seq || core_->senders == 0) {
    lock.unlock();
    fn();
    return;
  }
  core_->wakers.push_back(std::move(fn));
}

} // namespace quill::service
