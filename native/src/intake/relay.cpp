// The relay's data path: hand-off from the receive thread, the relay thread that deciphers once
// and sends to every target, the ring of recent sends behind the loop check, and stopping.
#include "intake/relay.hpp"

#include "intake/packet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quill::intake {
namespace {

// One record is kept per send attempt, not per datagram: 60 datagrams a second to 4 targets make
// 240 records a second, so 512 reach back about 2.1 seconds. At higher rates this count, not
// kLoopWindow, limits how far back the loop check sees.
constexpr std::size_t kRingCapacity = 512;
constexpr auto kMaxQueueAge = std::chrono::nanoseconds(500'000'000);
constexpr auto kLoopWindow = std::chrono::nanoseconds(2'000'000'000);
// Also bounds how long an idle relay thread goes without looking at the stop flag, and so how long
// relay_stop waits to join it.
constexpr auto kTakeTimeout = std::chrono::milliseconds(100);

std::string system_error_text() { return std::strerror(errno); }

class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  // The moved-from object keeps -1, so the descriptor is closed once although the socket travels
  // through the lambda into the thread.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

private:
  int fd_;
};

// Raises a per-target counter: its non-negative integer value plus one, otherwise 1.
void bump(json::object& status, std::string_view key) {
  const json::value* v = status.if_contains(key);
  const auto n = v ? json::as_int(*v) : std::nullopt;
  status[key] = n && *n >= 0 ? *n + 1 : 1;
}

void relay_sender_main(std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayShared> shared,
                       Socket socket) {
  while (!shared->stop.load()) {
    auto item = queue->take(kTakeTimeout);
    if (!item) continue;
    // Age counts from the hand-off, so after a stall the backlog is thrown away before any
    // deciphering is spent on it.
    if (RelayClock::now() - item->queued > kMaxQueueAge) {
      shared->queue_dropped.fetch_add(1);
      continue;
    }
    // Deciphered once, however many targets it goes to.
    auto plain = packet_decrypt(item->bytes, std::nullopt);
    if (!plain) {
      shared->invalid_packets.fetch_add(1);
      continue;
    }
    // Held through all the sends of this datagram, which keeps targets and statuses matched by
    // index. Meanwhile relay_offer_datagram fails its try_lock and drops what arrives.
    auto settings = shared->settings.lock();
    // The generation was stamped at the hand-off; a datagram taken in under other settings is
    // discarded uncounted. Stop is read again because the lock may have been waited for.
    if (settings->generation != item->generation || shared->stop.load()) continue;
    const json::value* enabled = json::get(settings->document, "enabled");
    if (!enabled || !enabled->is_bool() || !enabled->get_bool()) continue;
    for (std::size_t i = 0; i < settings->targets.size(); ++i) {
      const RelayTarget& target = settings->targets[i];
      json::object& status = settings->statuses[i].as_object();
      const RelayAddress& src = item->source;
      // Keeps a datagram from going back where it came from. On loopback only the same port is
      // refused, so a source on port 5000 can still feed a target on 5001; for another machine
      // every port of its address is refused.
      if (target.address == src || (!src.is_loopback() && target.address.ip == src.ip)) {
        status["last_error"] = "relay_source_target";
        continue;
      }
      auto encoded = relay_encode_variant(item->bytes, plain->plaintext, target.format);
      if (!encoded) {
        bump(status, "skipped");
        status["last_error"] = "relay_format_unavailable";
        continue;
      }
      {
        // Recorded before sending, because a loopback copy can reach the receive thread before
        // sendto returns and would then pass the loop check. The inner scope frees the ring before
        // the send, so that check does not wait for it.
        auto ring = shared->ring.lock();
        if (ring->size() >= kRingCapacity) ring->pop_front();
        ring->push_back({core::sha256_digest(*encoded), src, RelayClock::now()});
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(target.address.ip);
      to.sin_port = htons(target.address.port);
      // A full send buffer counts as an error for this target instead of stalling the thread while
      // it holds the settings.
      const auto sent = ::sendto(socket.fd(), encoded->data(), encoded->size(), MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent != static_cast<ssize_t>(encoded->size())) {
        bump(status, "errors");
        status["last_error"] = "relay_send_failed";
      } else {
        bump(status, "sent");
        status["last_error"] = nullptr;
      }
    }
  }
}

} // namespace

// For one producer thread only. Head and tail count upwards and are reduced to a slot only when
// indexing: with a capacity of 8, tail 10 and head 3 mean 7 slots used and slot 2 next. On false
// the datagram has not been moved from.
bool RelayQueue::try_put(RelayDatagram&& d) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  slots_[tail % kCapacity] = std::move(d);
  // Publishes the slot written above; stored earlier, it would let take read a half-moved
  // datagram.
  tail_.store(tail + 1, std::memory_order_release);
  wake_.notify_one(); // never waits; a missed wake-up costs the consumer one short wait
  return true;
}

std::optional<RelayDatagram> RelayQueue::take(std::chrono::milliseconds timeout) {
  const auto deadline = RelayClock::now() + timeout;
  for (;;) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head != tail_.load(std::memory_order_acquire)) {
      RelayDatagram d = std::move(slots_[head % kCapacity]);
      // Only after the move out, since this hands the slot back to try_put for overwriting.
      head_.store(head + 1, std::memory_order_release);
      return d;
    }
    const auto now = RelayClock::now();
    if (now >= deadline) return std::nullopt;
    std::unique_lock lock(wake_mutex_);
    // try_put notifies without holding the mutex, so a wake-up between the check above and this
    // wait is lost. The 5 ms cap bounds that delay, and the loop checks the queue again after any
    // wake-up.
    wake_.wait_for(lock,
                   std::min<RelayClock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

// Fails only when the socket or the thread cannot be set up; an error from loading the settings is
// kept in the shared state and the relay still starts.
std::expected<std::unique_ptr<RelayHandle>, std::string>
relay_load_config(const std::optional<std::filesystem::path>& settings_path,
                  std::uint16_t receiver_port, std::uint16_t control_port) {
  LoadedRelaySettings loaded = relay_load_settings(settings_path, receiver_port, control_port);
  auto shared = std::make_shared<RelayShared>();
  {
    auto s = shared->settings.lock();
    // Must come before the targets are moved away, as it builds one status list from them.
    s->statuses = relay_target_status(loaded.targets);
    s->targets = std::move(loaded.targets);
    s->document = std::move(loaded.document);
    s->error = std::move(loaded.error);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error_text());
  // Owns the descriptor from here on, so each early return below closes it.
  Socket socket(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(system_error_text());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(system_error_text());
  auto queue = std::make_shared<RelayQueue>();
  auto thread =
      core::NamedThread::spawn("gt7-udp-relay", [queue, shared, s = std::move(socket)]() mutable {
        relay_sender_main(std::move(queue), std::move(shared), std::move(s));
      });
  if (!thread) return std::unexpected(thread.error());
  std::unique_ptr<RelayHandle> handle(new RelayHandle());
  handle->shared = std::move(shared);
  handle->queue = std::move(queue);
  handle->settings_path = settings_path;
  handle->thread = std::move(*thread);
  handle->receiver_port = receiver_port;
  handle->control_port = control_port;
  return handle;
}

void relay_offer_datagram(RelayHandle& handle, std::span<const std::uint8_t> datagram,
                          const RelayAddress& source) {
  RelayShared& shared = *handle.shared;
  // The receive thread calls this while holding the receiver's own lock, so it must not wait for a
  // relay round to finish.
  auto settings = shared.settings.try_lock();
  if (!settings) {
    shared.queue_dropped.fetch_add(1);
    return;
  }
  const json::value* enabled = json::get((*settings)->document, "enabled");
  if (!enabled || !enabled->is_bool() || !enabled->get_bool() || shared.stop.load()) return;
  if (!is_game_length(datagram.size())) {
    shared.invalid_packets.fetch_add(1);
    return;
  }
  // Copied because the receive thread reuses its buffer for the next datagram.
  RelayDatagram item{std::vector<std::uint8_t>(datagram.begin(), datagram.end()), RelayClock::now(),
                     source, (*settings)->generation};
  if (!handle.queue->try_put(std::move(item))) shared.queue_dropped.fetch_add(1);
}

bool relay_ring_contains(const std::deque<RelaySendRecord>& ring, const RelayAddress& source,
                         const core::Sha256& digest) {
  for (const RelaySendRecord& r : ring)
    if (r.digest == digest && r.source != source) return true;
  return false;
}

bool relay_is_loop_datagram(RelayHandle& handle, std::span<const std::uint8_t> datagram,
                            const RelayAddress& source) {
  RelayShared& shared = *handle.shared;
  auto ring = shared.ring.lock();
  const auto now = RelayClock::now();
  // Records are appended in time order, so the first young one ends the clean-up.
  while (!ring->empty() && now - ring->front().at > kLoopWindow)
    ring->pop_front();
  if (ring->empty()) return false;
  const bool loop = relay_ring_contains(*ring, source, core::sha256_digest(datagram));
  if (loop) shared.loop_packets.fetch_add(1);
  return loop;
}

std::optional<std::vector<std::uint8_t>>
relay_encode_variant(std::span<const std::uint8_t> received,
                     std::span<const std::uint8_t> plaintext, std::string_view format) {
  if (format == "original") return std::vector<std::uint8_t>(received.begin(), received.end());
  const auto variant = packet_variant(format);
  // A variant can be cut from a longer plaintext but not made from a shorter one; the length check
  // on the received bytes guards the seed read below.
  if (!variant || plaintext.size() < variant->length || received.size() < kMinCipherLength)
    return std::nullopt;
  return packet_encipher(plaintext, *variant, read_u32_le(received, kSeedOffset));
}

// May be called repeatedly, and the destructor does so. The flag is set before the join, which
// would otherwise not return; the swap under the lock lets only one caller join, and the join
// itself runs outside it.
void relay_stop(RelayHandle& handle) {
  if (handle.shared) handle.shared->stop.store(true);
  std::optional<core::NamedThread> thread;
  {
    std::lock_guard lock(handle.thread_lock);
    thread.swap(handle.thread);
  }
  if (thread && thread->joinable()) (void)thread->join(); // a failure of the thread is dropped
}

RelayHandle::~RelayHandle() { relay_stop(*this); }

} // namespace quill::intake
