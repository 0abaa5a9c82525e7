// The listener of the real executable against clients that misbehave: malformed, oversized,
// undecodable and stalled requests answered from a table; idle and half-sent connections by the
// thousand, at the API's port and at the overlay's, under a small descriptor limit while a lap
// is archived; the live stream's frame limit and many short-lived streams against the service's
// resident size.
#include "drive_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <fstream>
#include <sstream>

using namespace quill;
using namespace quill::service::testing;

namespace {

struct RawAnswer {
  unsigned status = 0;
  std::string body;
  bool closed = false; // the server ended the connection after the answer
};

// Sends `bytes` on a fresh connection, then reads the answer until the server closes the
// connection (or 30 s pass without a byte).
RawAnswer raw_exchange(std::uint16_t port, const std::string& bytes) {
  RawAnswer a;
  int fd = connect_loopback(port);
  if (fd < 0) return a;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break; // the server may answer and close before it has read everything
    sent += std::size_t(n);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    out.append(buf, std::size_t(n));
  a.closed = n == 0;
  ::close(fd);
  if (out.starts_with("HTTP/1.1 ")) a.status = unsigned(std::atoi(out.c_str() + 9));
  if (const auto head_end = out.find("\r\n\r\n"); head_end != std::string::npos)
    a.body = out.substr(head_end + 4);
  return a;
}

// A request with the token; a body gets its Content-Length unless `headers` frame it already.
std::string with_token(const std::string& method, const std::string& target, const Ready& r,
                       std::string headers = {}, const std::string& body = {}) {
  if (!body.empty() && headers.find("Content-Length") == std::string::npos &&
      headers.find("Transfer-Encoding") == std::string::npos)
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         r.token + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored session of one lap driven at ten times real time; empty when none was stored.
std::string drive_one_lap(const Host& host, const Ready& ready, DriveSender& sender) {
  const std::uint16_t udp = udp_port(ready);
  if (udp == 0) return {};
  hold_for_receiver(sender, ready);
  sender.start(drive_of(1), udp, 600);
  std::string id;
  eventually([&] {
    id = sqlite(host.db(), "select session_id from laps where session_id like 'gt7-%' limit 1");
    return !id.empty();
  }, std::chrono::seconds(120));
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
    id.pop_back();
  return id;
}

// The executable started, with one lap driven into it (`id` empty when none was stored).
struct OneLapHost {
  Host host;
  Ready ready;
  Child c = host.start(ready);
  DriveSender sender;
  std::string id = ready.port ? drive_one_lap(host, ready, sender) : std::string();
};

// Malformed framing is answered 431 or 400 before the access check and the connection closed; a
// query that does not decode is 400 and no parameter is silently dropped; a stored name keeps
// the import's rules; a presentation body that names nothing changes nothing.
TEST(ListenerHost, MalformedRequestsTable) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3";
  OneLapHost driven;
  auto& [host, ready, c, sender, id] = driven;
  ASSERT_NE(ready.port, 0) << c.err_text;
  ASSERT_FALSE(id.empty()) << c.err_text;
  const std::string bad_request = R"({"detail":"bad_request"})";
  const std::string too_large = R"({"detail":"request_header_too_large"})";
  const std::string bad_query = R"({"detail":"invalid_query"})";
  const std::string plain = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string record = "/api/runs/" + id + "/record";
  const std::string ten_mb(10 * 1024 * 1024, 'n');

  struct Case {
    std::string name, request;
    unsigned status;
    std::string body; // empty: not compared
  };
  const Case cases[] = {
      {"70 KB header", plain + "X-Pad: " + std::string(70'000, 'a') + "\r\n\r\n", 431, too_large},
      {"70 KB query", "GET /api/runs?q=" + std::string(70'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431, too_large},
      {"two equal Content-Length",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, bad_request},
      {"two different Content-Length",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, bad_request},
      {"Content-Length list", "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n{}",
       400, bad_request},
      {"Transfer-Encoding with Content-Length",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, bad_request},
      {"Content-Length with Transfer-Encoding",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n{}",
       400, bad_request},
      {"Transfer-Encoding not chunked",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}", 400,
       bad_request},
      {"negative Content-Length", "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       400, bad_request},
      {"huge Content-Length",
       "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400, bad_request},
      {"NUL in a header", plain + "X-Bad: a" + std::string(1, '\0') + "b\r\n\r\n", 400, bad_request},
      {"garbage request line", "\x16\x03\x01 hello\r\n\r\n", 400, bad_request},
      {"bad chunk size",
       with_token("POST", "/api/runs/new", ready, "Transfer-Encoding: chunked\r\n",
                  "zz\r\nhello\r\n0\r\n\r\n"),
       400, bad_request},
      {"body beyond its limit",
       with_token("POST", "/api/runs/new", ready, "Content-Length: 134217729\r\n"), 413,
       R"({"detail":"import_too_large"})"},
      // The body stops coming: the server's stall limit ends it, with the answer before the end.
      {"body that stops before its length",
       with_token("POST", "/api/runs/import?filename=a.quillstep", ready,
                  "Content-Length: 100000\r\n", "PK\x03\x04partial"),
       413, R"({"detail":"import_too_large"})"},
      // Queries: one bad escape used to drop every parameter.
      {"record of a lap that does not exist", with_token("GET", record + "?lap_number=99", ready),
       404, ""},
      {"same with a bad escape", with_token("GET", record + "?lap_number=99&x=%zz", ready), 400,
       bad_query},
      {"summary list with a bad escape", with_token("GET", "/api/runs?summary=true&x=%zz", ready),
       400, bad_query},
      {"bad escape in a name", with_token("GET", "/api/runs?summary=%2", ready), 400, bad_query},
      {"status route with a bad escape", with_token("GET", "/health?x=%g0", ready), 400,
       bad_query},
      // Names stored by a route.
      {"rename to 10 MB",
       with_token("PATCH", "/api/runs/" + id, ready, {}, R"({"display_name":")" + ten_mb + "\"}"),
       400, R"({"detail":"display_name_invalid"})"},
      {"rename with U+0000",
       with_token("PATCH", "/api/runs/" + id, ready, {}, R"({"display_name":"a\u0000b"})"), 400,
       R"({"detail":"display_name_invalid"})"},
      {"rename with U+0085",
       with_token("PATCH", "/api/runs/" + id, ready, {}, R"({"display_name":"a\u0085b"})"), 400,
       R"({"detail":"display_name_invalid"})"},
      {"rename to 513 characters",
       with_token("PATCH", "/api/runs/" + id, ready, {},
                  R"({"display_name":")" + std::string(513, 'x') + "\"}"),
       400, R"({"detail":"display_name_invalid"})"},
      {"rename to 512 characters outside ASCII",
       with_token("PATCH", "/api/runs/" + id, ready, {},
                  R"({"display_name":")" + [] {
                    std::string s;
                    for (int i = 0; i < 512; ++i)
                      s += "\xC3\xA9";
                    return s;
                  }() + "\"}"),
       200, ""},
      // A presentation body holding none of its members.
      {"presentation that sets nothing",
       with_token("POST", "/api/progression/profile", ready, {}, R"({"lap_number":1e999})"), 400,
       R"({"detail":"invalid_presentation"})"},
      {"presentation of an empty object",
       with_token("POST", "/api/progression/profile", ready, {}, "{}"), 400,
       R"({"detail":"invalid_presentation"})"},
  };
  for (const Case& k : cases) {
    const RawAnswer a = raw_exchange(ready.port, k.request);
    EXPECT_EQ(a.status, k.status) << k.name;
    if (!k.body.empty()) {
      EXPECT_EQ(a.body, k.body) << k.name;
    }
    EXPECT_TRUE(a.closed) << k.name;
  }

  // The refused names left the stored one as the accepted rename made it.
  std::string stored = sqlite(host.db(), "select length(display_name) from sessions where "
                                         "session_id = '" + id + "'");
  EXPECT_EQ(stored, "512\n");
  // A presentation that sets something is taken and stored; one that names nothing after it
  // leaves the stored document as it was.
  const RawAnswer chosen = raw_exchange(
      ready.port, with_token("POST", "/api/progression/profile", ready, {},
                             R"({"title":"","frame":"none","pinned":[]})"));
  EXPECT_EQ(chosen.status, 200u) << chosen.body;
  const std::filesystem::path progress = host.data() / "pilot-progress.json";
  const std::string before = file_text(progress);
  ASSERT_FALSE(before.empty());
  const RawAnswer nothing =
      raw_exchange(ready.port, with_token("POST", "/api/progression/profile", ready, {},
                                          R"({"lap_number":1e999})"));
  EXPECT_EQ(nothing.status, 400u);
  EXPECT_EQ(file_text(progress), before);

  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// A socket held open as any local process could; not handed to the helper processes (curl,
// sqlite3) that the test starts meanwhile.
int open_idle_socket(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Whether the server ended the connection: waits for its end at most `limit_s` seconds.
bool closed_by_server(int fd, int limit_s) {
  timeval tv{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// CPU seconds (user and system, all threads) that process `pid` has used so far; -1 when unknown.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto name_end = text.rfind(')'); // the command name may hold spaces
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) // fields 14 and 15: utime and stime
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Switches the overlay on at a free port of 127.0.0.1; that port, or 0.
std::uint16_t enable_overlay(const Ready& ready) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(probe);
    if (port < 1024) continue;
    const std::string answer =
        post_text(ready, "/api/obs", R"({"enabled":true,"port":)" + std::to_string(port) + "}");
    if (answer.ends_with(" 200") && answer.find(R"("active":true)") != std::string::npos)
      return port; // else the port was taken meanwhile: another one
  }
  return 0;
}

// 1,100 idle sockets under a limit of 1,024 descriptors, at the API's port and at the overlay's:
// the health route keeps answering, a lap driven through the flood is archived without a failed
// hand-off, the service does not spin while no descriptor is free, and connections that stop
// sending are ended.
TEST(ListenerHost, IdleSocketsCannotStopTheServiceOrItsArchive) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "no sqlite3 or prlimit";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1400) GTEST_SKIP() << "too few descriptors";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "flood at the overlay's port" : "flood at the API's port");
    Host host;
    Ready ready;
    Child c = host.start(ready, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
    ASSERT_NE(ready.port, 0) << c.err_text;
    const std::uint16_t udp = udp_port(ready);
    ASSERT_NE(udp, 0);
    const std::uint16_t flooded = overlay ? enable_overlay(ready) : ready.port;
    ASSERT_NE(flooded, 0) << c.err_text;

    // The drive runs through the flood: its lap is handed to the archive while the idle sockets
    // are held. At five times the console's rate the samples themselves take a small part of a
    // core.
    DriveSender sender;
    hold_for_receiver(sender, ready);
    const double cpu_before = cpu_seconds(c.pid);
    const auto flood_began = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i)
      if (int fd = open_idle_socket(flooded); fd >= 0) idle.push_back(fd);
    EXPECT_EQ(idle.size(), 1100u);
    sender.start(drive_of(1), udp, 300);

    // The health route answers the first time it is asked while every idle socket is still held
    // open on this side (it used to wait until the flooded listener let its sockets go).
    const auto asked = std::chrono::steady_clock::now();
    const RawAnswer health = raw_exchange(ready.port, get_request("/health", ready.token));
    EXPECT_EQ(health.status, 200u);
    std::printf("[ figures ] /health answered in %.3f s with 1,100 idle sockets open\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());

    // The lap reaches the archive; no hand-off failed for want of a descriptor (checked in the
    // log below).
    EXPECT_TRUE(eventually([&] {
      const std::string laps =
          sqlite(host.db(), "select count(*) from laps where session_id like 'gt7-%'");
      return !laps.empty() && laps != "0\n";
    }, std::chrono::seconds(120))) << c.err_text;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(raw_exchange(ready.port, get_request("/health", ready.token)).status, 200u);

    // Over the flood and the drive the service mostly waits: an accept tried again at once
    // whenever no descriptor is free keeps a runtime thread busy the whole time.
    const double cpu = cpu_seconds(c.pid) - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
    EXPECT_GE(cpu_before, 0.0);
    EXPECT_LT(cpu, 0.5 * wall) << cpu << " CPU seconds in " << wall << " s";
    std::printf("[ figures ] %.2f CPU seconds in %.2f s of flood and drive\n", cpu, wall);

    for (int fd : idle)
      ::close(fd);

    // Below the cap again: a header begun and never finished, and a chunked body stopped
    // halfway, are ended by the server after a few seconds of silence (generous limit: the
    // verdict is that they end at all; they used to be held for minutes).
    int half_header = open_idle_socket(flooded);
    const std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
    ::send(half_header, partial.data(), partial.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_server(half_header, 90));
    ::close(half_header);
    if (!overlay) {
      int half_body = open_idle_socket(ready.port);
      const std::string chunked =
          "POST /api/runs/new HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ready.token +
          "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc";
      ::send(half_body, chunked.data(), chunked.size(), MSG_NOSIGNAL);
      EXPECT_TRUE(closed_by_server(half_body, 90));
      ::close(half_body);
    }

    sender.stop = true;
    sender.join();
    c.write_in("shutdown\n");
    EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
    EXPECT_EQ(c.err_text.find("unable to open database file"), std::string::npos) << c.err_text;
    EXPECT_EQ(c.err_text.find("Archive flush failed"), std::string::npos) << c.err_text;
  }
}

// The overlay's port reads its request headers as the API's does: a header too large or a body
// length in doubt is answered alike on both, and the connection then ends. A page request that
// brings a body is answered too, then its connection ends.
TEST(ListenerHost, FramingFaultsAnswerAlikeOnBothPorts) {
  Host host;
  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  const std::uint16_t overlay = enable_overlay(ready);
  ASSERT_NE(overlay, 0) << c.err_text;
  const std::string bad_request = R"({"detail":"bad_request"})";
  const std::string plain = "GET /overlay HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name, request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"70 KB header", plain + "X-Pad: " + std::string(70'000, 'a') + "\r\n\r\n", 431,
       R"({"detail":"request_header_too_large"})"},
      {"two equal Content-Length", plain + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400,
       bad_request},
      {"two different Content-Length", plain + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, bad_request},
      {"Content-Length list", plain + "Content-Length: 2, 2\r\n\r\n{}", 400, bad_request},
      {"Transfer-Encoding not chunked", plain + "Transfer-Encoding: gzip\r\n\r\n{}", 400,
       bad_request},
      {"NUL in a header", plain + "X-Bad: a" + std::string(1, '\0') + "b\r\n\r\n", 400,
       bad_request},
      {"garbage request line", "\x16\x03\x01 hello\r\n\r\n", 400, bad_request},
  };
  for (const std::uint16_t port : {ready.port, overlay}) {
    SCOPED_TRACE(port == overlay ? "overlay's port" : "API's port");
    for (const Case& k : cases) {
      const RawAnswer a = raw_exchange(port, k.request);
      EXPECT_EQ(a.status, k.status) << k.name;
      EXPECT_EQ(a.body, k.body) << k.name;
      EXPECT_TRUE(a.closed) << k.name;
    }
  }
  const RawAnswer page = raw_exchange(overlay, plain + "Connection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200u);
  const RawAnswer with_body = raw_exchange(overlay, plain + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(with_body.status, 200u);
  EXPECT_TRUE(with_body.closed);

  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// One answer read from a connection that stays open: its header, and as many body bytes as its
// Content-Length says.
struct KeptAnswer {
  std::string head;
  std::string body;
  std::optional<std::size_t> length;
};
KeptAnswer read_one_answer(int fd, std::string& buffer) {
  KeptAnswer a;
  char buf[65536];
  auto fill = [&] {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) buffer.append(buf, std::size_t(n));
    return n > 0;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return a;
  a.head = buffer.substr(0, head_end + 4);
  buffer.erase(0, head_end + 4);
  std::string lower = a.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos)
    a.length = std::stoull(lower.substr(at + 18));
  const std::size_t want = a.length.value_or(0);
  while (buffer.size() < want)
    if (!fill()) break;
  a.body = buffer.substr(0, std::min(want, buffer.size()));
  buffer.erase(0, a.body.size());
  return a;
}

// A run's answer goes out as pieces around its kept text: on one kept connection the first read
// and the kept read each announce their exact length, the bodies are the run's whole JSON, and
// the connection answers the next request after them.
TEST(ListenerHost, RunAnswersFromTheKeptTextKeepTheirFramingOnAKeptConnection) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3";
  OneLapHost driven;
  auto& [host, ready, c, sender, id] = driven;
  ASSERT_NE(ready.port, 0) << c.err_text;
  ASSERT_FALSE(id.empty()) << c.err_text;
  sender.stop = true;
  sender.join();

  const int fd = connect_loopback(ready.port);
  ASSERT_GE(fd, 0);
  const auto request = [&](const std::string& method, const std::string& target) {
    const std::string bytes = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              ready.token + "\r\n\r\n";
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  };
  std::string buffer;
  const std::string path = "/api/runs/" + id;
  // The drive's last datagrams may still change the session: read until a read answers as the
  // one before it (then from the kept text).
  const auto without_ts = [](const std::string& body) {
    return body.substr(0, body.rfind(",\"ts\":"));
  };
  KeptAnswer first, kept;
  ASSERT_TRUE(eventually([&] {
    first = std::move(kept);
    if (!request("GET", path)) return false;
    kept = read_one_answer(fd, buffer);
    return !first.body.empty() && without_ts(kept.body) == without_ts(first.body);
  }));
  ASSERT_TRUE(request("GET", "/health"));
  const KeptAnswer health = read_one_answer(fd, buffer);
  ::close(fd);

  for (const KeptAnswer* a : {&first, &kept}) {
    EXPECT_TRUE(a->head.starts_with("HTTP/1.1 200")) << a->head;
    ASSERT_TRUE(a->length);
    EXPECT_EQ(a->body.size(), *a->length);
    EXPECT_TRUE(json::parse(a->body).has_value());
    EXPECT_TRUE(a->body.starts_with(R"({"run":{"session_id":")" + id + "\""))
        << a->body.substr(0, 80);
  }
  EXPECT_TRUE(health.head.starts_with("HTTP/1.1 200")) << health.head;
  EXPECT_TRUE(json::parse(health.body).has_value()) << health.body;

  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// Bodies that trickle in, a byte a second (never silent for the stall time), are answered within
// the whole body's deadline, each as its route's unreadable body, while /health answers meanwhile;
// a body that stops coming is answered the same way after the stall time.
TEST(ListenerHost, TrickledBodiesAreAnsweredWithinTheirDeadline) {
  Host host;
  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  struct Drip {
    std::string name, target;
    unsigned status;
    std::string body;
    bool silent = false; // sends nothing after its header: ended by the stall time instead
    int fd = -1;
    std::string got{};
    bool ended = false;
  };
  Drip drips[] = {
      {"route that reads JSON", "/api/runs/new", 422, R"({"detail":"invalid_json"})"},
      {"lap telemetry", "/api/runs/x/laps/1/telemetry", 422, R"({"detail":"invalid_json"})"},
      {"import", "/api/runs/import?filename=a.quillstep", 413, R"({"detail":"import_too_large"})"},
      {"silent JSON body", "/api/runs/new", 422, R"({"detail":"invalid_json"})", true},
  };
  for (Drip& d : drips) {
    d.fd = open_idle_socket(ready.port);
    ASSERT_GE(d.fd, 0);
    const std::string method = d.target.find("telemetry") != std::string::npos ? "GET" : "POST";
    const std::string head = with_token(method, d.target, ready, "Content-Length: 100000\r\n");
    ::send(d.fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  // A byte on every open body each second (the pace of the trickle, not a verdict), until every
  // one has been answered and closed; a generous overall limit ends the wait.
  bool health_asked = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    std::vector<pollfd> open;
    for (Drip& d : drips)
      if (!d.ended) {
        if (!d.silent) ::send(d.fd, "{", 1, MSG_NOSIGNAL);
        open.push_back({d.fd, POLLIN, 0});
      }
    if (open.empty() || std::chrono::steady_clock::now() > give_up) break;
    if (!health_asked) {
      health_asked = true;
      EXPECT_EQ(raw_exchange(ready.port, get_request("/health", ready.token)).status, 200u);
    }
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      if (::poll(open.data(), open.size(), int(std::max<long>(1, left.count()))) <= 0) continue;
      for (const pollfd& p : open) {
        if (!p.revents) continue;
        Drip& d = *std::find_if(std::begin(drips), std::end(drips),
                                [&](const Drip& x) { return x.fd == p.fd; });
        char buf[4096];
        const ssize_t n = ::recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
          d.got.append(buf, std::size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
          d.ended = true;
      }
      std::erase_if(open, [&](const pollfd& p) {
        return std::any_of(std::begin(drips), std::end(drips),
                           [&](const Drip& d) { return d.fd == p.fd && d.ended; });
      });
      if (open.empty()) break;
    }
  }
  for (Drip& d : drips) {
    EXPECT_TRUE(d.ended) << d.name << ": still open after 180 s";
    EXPECT_TRUE(d.got.starts_with("HTTP/1.1 " + std::to_string(d.status) + " ")) << d.name << d.got;
    EXPECT_TRUE(d.got.ends_with("\r\n\r\n" + d.body)) << d.name << d.got;
    ::close(d.fd);
  }
  EXPECT_EQ(raw_exchange(ready.port, get_request("/health", ready.token)).status, 200u);

  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Opens and closes `count` live streams one after the other.
void open_and_close_streams(const Ready& r, int count) {
  for (int i = 0; i < count; ++i) {
    WsClient client;
    if (!client.open(r.port, "/ws/live?access_token=" + r.token)) continue;
    boost::beast::error_code ec;
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
}

// Thousands of short-lived live streams leave nothing behind in the service.
TEST(ListenerHost, ShortLivedStreamsLeaveTheResidentSizeAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so the resident size tells nothing there.
  GTEST_SKIP() << "resident size under AddressSanitizer";
#endif
  Host host;
  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  open_and_close_streams(ready, 300); // the allocator's and the runtime's own first growth
  const long before = resident_kib(c.pid);
  open_and_close_streams(ready, 2000);
  const long after = resident_kib(c.pid);
  std::printf("[ figures ] resident size %ld KiB before, %ld KiB after 2,000 streams\n", before,
              after);
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 1536) << before << " -> " << after;
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

// One masked client frame header: FIN and opcode, the 64-bit length form, a zero mask key (so
// the payload goes as it stands).
std::string frame_header(bool fin, std::uint8_t opcode, std::uint64_t length) {
  std::string h;
  h.push_back(char((fin ? 0x80 : 0x00) | opcode));
  h.push_back(char(0x80 | 127));
  for (int shift = 56; shift >= 0; shift -= 8)
    h.push_back(char((length >> shift) & 0xFF));
  h.append(4, '\0');
  return h;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

// Reads exactly `n` bytes (each read waits at most the client's read limit).
std::string recv_exactly(int fd, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, std::size_t(got));
  }
  return out;
}

// The next frame from the service that is not an event (a text frame, which the stream may send
// at any time, a health notice among them), as its bytes: header and payload.
std::string next_control_frame(int fd) {
  for (;;) {
    std::string header = recv_exactly(fd, 2);
    if (header.size() < 2) return header;
    std::uint64_t length = std::uint8_t(header[1]) & 0x7F;
    if (length >= 126) {
      const std::string extended = recv_exactly(fd, length == 126 ? 2 : 8);
      header += extended;
      length = 0;
      for (char c : extended)
        length = (length << 8) | std::uint8_t(c);
    }
    std::string frame = header + recv_exactly(fd, std::size_t(length));
    if ((std::uint8_t(header[0]) & 0x0F) != 0x1) return frame;
  }
}

// Frames of 16 MiB make up a 32 MiB message that is taken; one frame of 16 MiB + 1 is refused
// with close code 1009 before its payload is read.
TEST(ListenerHost, LiveStreamFrameLimit) {
  Host host;
  Ready ready;
  Child c = host.start(ready);
  ASSERT_NE(ready.port, 0) << c.err_text;
  WsClient client;
  ASSERT_TRUE(client.open(ready.port, "/ws/live?access_token=" + ready.token, 60));
  const int fd = client.ws.next_layer().native_handle();
  const std::size_t frame = 16u << 20;
  const std::string payload(frame, 'a');
  ASSERT_TRUE(send_all(fd, frame_header(false, 0x1, frame) + payload));
  ASSERT_TRUE(send_all(fd, frame_header(true, 0x0, frame) + payload));
  // Still open: a ping is answered with a pong.
  ASSERT_TRUE(send_all(fd, std::string("\x89\x80\0\0\0\0", 6)));
  EXPECT_EQ(next_control_frame(fd), std::string("\x8A\x00", 2));
  // The header of an oversized frame and a little of its payload: the answer is a Close frame
  // with 1009 ("message too big"), then the end.
  ASSERT_TRUE(send_all(fd, frame_header(true, 0x1, frame + 1) + std::string(1024, 'a')));
  EXPECT_EQ(next_control_frame(fd), std::string("\x88\x02\x03\xF1", 4));
  c.write_in("shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

} // namespace
