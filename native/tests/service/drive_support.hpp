// Shared pieces of the tests that run the real executable with its receiver on loopback: the
// host on a temporary data directory, curl and sqlite3 as readers, the stand-in console's lap
// drive sent on a thread of its own, and a synchronous WebSocket client (Boost.Beast).
#pragma once

#include "../eventually.hpp"
#include "service_support.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace quill::service::testing {

inline std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  return run_capture("sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>/dev/null");
}

// A POST of `body` to `target`; its answer followed by a space and the HTTP status.
// The header naming the active profile, which a request needs once a profile was switched to.
inline std::string profile_header(const std::string& profile) {
  return profile.empty() ? "" : " -H 'X-QuillStep-Profile: " + profile + "'";
}

inline std::string post_text(const Ready& r, const std::string& target, const std::string& body,
                             const std::string& profile = {}) {
  return run_capture("curl -s -w ' %{http_code}' -X POST -H 'Authorization: Bearer " + r.token +
                     "'" + profile_header(profile) + " --data '" + body + "' 'http://127.0.0.1:" +
                     std::to_string(r.port) + target + "'");
}

inline json::value get_json(const Ready& r, const std::string& target,
                            const std::string& profile = {}) {
  const std::string answer = run_capture("curl -s -H 'Authorization: Bearer " + r.token + "'" +
                                         profile_header(profile) + " 'http://127.0.0.1:" +
                                         std::to_string(r.port) + target + "'");
  auto v = json::parse(answer);
  return v ? *v : json::value();
}

// The real executable on a data directory of its own, its receiver on 127.0.0.1 without console
// discovery.
struct Host {
  TempDir dir;
  std::filesystem::path data() const { return dir.path / "d"; }
  std::filesystem::path db() const { return data() / "player_runs.sqlite3"; }
  // Starts the executable without waiting for it to be ready.
  Child spawn(const std::vector<std::string>& prefix = {},
              const std::vector<std::string>& env = {}) const {
    return Child::spawn({"--experimental-native-host", "--data-dir", data().string(),
                         "--receiver-config",
                         R"({"host":"127.0.0.1","port":0,"auto_discover":false})"},
                        env, prefix);
  }
  Child start(Ready& ready, const std::vector<std::string>& prefix = {},
              const std::vector<std::string>& env = {}) {
    Child c = spawn(prefix, env);
    EXPECT_TRUE(c.read_out_lines(1)) << c.err_text;
    ready = parse_ready(c.out_text.substr(0, c.out_text.find('\n')));
    return c;
  }
};

// Sends the drive to the service's UDP port on a thread of its own at `rate` datagrams a second;
// `fields` overrides members of every datagram.
struct DriveSender {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> finished{false};
  // Called with the count sent after every hundred datagrams, before the next: a drive far
  // faster than the console's 60 a second waits there for the receiver to take what was sent,
  // since the socket's buffer holds only a fraction of a second of it.
  std::function<void(std::uint32_t)> after_burst;
  // The datagrams of the drive sent: from `first_frame` up to (not including) `end_frame`.
  std::uint32_t first_frame = 0;
  std::uint32_t end_frame = std::numeric_limits<std::uint32_t>::max();
  void start(standin::LapDrive drive, std::uint16_t port, double rate,
             json::object fields = {}) {
    thread = std::thread([this, drive = std::move(drive), port, rate, fields = std::move(fields)] {
      auto console = standin::LoopbackConsole::open();
      if (!console) return;
      const auto period = std::chrono::duration<double>(1.0 / rate);
      auto due = std::chrono::steady_clock::now();
      for (std::uint32_t i = first_frame; i < std::min(end_frame, drive.frames()) && !stop; ++i) {
        json::object f = drive.fields(i);
        for (const auto& m : fields)
          f[m.key()] = m.value();
        auto bytes = standin::console_datagram(f, "C", 0x1000 + i);
        if (bytes) (void)console->send(*bytes, port);
        sent = i + 1 - first_frame;
        // The pit visit goes at the console's own rate and without a hold, as the console tool
        // sends it: the service times the stop by its clock, and a pause would be a gap in it.
        const bool visit = drive.pit_visit(i);
        if (after_burst && sent % 100 == 0 && !visit) {
          after_burst(sent);
          due = std::chrono::steady_clock::now();
        }
        const auto step =
            visit ? std::max(period, std::chrono::duration<double>(1.0 / 60)) : period;
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
        std::this_thread::sleep_until(due);
      }
      finished = true;
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~DriveSender() {
    stop = true;
    join();
  }
};

inline std::uint16_t udp_port(const Ready& r) {
  const json::value health = get_json(r, "/health");
  const json::value* receiver = json::get(json::member_or_null(health, "telemetry"), "receiver");
  return receiver ? static_cast<std::uint16_t>(json::get_int(*receiver, "port").value_or(0)) : 0;
}

using quill::test::eventually;

// The same with a limit in seconds as a caller names it, never below the shared one.
template <class F> bool eventually(double limit_s, F done) {
  const auto asked = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(limit_s));
  return quill::test::eventually(std::move(done),
                                 std::max<std::chrono::steady_clock::duration>(
                                     asked, quill::test::kPatience));
}

// The receiver's count `name` ("received_packets", "queued_packets") in the health answer; -1
// when it is not there.
inline std::int64_t receiver_count(const Ready& r, const std::string& name,
                                   const std::string& profile = {}) {
  const json::value health = get_json(r, "/health", profile);
  const json::value* receiver = json::get(json::member_or_null(health, "telemetry"), "receiver");
  return receiver ? json::get_int(*receiver, name).value_or(-1) : -1;
}

// Every datagram that was sent has been taken from the receiver's queue: what the service does
// with them is done once this turn is over.
inline bool receiver_drained(const Ready& r, std::uint32_t sent) {
  return receiver_count(r, "received_packets") == static_cast<std::int64_t>(sent) &&
         receiver_count(r, "queued_packets") == 0;
}

// Lets `sender` hold after every hundred datagrams until the receiver of `r` has taken them
// (counted from now, so earlier drives of the same service run do not count); `profile` is the
// active profile when one was switched to.
inline void hold_for_receiver(DriveSender& sender, const Ready& r,
                              const std::string& profile = {}) {
  const std::int64_t base =
      std::max<std::int64_t>(0, receiver_count(r, "received_packets", profile));
  // A sender told to stop (the service is going away) stops waiting too.
  sender.after_burst = [r, base, profile, &sender](std::uint32_t sent) {
    eventually([&] {
      return sender.stop || receiver_count(r, "received_packets", profile) >= base + sent;
    });
  };
}

inline standin::LapDrive drive_of(int laps) {
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = laps;
  return drive;
}

inline bool health_connected(const Ready& r) {
  const json::value h = get_json(r, "/health");
  const json::value* t = json::get(h, "telemetry");
  return t && json::member_or_null(*t, "connected") == json::value(true);
}

// A synchronous WebSocket client on 127.0.0.1; every read waits at most `read_limit_s`.
struct WsClient {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  boost::beast::websocket::response_type response; // the handshake's answer
  boost::beast::flat_buffer buffer;
  bool closed = false; // the server's Close frame arrived
  boost::beast::error_code error;

  // Connects and upgrades `target`; false with `response` holding a refusal.
  bool open(std::uint16_t port, const std::string& target, int read_limit_s = 10) {
    namespace asio = boost::asio;
    boost::beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    timeval tv{read_limit_s, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.read_message_max(64 << 20);
    ws.handshake(response, "127.0.0.1", target, ec);
    return !ec;
  }
  // The next text frame; none once the connection ended (`closed` says whether by a Close).
  std::optional<std::string> read() {
    buffer.consume(buffer.size());
    ws.read(buffer, error);
    if (error) {
      closed = error == boost::beast::websocket::error::closed;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Reads until an event of `type` (its text), the end, or `limit_s` seconds.
  std::optional<std::string> read_until_type(const std::string& type, double limit_s = 30) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(limit_s));
    while (std::chrono::steady_clock::now() < end) {
      auto text = read();
      if (!text) return std::nullopt;
      auto v = json::parse(*text);
      if (v && json::get_string(*v, "type").value_or("") == type) return text;
    }
    return std::nullopt;
  }
};

} // namespace quill::service::testing
