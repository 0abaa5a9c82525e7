// Receiver figures on loopback: how long "receiver_poll" takes to drain a burst of 2,048 queued
// "C" datagrams, and the receive thread's CPU time per second while 1,000 datagrams a second
// arrive. Prints both; the drain target is well under 1 s.
#include "intake/receiver.hpp"
#include "intake/packet.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> datagram(std::uint32_t i) {
  // Zero-filled, so every field not written below reads as zero after decoding.
  std::vector<std::uint8_t> p(intake::kLengthC, 0);
  // Floats are stored as their raw IEEE bits in little-endian order, whatever the host's byte
  // order.
  auto f = [&](std::size_t at, float v) {
    intake::write_u32_le(p, at, std::bit_cast<std::uint32_t>(v));
  };
  intake::write_u32_le(p, 0, intake::kPacketMagic);
  // Moves 40 units per 60 datagrams: i = 60 gives 40.0, i = 90 gives 60.0.
  f(4, 40.0f * static_cast<float>(i) / 60.0f);
  f(16, 40.0f);
  f(40, 1.0f);
  f(60, 6000.0f);
  f(76, 40.0f);
  intake::write_u32_le(p, 112, 100 + i);
  p[116] = 1;
  // The last argument differs for each i, as does the counter at offset 112, so no two datagrams
  // of a run are alike.
  return *intake::packet_encipher(p, *intake::packet_variant("C"), 77 + i);
}

json::value call(const json::value& r) {
  auto a = intake::receiver_op(r);
  if (!a) {
    // A refused operation ends the whole benchmark, so callers use the reply without checking it.
    std::fprintf(stderr, "%s\n", a.error().c_str());
    std::exit(1);
  }
  return *a;
}

json::value op(const char* name, std::uint64_t handle) {
  json::object r;
  r["op"] = name;
  r["handle"] = handle;
  return call(r);
}

// CPU seconds used so far by the thread whose name begins with `prefix`.
double thread_cpu_seconds(const std::string& prefix) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  double seconds = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    // A prefix match, because Linux cuts thread names to 15 characters.
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may itself hold spaces or ')', so splitting starts two characters
    // after the last ')'. The first word read is then field 3 of the stat line, which is why the
    // loop counts from 3 up to utime (14) and stime (15).
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    // Both counts are in clock ticks: at 100 ticks a second, 12 + 3 ticks give 0.15 s. With no
    // matching thread the result stays -1.
    seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return seconds;
}

} // namespace

int main() {
  auto reply = call(*json::parse(
      R"({"op":"receiver_start","session_id":"bench","config":{"host":"127.0.0.1","port":0,"auto_discover":false}})"));
  const auto handle = reply.at("handle").to_number<std::uint64_t>();
  // Port 0 in the config lets the system pick a free port, so the real one has to come from the
  // reply.
  const auto port = static_cast<std::uint16_t>(reply.at("port").to_number<std::uint64_t>());
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](std::uint32_t i) {
    const auto d = datagram(i);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  auto queued = [&] {
    return op("receiver_status", handle).at("queued_packets").to_number<std::uint64_t>();
  };

  // (1) A burst of 2,048 queued datagrams, drained by polls.
  for (std::uint32_t i = 0; i < 2048; ++i) {
    send(i);
    // Waits after every 100 sends until the receiver has queued them all, so the socket's buffer
    // never has to hold more than 100 datagrams; an unpaced burst could overflow it and lose some.
    if (i % 100 == 99)
      while (queued() < i + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last pause was at i = 1999, so 48 datagrams may still be on their way; the clock starts
  // once all are queued.
  while (queued() < 2048)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = Clock::now();
  std::size_t samples = 0;
  for (;;) {
    auto r = op("receiver_poll", handle);
    // A null event means the queue is empty. An event without a sample is still drained, just not
    // counted.
    if (r.at("event").is_null()) break;
    if (!r.at("event").at("sample").is_null()) ++samples;
  }
  const double drain = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "drain of 2048 queued datagrams: %.3f s (%zu samples, %.0f polls/s; target well under 1 s)\n",
      drain, samples, 2048 / drain);

  // (2) Receive-thread CPU at 1,000 datagrams a second for 3 s, polled as they come.
  const double cpu0 = thread_cpu_seconds("gt7-udp-receiv");
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // Each due time is reckoned from the start, not from the previous send, so one late turn does
    // not slow the overall rate: i = 1500 is due at 1.5 s.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    send(10000 + i);
    // Emptying the queue each turn keeps it from growing. The polling runs on the main thread, so
    // its cost stays out of the receive thread's figure.
    while (!op("receiver_poll", handle).at("event").is_null()) {
    }
  }
  const double cpu = thread_cpu_seconds("gt7-udp-receiv") - cpu0;
  std::printf("receive thread at 1000 datagrams/s: %.1f ms CPU per second (%.2f %% of a core)\n",
              cpu / 3 * 1000, cpu / 3 * 100);
  op("receiver_close", handle);
  ::close(fd);
  return 0;
}
