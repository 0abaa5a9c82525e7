// The relay: forwards the game datagrams a receiver keeps to up to eight listeners, each as
// received or re-enciphered as the packet variant it asks for, on a thread of its own
// ("gt7-udp-relay"); keeps its settings in `telemetry-relay.json`; and recognises its own sends
// when they come back so that the receiver can drop them.
//
// The receive thread only ever tries the settings lock and puts into a bounded queue without
// waiting, so it never stalls on the relay.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/named_thread.hpp"
#include "core/poison_lock.hpp"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quill::intake {

using RelayClock = std::chrono::steady_clock;

// An IPv4 sender or target: address in host byte order and port.
struct RelayAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
  friend auto operator<=>(const RelayAddress&, const RelayAddress&) = default;
  bool is_loopback() const { return (ip >> 24) == 127; }
  std::string ip_text() const;
};

struct RelayTarget {
  RelayAddress address;
  std::string format; // "original", "A", "B", "~" or "C"
};

struct RelaySendRecord {
  core::Sha256 digest;
  RelayAddress source;
  RelayClock::time_point at;
};

// What the settings lock guards.
struct RelaySettings {
  std::vector<RelayTarget> targets;
  json::array statuses; // one RelayTargetStatus per target, same order
  std::optional<std::string> error;
  json::value document;
  std::uint64_t generation = 0;
};

struct RelayShared {
  core::PoisonLock<RelaySettings> settings;
  core::PoisonLock<std::deque<RelaySendRecord>> ring;
  std::atomic<std::uint64_t> queue_dropped{0};
  std::atomic<std::uint64_t> invalid_packets{0};
  std::atomic<std::uint64_t> loop_packets{0};
  std::atomic<bool> stop{false};
};

struct RelayDatagram {
  std::vector<std::uint8_t> bytes;
  RelayClock::time_point queued;
  RelayAddress source;
  std::uint64_t generation = 0;
};

// A bounded single-producer single-consumer queue whose put never waits.
class RelayQueue {
public:
  static constexpr std::size_t kCapacity = 256;
  bool try_put(RelayDatagram&& d); // false when full
  // Waits at most `timeout` for the next item.
  std::optional<RelayDatagram> take(std::chrono::milliseconds timeout);

private:
  std::array<RelayDatagram, kCapacity> slots_;
  std::atomic<std::size_t> head_{0}, tail_{0}; // head: next to take; tail: next to fill
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

// The relay a receiver owns; dropping it stops the thread and waits for it.
class RelayHandle {
public:
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;
  ~RelayHandle();

  std::shared_ptr<RelayShared> shared;
  std::shared_ptr<RelayQueue> queue;
  std::optional<std::filesystem::path> settings_path;
  std::mutex thread_lock;
  std::optional<core::NamedThread> thread;
  std::mutex save_lock;
  std::uint16_t receiver_port = 0;
  std::uint16_t control_port = 0;

private:
  friend std::expected<std::unique_ptr<RelayHandle>, std::string>
  relay_load_config(const std::optional<std::filesystem::path>&, std::uint16_t, std::uint16_t);
  RelayHandle() = default;
};

// Settings.
json::value relay_default_config();
std::expected<std::vector<RelayTarget>, std::string>
relay_validate_config(const json::value& document, std::uint16_t receiver_port,
                      std::uint16_t control_port);
std::expected<RelayTarget, std::string> relay_parse_target(const json::value& target,
                                                           std::set<RelayAddress>& seen,
                                                           std::uint16_t receiver_port,
                                                           std::uint16_t control_port);
json::array relay_target_status(const std::vector<RelayTarget>& targets);
json::array relay_target_json(const std::vector<RelayTarget>& targets);
struct LoadedRelaySettings {
  json::value document;
  std::vector<RelayTarget> targets;
  std::optional<std::string> error;
};
LoadedRelaySettings relay_load_settings(const std::optional<std::filesystem::path>& path,
                                        std::uint16_t receiver_port, std::uint16_t control_port);
json::Result relay_save_config(RelayHandle& handle, const json::value& document);
json::value relay_status(RelayHandle& handle);

// Sender and loop check.
std::expected<std::unique_ptr<RelayHandle>, std::string>
relay_load_config(const std::optional<std::filesystem::path>& settings_path,
                  std::uint16_t receiver_port, std::uint16_t control_port);
void relay_offer_datagram(RelayHandle& handle, std::span<const std::uint8_t> datagram,
                          const RelayAddress& source);
bool relay_is_loop_datagram(RelayHandle& handle, std::span<const std::uint8_t> datagram,
                            const RelayAddress& source);
std::optional<std::vector<std::uint8_t>>
relay_encode_variant(std::span<const std::uint8_t> received,
                     std::span<const std::uint8_t> plaintext, std::string_view format);
bool relay_ring_contains(const std::deque<RelaySendRecord>& ring, const RelayAddress& source,
                         const core::Sha256& digest);
void relay_stop(RelayHandle& handle);

} // namespace quill::intake
