// Console discovery end to end, inside two network namespaces this test creates and deletes: the
// receiver (a quillstep-op process) lives in one, a stand-in console and a stray sender in the
// other, joined by a veth pair. No datagram can leave those two namespaces.
#include "../eventually.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "intake/packet.hpp"
#include "intake/receiver.hpp"
#include "op_process.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quill;
using namespace std::chrono_literals;
using test::OpProcess;

// Addresses of the namespaces' own link; they exist nowhere else.
constexpr const char* kReceiverIp = "10.231.7.1";
constexpr const char* kConsoleIp = "10.231.7.2";
constexpr const char* kStrayIp = "10.231.7.3";
constexpr std::uint16_t kControlPort = 33739;

std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (std::filesystem::exists(p)) return p;
  return "ip";
}

// Runs a command without a shell, its output silenced; answers its exit status (-1: no status).
int run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two namespaces and the veth pair between them; the destructor deletes both namespaces, which
// also removes the veth pair.
class NamespacePair {
public:
  NamespacePair()
      : receiver_("quill-disc-r-" + std::to_string(::getpid())),
        console_("quill-disc-c-" + std::to_string(::getpid())) {}
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  ~NamespacePair() {
    if (created_ >= 2) run({ip_, "netns", "del", console_});
    if (created_ >= 1) run({ip_, "netns", "del", receiver_});
  }

  // False when the system refuses to create a namespace.
  bool add() {
    if (run({ip_, "netns", "add", receiver_}) != 0) return false;
    created_ = 1;
    if (run({ip_, "netns", "add", console_}) != 0) return false;
    created_ = 2;
    return true;
  }

  // The failing command, or empty once the link is up. The veth ends are created directly inside
  // the namespaces, never in the machine's own.
  std::string link() {
    const std::string r_dev = "qsr" + std::to_string(::getpid());
    const std::string c_dev = "qsc" + std::to_string(::getpid());
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "-n", receiver_, "link", "add", r_dev, "type", "veth", "peer", "name", c_dev, "netns",
         console_},
        {ip_, "-n", receiver_, "addr", "add", std::string(kReceiverIp) + "/24", "dev", r_dev},
        {ip_, "-n", console_, "addr", "add", std::string(kConsoleIp) + "/24", "dev", c_dev},
        {ip_, "-n", console_, "addr", "add", std::string(kStrayIp) + "/24", "dev", c_dev},
        {ip_, "-n", receiver_, "link", "set", r_dev, "up"},
        {ip_, "-n", receiver_, "link", "set", "lo", "up"},
        {ip_, "-n", console_, "link", "set", c_dev, "up"},
        // A default route inside the receiver's namespace, so the receiver's own probe for its
        // local address finds the link's address (the probe only connects; it sends nothing).
        {ip_, "-n", receiver_, "route", "add", "default", "via", kConsoleIp},
    };
    for (const auto& s : steps) {
      if (run(s) != 0) {
        std::string text;
        for (const auto& a : s)
          text += a + " ";
        return text;
      }
    }
    return {};
  }

  const std::string& receiver() const { return receiver_; }
  const std::string& console() const { return console_; }
  const std::string& ip() const { return ip_; }

private:
  std::string ip_ = ip_tool();
  std::string receiver_, console_;
  int created_ = 0;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A UDP socket created and bound inside the namespace `ns`. Only a short-lived thread enters the
// namespace; the socket stays in it, and this process's other threads stay where they are.
int udp_socket_in(const std::string& ns, const char* ip, std::uint16_t port) {
  int result = -1;
  std::thread([&] {
    const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!entered) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(ip, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      result = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }).join();
  return result;
}

bool send_to(const Fd& s, const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
  return ::sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

struct Received {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from{};
};

std::optional<Received> receive(const Fd& s, int timeout_ms) {
  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  Received r;
  r.bytes.resize(8192);
  socklen_t len = sizeof r.from;
  const auto n = ::recvfrom(s.fd, r.bytes.data(), r.bytes.size(), 0,
                            reinterpret_cast<sockaddr*>(&r.from), &len);
  if (n < 0) return std::nullopt;
  r.bytes.resize(static_cast<std::size_t>(n));
  return r;
}

// A receiver in a quillstep-op process, with what its polls brought so far.
struct PolledReceiver {
  explicit PolledReceiver(OpProcess& process) : op(process) {}
  OpProcess& op;
  std::string handle;
  std::uint16_t port = 0;
  std::vector<std::string> statuses;
  std::vector<json::value> events; // every polled "event", in order

  // False when the start failed.
  bool start(const std::string& config) {
    const auto started =
        op.ask(R"({"op":"receiver_start","session_id":"disc","config":)" + config + "}");
    EXPECT_TRUE(started.is_object()) << json::write_compact(started);
    if (!started.is_object()) return false;
    handle = json::write_compact(started.at("handle"));
    port = static_cast<std::uint16_t>(started.at("port").to_number<std::uint64_t>());
    return true;
  }
  json::value ask(const char* name) {
    return op.ask(R"({"op":")" + std::string(name) + R"(","handle":)" + handle + "}");
  }
  json::value status() { return ask("receiver_status"); }
  void drain() {
    for (int i = 0; i < 50; ++i) {
      const auto r = ask("receiver_poll");
      if (!r.is_object()) return;
      for (const auto& s : r.at("statuses").as_array())
        statuses.emplace_back(s.as_string());
      if (r.at("event").is_null()) return;
      events.push_back(r.at("event"));
    }
  }
  bool saw(const std::string& line) const {
    return std::find(statuses.begin(), statuses.end(), line) != statuses.end();
  }
  json::value status_when(const std::function<bool(const json::value&)>& done) {
    json::value s;
    test::eventually([&] {
      s = status();
      return !s.is_object() || done(s);
    });
    return s;
  }
};

std::uint64_t received(const json::value& status) {
  return status.at("received_packets").to_number<std::uint64_t>();
}

TEST(ReceiverDiscovery, LocksOnlyOntoTheConsoleWhoseDatagramsDecipher) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  NamespacePair nets;
  if (!nets.add()) GTEST_SKIP() << "the system refused `ip netns add`";
  const std::string failed = nets.link();
  ASSERT_TRUE(failed.empty()) << "failed: " << failed;

  // The console's socket listens on the control port before the receiver starts scanning.
  Fd console(udp_socket_in(nets.console(), kConsoleIp, kControlPort));
  Fd stray(udp_socket_in(nets.console(), kStrayIp, 0));
  ASSERT_GE(console.fd, 0);
  ASSERT_GE(stray.fd, 0);

  OpProcess op({nets.ip(), "netns", "exec", nets.receiver()});
  PolledReceiver rx(op);
  ASSERT_TRUE(
      rx.start(R"({"port":0,"heartbeat_interval_s":0.2,"discovery_probe_interval_s":0.5})"));
  const sockaddr_in receiver_at = address(kReceiverIp, rx.port);

  // The receiver found its own address on the link and scans the other 253 hosts of its /24; the
  // console, one of them, gets the heartbeat byte from the receiver's bound port.
  rx.drain();
  EXPECT_TRUE(rx.saw("Auto-discovery scanning 253 hosts on local /24...")) << rx.statuses.size();
  const auto heartbeat = receive(console, 60'000);
  ASSERT_TRUE(heartbeat) << "no heartbeat reached the console";
  EXPECT_EQ(heartbeat->bytes, std::vector<std::uint8_t>{'C'});
  char from[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &heartbeat->from.sin_addr, from, sizeof from);
  EXPECT_STREQ(from, kReceiverIp);
  EXPECT_EQ(ntohs(heartbeat->from.sin_port), rx.port);

  // A stray sender whose datagrams do not decipher: JSON samples, bare and with blanks around
  // them, then noise and a console datagram with one byte changed. Samples in JSON text come only
  // from this computer or the console, so the JSON ones are dropped uncounted; the binary ones
  // are kept while no console is known; none locks. The JSON ones go first: the receiver takes
  // datagrams in order, so once the two binary ones are counted, all JSON ones were seen.
  std::vector<std::uint8_t> noise(368);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  auto tampered = *standin::console_datagram(standin::console_drive_fields(0), "C", 0x5151);
  tampered[1] ^= 0x40;
  auto bytes_of = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  const std::string json_text = R"({"speed_kph":100,"rpm":5000})";
  const std::vector<std::vector<std::uint8_t>> json_samples = {
      bytes_of(json_text), bytes_of(" " + json_text), bytes_of("\r\n\t" + json_text + "\n"),
      bytes_of(
          R"(  {"speed_kph":100,"rpm":5000,"throttle":50,"brake":0,"gear":3,"lap_number":2})")};
  for (const auto& d : json_samples) {
    ASSERT_TRUE(intake::receiver_json_datagram(d)) << "fixture is no JSON sample";
    ASSERT_FALSE(intake::packet_decrypt(d, std::nullopt)) << "fixture deciphers";
  }
  for (const auto* d : {&noise, &tampered})
    ASSERT_FALSE(intake::packet_decrypt(*d, std::nullopt)) << "fixture deciphers";
  rx.events.clear();
  for (const auto& d : json_samples)
    ASSERT_TRUE(send_to(stray, d, receiver_at));
  for (const auto* d : {&noise, &tampered})
    ASSERT_TRUE(send_to(stray, *d, receiver_at));
  auto s = rx.status_when([&](const json::value& v) { return received(v) >= 2; });
  EXPECT_EQ(received(s), 2u) << json::write_compact(s);
  EXPECT_EQ(s.at("playstation_ip"), json::value(""));
  rx.drain();
  ASSERT_EQ(rx.events.size(), 2u);
  EXPECT_EQ(rx.events[0].at("payload"), json::value(core::base64_encode(noise)));
  EXPECT_EQ(rx.events[1].at("payload"), json::value(core::base64_encode(tampered)));
  for (const auto& e : rx.events)
    EXPECT_TRUE(e.at("sample").is_null()) << json::write_compact(e);
  EXPECT_FALSE(std::any_of(rx.statuses.begin(), rx.statuses.end(), [](const std::string& l) {
    return l.starts_with("Auto-discovery locked");
  }));

  // The console answers its heartbeat with an enciphered datagram: the receiver locks onto it.
  const auto first = *standin::console_datagram(standin::console_drive_fields(0), "C", 0x7001);
  ASSERT_TRUE(send_to(console, first, heartbeat->from));
  s = rx.status_when(
      [&](const json::value& v) { return v.at("playstation_ip") != json::value(""); });
  EXPECT_EQ(s.at("playstation_ip"), json::value(kConsoleIp)) << json::write_compact(s);
  EXPECT_EQ(received(s), 3u);
  rx.drain();
  EXPECT_TRUE(rx.saw(std::string("Auto-discovery locked PlayStation IP: ") + kConsoleIp));
  // Heartbeats now go to the locked address alone.
  const auto next = receive(console, 60'000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, std::vector<std::uint8_t>{'C'});
  test::eventually([&] {
    rx.drain();
    return rx.saw(std::string("Heartbeat 'C' active -> ") + kConsoleIp + ":" +
                  std::to_string(kControlPort));
  });
  EXPECT_TRUE(rx.saw(std::string("Heartbeat 'C' active -> ") + kConsoleIp + ":" +
                     std::to_string(kControlPort)));

  // Once locked, the stray sender is dropped and does not replace the console.
  ASSERT_TRUE(send_to(stray, noise, receiver_at));
  ASSERT_TRUE(send_to(stray, tampered, receiver_at));
  const auto second = *standin::console_datagram(standin::console_drive_fields(1), "C", 0x7002);
  ASSERT_TRUE(send_to(console, second, heartbeat->from));
  s = rx.status_when([&](const json::value& v) { return received(v) >= 4; });
  std::this_thread::sleep_for(200ms);
  s = rx.status();
  EXPECT_EQ(received(s), 4u) << json::write_compact(s);
  EXPECT_EQ(s.at("playstation_ip"), json::value(kConsoleIp));

  // The locked console's own JSON text, with a blank in front, is read as a sample; such a text
  // from the stray sender, sent first, is not counted.
  rx.drain();
  rx.events.clear();
  const auto console_json = bytes_of(R"( {"speed_kph":88,"rpm":4000})");
  ASSERT_TRUE(send_to(stray, bytes_of(R"( {"speed_kph":77,"rpm":4000})"), receiver_at));
  ASSERT_TRUE(send_to(console, console_json, heartbeat->from));
  s = rx.status_when([&](const json::value& v) { return received(v) >= 5; });
  EXPECT_EQ(received(s), 5u) << json::write_compact(s);
  rx.drain();
  ASSERT_EQ(rx.events.size(), 1u);
  EXPECT_EQ(rx.events[0].at("payload"), json::value(core::base64_encode(console_json)));
  EXPECT_EQ(rx.events[0].at("sample").at("speed_kph"), json::value(88.0))
      << json::write_compact(rx.events[0]);
  EXPECT_TRUE(rx.ask("receiver_close").is_null());
}

// A datagram of no game length in the default probed layout: a 4-byte header, then speed, rpm,
// throttle, brake, gear, steering, x, y, z, lap distance and lap number as little-endian floats.
std::vector<std::uint8_t> probed_datagram(const std::array<double, 11>& fields) {
  std::vector<std::uint8_t> d(48, 0);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(fields[i]));
    for (int b = 0; b < 4; ++b)
      d[4 + 4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return d;
}

// The probed datagram that carries a sample's own values, so it continues that sample's stream.
std::vector<std::uint8_t> probed_like(const json::value& sample) {
  auto n = [&](const char* key) { return sample.at(key).to_number<double>(); };
  return probed_datagram({n("speed_kph"), n("rpm"), 0.5, 0, n("gear"), 0, n("pos_x"), n("pos_y"),
                          n("pos_z"), n("lap_distance_m"), n("lap_number")});
}

TEST(ReceiverDiscovery, ProbedLayoutsAndJsonSamplesComeOnlyFromLoopbackOrTheConsole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  NamespacePair nets;
  if (!nets.add()) GTEST_SKIP() << "the system refused `ip netns add`";
  const std::string failed = nets.link();
  ASSERT_TRUE(failed.empty()) << "failed: " << failed;
  Fd console(udp_socket_in(nets.console(), kConsoleIp, kControlPort));
  Fd stray(udp_socket_in(nets.console(), kStrayIp, 0));
  Fd local(udp_socket_in(nets.receiver(), "127.0.0.1", 0));
  ASSERT_GE(console.fd, 0);
  ASSERT_GE(stray.fd, 0);
  ASSERT_GE(local.fd, 0);

  OpProcess op({nets.ip(), "netns", "exec", nets.receiver()});
  // One receiver that finds the console by discovery, one configured with its address.
  PolledReceiver found(op), configured(op);
  ASSERT_TRUE(found.start(R"({"port":0,"discovery_probe_interval_s":0.5})"));
  ASSERT_TRUE(configured.start(
      std::string(R"({"port":0,"auto_discover":false,"playstation_ip":")") + kConsoleIp + R"("})"));
  const sockaddr_in found_at = address(kReceiverIp, found.port);
  const sockaddr_in found_local = address("127.0.0.1", found.port);
  const sockaddr_in configured_at = address(kReceiverIp, configured.port);

  const std::string text = R"({"speed_kph":100,"rpm":5000,"gear":3,"lap_number":2})";
  const std::vector<std::uint8_t> json_sample(text.begin(), text.end());
  const auto probed = probed_datagram({120, 6000, 0.5, 0, 3, 10, 1, 2, 3, 500, 2});
  ASSERT_TRUE(intake::receiver_json_datagram(json_sample));
  ASSERT_FALSE(intake::is_game_length(probed.size()));
  auto sample_of = [](const json::value& event) { return event.at("sample"); };

  // No console known yet: the stranger's JSON text is dropped uncounted, its probed datagram is
  // counted but gives no sample; the same datagram from this computer gives one. (The two come
  // over different links, so either may be taken first.)
  ASSERT_TRUE(send_to(stray, json_sample, found_at));
  ASSERT_TRUE(send_to(stray, probed, found_at));
  ASSERT_TRUE(send_to(local, probed, found_local));
  auto s = found.status_when([](const json::value& v) { return received(v) >= 2; });
  EXPECT_EQ(received(s), 2u) << json::write_compact(s);
  EXPECT_EQ(s.at("playstation_ip"), json::value(""));
  found.drain();
  ASSERT_EQ(found.events.size(), 2u);
  std::vector<json::value> samples;
  for (const auto& e : found.events) {
    EXPECT_EQ(e.at("payload"), json::value(core::base64_encode(probed)));
    if (!sample_of(e).is_null()) samples.push_back(sample_of(e));
  }
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("speed_kph"), json::value(120.0));
  EXPECT_EQ(samples[0].at("extras").at("source"), json::value("binary-gt7"));

  // The console's enciphered answer locks it; afterwards the stranger is dropped whatever it
  // sends, and the console's own probed datagram gives a sample.
  const auto game = *standin::console_datagram(standin::console_drive_fields(0), "C", 0x7101);
  ASSERT_TRUE(send_to(console, game, found_at));
  s = found.status_when([](const json::value& v) { return received(v) >= 3; });
  EXPECT_EQ(s.at("playstation_ip"), json::value(kConsoleIp)) << json::write_compact(s);
  found.drain();
  ASSERT_EQ(found.events.size(), 3u);
  const json::value game_sample = sample_of(found.events[2]);
  ASSERT_TRUE(game_sample.is_object()) << json::write_compact(found.events[2]);
  const auto from_console = probed_like(game_sample);
  ASSERT_TRUE(send_to(stray, json_sample, found_at));
  ASSERT_TRUE(send_to(stray, probed, found_at));
  ASSERT_TRUE(send_to(console, from_console, found_at));
  s = found.status_when([](const json::value& v) { return received(v) >= 4; });
  EXPECT_EQ(received(s), 4u) << json::write_compact(s);
  found.drain();
  ASSERT_EQ(found.events.size(), 4u);
  EXPECT_EQ(found.events[3].at("payload"), json::value(core::base64_encode(from_console)));
  ASSERT_TRUE(sample_of(found.events[3]).is_object()) << json::write_compact(found.events[3]);
  EXPECT_EQ(sample_of(found.events[3]).at("extras").at("source"), json::value("binary-gt7"));

  // A configured console: the same.
  ASSERT_TRUE(send_to(stray, json_sample, configured_at));
  ASSERT_TRUE(send_to(stray, probed, configured_at));
  ASSERT_TRUE(send_to(console, probed, configured_at));
  s = configured.status_when([](const json::value& v) { return received(v) >= 1; });
  EXPECT_EQ(received(s), 1u) << json::write_compact(s);
  configured.drain();
  ASSERT_EQ(configured.events.size(), 1u);
  EXPECT_EQ(configured.events[0].at("payload"), json::value(core::base64_encode(probed)));
  EXPECT_TRUE(sample_of(configured.events[0]).is_object())
      << json::write_compact(configured.events[0]);
  EXPECT_TRUE(found.ask("receiver_close").is_null());
  EXPECT_TRUE(configured.ask("receiver_close").is_null());
}

} // namespace
