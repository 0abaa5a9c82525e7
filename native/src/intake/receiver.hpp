// The UDP receiver: asks the console for telemetry with heartbeats, finds it on the local network
// when its address is not configured, receives datagrams on a real socket into a bounded queue,
// and turns them into samples when polled. All of it is reached through `receiver_op`
// ("receiver_start", "receiver_poll", "receiver_wait", "receiver_stop", "receiver_close",
// "receiver_status", "receiver_relay_get", "receiver_relay_set"); receivers live in one
// process-wide registry.
#pragma once

#include "core/json.hpp"
#include "core/named_thread.hpp"
#include "core/poison_lock.hpp"
#include "intake/decoder.hpp"
#include "intake/relay.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::intake {

inline constexpr std::size_t kReceiverQueueLimit = 2048;
inline constexpr std::size_t kReceiverLogLimit = 64;

// The receive socket's buffer holds what arrives while the receive thread is held up: two seconds
// at 600 datagrams a second (ten times the game's rate, as a fast drive sends). The kernel charges
// a queued datagram its buffer rather than its length, 1,280 bytes for each of the game's sizes
// (296 to 368 bytes) on loopback; Linux then doubles the size asked, which leaves room for network
// drivers that charge more.
inline constexpr int kReceiveBufferSeconds = 2;
inline constexpr int kReceiveBufferRate = 600;
inline constexpr int kReceiveBufferCharge = 1280;
inline constexpr int kReceiveBufferBytes =
    kReceiveBufferSeconds * kReceiveBufferRate * kReceiveBufferCharge;

struct QueuedDatagram {
  std::vector<std::uint8_t> bytes;
  std::string received_at; // RFC 3339, UTC, six fraction digits, "+00:00"
  std::chrono::steady_clock::time_point instant;
  // `receiver_sender_may_sample` for its sender when it was received.
  bool sender_may_sample = false;
};

struct ReceiverShared {
  std::deque<QueuedDatagram> queue;
  std::deque<std::string> log;
  std::string console; // empty while unknown
  std::uint64_t received_packets = 0;
  std::uint64_t queue_dropped_packets = 0;
  std::uint64_t processing_errors = 0;
  double max_processing_delay_s = 0;
  double max_processing_time_s = 0;
};

struct UdpReceiver {
  std::unique_ptr<RelayHandle> relay;
  std::string session_id;
  core::PoisonLock<ReceiverShared> shared;
  core::PoisonLock<json::object> decoder; // the receiver's DecoderState
  std::mutex join_lock;
  std::optional<core::NamedThread> thread;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Datagrams queued and taken so far: "receiver_wait" sleeps on `arrival` until they differ, so
  // the taker wakes when a datagram comes instead of after a fixed pause.
  std::atomic<std::uint64_t> queued_total{0};
  std::atomic<std::uint64_t> taken_total{0};
  std::mutex arrival_mutex;
  std::condition_variable arrival;
  // Wakes a "receiver_wait" (a datagram queued, or the receive thread ended).
  void notify_arrival();
};

// What the receive thread owns; closing the socket is the context's last act.
struct ReceiveContext {
  std::vector<std::string> candidates;
  std::chrono::nanoseconds heartbeat_interval;
  std::chrono::nanoseconds discovery_interval;
  int fd = -1;
  std::uint16_t control_port = 0;
  bool auto_discover = true;
  std::shared_ptr<UdpReceiver> receiver;
  ReceiveContext() = default;
  ReceiveContext(const ReceiveContext&) = delete;
  ReceiveContext& operator=(const ReceiveContext&) = delete;
  ~ReceiveContext();
};
void receiver_thread_main(ReceiveContext& ctx);

json::Result receiver_op(const json::value& request);

// Asks for a receive buffer of at least kReceiveBufferBytes on the socket (SO_RCVBUF, then past
// the system's limit with SO_RCVBUFFORCE where the process may, else keeping what it got) and
// answers the log line that says what the system granted. Never fails: a small buffer only
// drops datagrams sooner when the receive thread falls behind.
std::string receiver_request_buffer(int fd);

// The 253 addresses a.b.c.1 .. a.b.c.254 around the local address, without it; empty when the
// local address is not known or not IPv4.
std::vector<std::string> receiver_discovery_candidates(const json::value& config);

// Whether samples may be read from a sender's datagrams that are not the game's enciphered ones
// (JSON text, probed layouts): only from this computer and from the console the receiver was
// configured with or locked onto (`console`, empty while none is known). Anyone on the network
// can send such datagrams, and nothing in them proves they are the game's; the enciphered ones
// prove it by deciphering.
bool receiver_sender_may_sample(const RelayAddress& sender, std::string_view console);

// The datagram as an object when it is a sample in JSON text: the whole datagram is JSON text of
// one object, blanks around it allowed. The poll reads exactly these datagrams as JSON samples; the
// receive thread drops them from senders that `receiver_sender_may_sample` refuses.
std::optional<json::object> receiver_json_datagram(std::span<const std::uint8_t> datagram);

// A JSON text datagram or a game datagram into a sample. From a sender that may not give samples
// (`sender_may_sample` false) only the game's four enciphered variants are read; any other
// datagram gives no sample and leaves the state alone.
DecodeResult receiver_sample_from_datagram(std::span<const std::uint8_t> datagram,
                                           std::string_view session_id,
                                           const json::value& received_at, json::object& state,
                                           bool sender_may_sample);

json::value receiver_stats(UdpReceiver& receiver);
void receiver_log(UdpReceiver& receiver, std::string line);

} // namespace quill::intake
