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
  const auto started = op.ask(R"({"op":"receiver_start","session_id":"disc","config":{"port":0,)"
                              R"("heartbeat_interval_s":0.2,"discovery_probe_interval_s":0.5}})");
  ASSERT_TRUE(started.is_object()) << json::write_compact(started);
  const std::string handle = json::write_compact(started.at("handle"));
  const auto port = static_cast<std::uint16_t>(started.at("port").to_number<std::uint64_t>());
  const std::string status_req = R"({"op":"receiver_status","handle":)" + handle + "}";
  const std::string poll_req = R"({"op":"receiver_poll","handle":)" + handle + "}";
  const sockaddr_in receiver_at = address(kReceiverIp, port);

  std::vector<std::string> statuses;
  std::vector<json::value> events; // every polled "event", in order
  auto drain = [&] {
    for (int i = 0; i < 50; ++i) {
      const auto r = op.ask(poll_req);
      if (!r.is_object()) return;
      for (const auto& s : r.at("statuses").as_array())
        statuses.emplace_back(s.as_string());
      if (r.at("event").is_null()) return;
      events.push_back(r.at("event"));
    }
  };
  auto saw = [&](const std::string& line) {
    return std::find(statuses.begin(), statuses.end(), line) != statuses.end();
  };
  auto status_when = [&](const std::function<bool(const json::value&)>& done) {
    json::value s;
    test::eventually([&] {
      s = op.ask(status_req);
      return !s.is_object() || done(s);
    });
    return s;
  };
  auto received = [](const json::value& s) {
    return s.at("received_packets").to_number<std::uint64_t>();
  };

  // The receiver found its own address on the link and scans the other 253 hosts of its /24; the
  // console, one of them, gets the heartbeat byte from the receiver's bound port.
  drain();
  EXPECT_TRUE(saw("Auto-discovery scanning 253 hosts on local /24...")) << statuses.size();
  const auto heartbeat = receive(console, 60'000);
  ASSERT_TRUE(heartbeat) << "no heartbeat reached the console";
  EXPECT_EQ(heartbeat->bytes, std::vector<std::uint8_t>{'C'});
  char from[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &heartbeat->from.sin_addr, from, sizeof from);
  EXPECT_STREQ(from, kReceiverIp);
  EXPECT_EQ(ntohs(heartbeat->from.sin_port), port);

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
  events.clear();
  for (const auto& d : json_samples)
    ASSERT_TRUE(send_to(stray, d, receiver_at));
  for (const auto* d : {&noise, &tampered})
    ASSERT_TRUE(send_to(stray, *d, receiver_at));
  auto s = status_when([&](const json::value& v) { return received(v) >= 2; });
  EXPECT_EQ(received(s), 2u) << json::write_compact(s);
  EXPECT_EQ(s.at("playstation_ip"), json::value(""));
  drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("payload"), json::value(core::base64_encode(noise)));
  EXPECT_EQ(events[1].at("payload"), json::value(core::base64_encode(tampered)));
  for (const auto& e : events)
    EXPECT_TRUE(e.at("sample").is_null()) << json::write_compact(e);
  EXPECT_FALSE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& l) {
    return l.starts_with("Auto-discovery locked");
  }));

  // The console answers its heartbeat with an enciphered datagram: the receiver locks onto it.
  const auto first = *standin::console_datagram(standin::console_drive_fields(0), "C", 0x7001);
  ASSERT_TRUE(send_to(console, first, heartbeat->from));
  s = status_when([&](const json::value& v) { return v.at("playstation_ip") != json::value(""); });
  EXPECT_EQ(s.at("playstation_ip"), json::value(kConsoleIp)) << json::write_compact(s);
  EXPECT_EQ(received(s), 3u);
  drain();
  EXPECT_TRUE(saw(std::string("Auto-discovery locked PlayStation IP: ") + kConsoleIp));
  // Heartbeats now go to the locked address alone.
  const auto next = receive(console, 60'000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, std::vector<std::uint8_t>{'C'});
  test::eventually([&] {
    drain();
    return saw(std::string("Heartbeat 'C' active -> ") + kConsoleIp + ":" +
               std::to_string(kControlPort));
  });
  EXPECT_TRUE(saw(std::string("Heartbeat 'C' active -> ") + kConsoleIp + ":" +
                  std::to_string(kControlPort)));

  // Once locked, the stray sender is dropped and does not replace the console.
  ASSERT_TRUE(send_to(stray, noise, receiver_at));
  ASSERT_TRUE(send_to(stray, tampered, receiver_at));
  const auto second = *standin::console_datagram(standin::console_drive_fields(1), "C", 0x7002);
  ASSERT_TRUE(send_to(console, second, heartbeat->from));
  s = status_when([&](const json::value& v) { return received(v) >= 4; });
  std::this_thread::sleep_for(200ms);
  s = op.ask(status_req);
  EXPECT_EQ(received(s), 4u) << json::write_compact(s);
  EXPECT_EQ(s.at("playstation_ip"), json::value(kConsoleIp));

  // The locked console's own JSON text, with a blank in front, is read as a sample; such a text
  // from the stray sender, sent first, is not counted.
  drain();
  events.clear();
  const auto console_json = bytes_of(R"( {"speed_kph":88,"rpm":4000})");
  ASSERT_TRUE(send_to(stray, bytes_of(R"( {"speed_kph":77,"rpm":4000})"), receiver_at));
  ASSERT_TRUE(send_to(console, console_json, heartbeat->from));
  s = status_when([&](const json::value& v) { return received(v) >= 5; });
  EXPECT_EQ(received(s), 5u) << json::write_compact(s);
  drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("payload"), json::value(core::base64_encode(console_json)));
  EXPECT_EQ(events[0].at("sample").at("speed_kph"), json::value(88.0))
      << json::write_compact(events[0]);
  EXPECT_TRUE(op.ask(R"({"op":"receiver_close","handle":)" + handle + "}").is_null());
}

} // namespace
