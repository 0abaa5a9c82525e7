// The receive thread: heartbeats, console discovery, the console filter, the relay hand-off and
// the bounded queue.
#include "intake/packet.hpp"
#include "intake/receiver.hpp"

#include "core/time_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace quill::intake {
namespace {

constexpr std::size_t kReceiveBuffer = 8192;
constexpr std::uint8_t kHeartbeat = 'C';

bool send_heartbeat(int fd, const std::string& host, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
  return ::sendto(fd, &kHeartbeat, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
}

} // namespace

ReceiveContext::~ReceiveContext() {
  if (fd >= 0) ::close(fd);
}

void receiver_thread_main(ReceiveContext& ctx) {
  UdpReceiver& rx = *ctx.receiver;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  auto next_heartbeat = std::chrono::steady_clock::now();
  auto next_discovery = next_heartbeat;
  bool heartbeat_logged = false;
  while (!rx.stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    std::string console = rx.shared.lock()->console;
    if (!console.empty()) {
      if (now >= next_heartbeat) {
        if (send_heartbeat(ctx.fd, console, ctx.control_port) && !heartbeat_logged) {
          receiver_log(rx, "Heartbeat 'C' active -> " + console + ":" +
                               std::to_string(ctx.control_port));
          heartbeat_logged = true;
        }
        next_heartbeat = now + ctx.heartbeat_interval;
      }
    } else if (ctx.auto_discover && now >= next_discovery) {
      for (const std::string& c : ctx.candidates) {
        if (rx.stop.load()) break;
        send_heartbeat(ctx.fd, c, ctx.control_port);
      }
      next_discovery = now + ctx.discovery_interval;
    }

    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC answers the datagram's real length, so one longer than the buffer is recognised
    // and dropped rather than queued cut short.
    const ssize_t n = ::recvfrom(ctx.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) continue;
      if (e == ECONNREFUSED || e == ECONNRESET || e == EHOSTUNREACH || e == ENETUNREACH ||
          e == EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      receiver_log(rx, std::string("Telemetry receiver stopped: ") + std::strerror(e));
      break;
    }
    if (from.sin_family != AF_INET || static_cast<std::size_t>(n) > buffer.size()) continue;
    const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(n));
    const RelayAddress source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    if (relay_is_loop_datagram(*rx.relay, bytes, source)) continue;

    const auto instant = std::chrono::steady_clock::now();
    std::string received_at = core::rfc3339_micros_text(std::chrono::system_clock::now());
    const std::string sender = source.ip_text();
    // Only a datagram that really is the game's (it deciphers to the packet magic) may lock the
    // console, so a stray sender on the network cannot capture the receiver.
    const bool may_lock = ctx.auto_discover && !source.is_loopback() &&
                          packet_decrypt(bytes, std::nullopt).has_value();
    // The same test as the poll's: what this lets through is all that is ever read as JSON. A
    // sender trusted whatever the console (this computer) needs no test, so it is skipped there.
    const bool json_text =
        !receiver_sender_may_sample(source, {}) && receiver_json_datagram(bytes).has_value();
    auto shared = rx.shared.lock();
    if (shared->console.empty() && may_lock) {
      shared->console = sender;
      shared->log.push_back("Auto-discovery locked PlayStation IP: " + sender);
    }
    if (!shared->console.empty() && shared->console != sender) continue;
    // Samples in JSON text or in a probed layout come only from this computer or the console: a
    // stranger's JSON text is dropped here, its other datagrams go on but give no sample.
    const bool may_sample = receiver_sender_may_sample(source, shared->console);
    if (json_text && !may_sample) continue;
    relay_offer_datagram(*rx.relay, bytes, source);
    shared->received_packets += 1;
    if (shared->queue.size() >= kReceiverQueueLimit) {
      shared->queue_dropped_packets += 1;
      continue;
    }
    shared->queue.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                             std::move(received_at), instant, may_sample});
    rx.queued_total.fetch_add(1, std::memory_order_release);
    rx.notify_arrival();
  }
  rx.relay->shared->stop.store(true);
  rx.done.store(true);
  rx.notify_arrival();
}

std::vector<std::string> receiver_discovery_candidates(const json::value& config) {
  std::string local;
  if (auto given = json::get_string(config, "local_ipv4")) {
    local = std::string(*given);
  } else {
    // Connecting a UDP socket sends nothing; it only makes the system pick the interface that
    // leads outside, whose address is then read back.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr); // TEST-NET-1: documentation only
    sockaddr_in me{};
    socklen_t len = sizeof me;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
    ::close(fd);
    if (!ok) return {};
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) return {};
    local = text;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, local.c_str(), &a) != 1) return {};
  const std::uint32_t ip = ntohl(a.s_addr);
  std::vector<std::string> out;
  for (std::uint32_t n = 1; n <= 254; ++n) {
    if (n == (ip & 0xFF)) continue;
    out.push_back(RelayAddress{(ip & 0xFFFFFF00u) | n, 0}.ip_text());
  }
  return out;
}

} // namespace quill::intake
