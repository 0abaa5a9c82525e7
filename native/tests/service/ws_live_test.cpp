// The live WebSocket stream through the real listener: python3-websockets clients for the
// stream itself, raw sockets for the handshakes that clients normalise.
#include "service/embedded.hpp"
#include "service/ws_live.hpp"
#include "../eventually.hpp"
#include "service_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace quill;
using namespace quill::service;
using namespace quill::service::testing;

namespace {

const std::string kClient = std::string(QUILL_SOURCE_DIR) + "/native/tests/service/ws_client.py";

// A service whose worker sets the engine's runtime members given and then waits, and whose
// profile check passes while `passes_left` is not used up (negative: never) and the named
// profile, if any, is "legacy".
struct LiveService {
  TempDir dir;
  RecordingLog log;
  std::shared_ptr<std::atomic<int>> passes_left = std::make_shared<std::atomic<int>>(-1);
  std::optional<ServiceState> state;
  std::optional<EmbeddedService> service;

  explicit LiveService(json::object runtime = {}) {
    EmbeddedServiceConfig c;
    c.data_dir = dir.path / "data";
    c.log_sink = log.sink();
    c.modules = service_standin_modules();
    auto ready = std::make_shared<std::promise<ServiceState>>();
    c.modules.telemetry_worker = [ready, runtime](const ServiceState& s, ShutdownSender) {
      {
        auto t = s.telemetry->lock();
        for (const auto& m : runtime)
          t->engine.runtime.as_object()[m.key()] = m.value();
      }
      ready->set_value(s);
      s.shutdown.wait();
      return Outcome{};
    };
    c.modules.live_ws = live_ws_upgrade_route(
        [left = passes_left](const ServiceState&,
                             const RequestHeaders& headers) -> std::expected<void, core::ApiError> {
          const core::ApiError changed{409, "local_profile_changed"};
          for (const auto& [k, v] : headers)
            if (k == "X-QuillStep-Profile" && v != "legacy") return std::unexpected(changed);
          if (left->load() < 0) return {};
          if (left->fetch_sub(1) <= 0) return std::unexpected(changed);
          return {};
        });
    auto s = service_start(std::move(c));
    if (!s) throw std::runtime_error(s.error());
    service.emplace(std::move(*s));
    state = ready->get_future().get();
  }

  std::string url(const std::string& query = "") const {
    return "ws://127.0.0.1:" + std::to_string(service->port) +
           "/ws/live?access_token=" + service->token + query;
  }
  // Waits until exactly `n` live-stream subscribers exist (the sessions that are open).
  bool wait_subscribers(std::size_t n) const {
    return test::eventually([&] { return state->live_events.receiver_count() == n; });
  }
};

// A python client running in the background, its output read line by line as it comes;
// `lines()` waits for it to end.
struct Client {
  std::mutex mutex;
  std::vector<std::string> got;
  std::thread reader;
  explicit Client(const std::string& url, const std::string& args = "") {
    const std::string command =
        "/usr/bin/python3 '" + kClient + "' '" + url + "' " + args + " 2>&1";
    reader = std::thread([this, command] {
      FILE* p = ::popen(command.c_str(), "r");
      if (!p) return;
      char line[65536];
      while (std::fgets(line, sizeof line, p)) {
        std::lock_guard lock(mutex);
        got.emplace_back(line);
      }
      ::pclose(p);
    });
  }
  ~Client() {
    if (reader.joinable()) reader.join();
  }
  // Waits until the client has printed `n` lines.
  bool wait_lines(std::size_t n) {
    return test::eventually([&] {
      std::lock_guard lock(mutex);
      return got.size() >= n;
    });
  }
  std::vector<json::value> lines() {
    if (reader.joinable()) reader.join();
    std::vector<json::value> v;
    for (std::string line : got) {
      while (!line.empty() && line.back() == '\n')
        line.pop_back();
      if (auto parsed = json::parse(line))
        v.push_back(*parsed);
      else
        ADD_FAILURE() << "client said: " << line;
    }
    return v;
  }
};

json::value event(std::string_view type, std::int64_t n) {
  json::object payload;
  payload["n"] = n;
  return engine::engine_event(type, 1000 + n, payload);
}

std::string text_of(const json::value& line) {
  auto t = json::get_string(line, "text");
  return t ? std::string(*t) : std::string();
}

// Sends a handshake and reads the answer: to the end of the connection for a refusal, to the
// end of its header for a 101 (the connection then stays open for frames).
std::string raw_upgrade(std::uint16_t port, const std::string& target, const std::string& method,
                        const std::string& connection, const std::string& upgrade,
                        const std::string& version) {
  const std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: " +
                              connection + "\r\nUpgrade: " + upgrade +
                              "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: " +
                              version + "\r\n\r\n";
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, std::size_t(n));
    if (out.starts_with("HTTP/1.1 101") && out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

} // namespace

TEST(LiveWsMessage, OpeningTrackMessageFromTheRuntime) {
  // No recognised track: no message.
  for (const char* runtime :
       {R"({})", R"({"inferred_track_name":null})", R"({"inferred_track_name":""})"})
    EXPECT_TRUE(live_ws_track_message(json::parse(runtime).value()).is_null()) << runtime;

  auto m = live_ws_track_message(json::parse(R"({"inferred_track_name":"Tsukuba Circuit",
      "inferred_track_source":null,"active_track_signature_ref":{"points":"none"}})")
                                     .value());
  ASSERT_TRUE(m.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : m.as_object())
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ts", "payload"}));
  EXPECT_EQ(*json::get_string(m, "type"), "telemetry.track_identified");
  EXPECT_TRUE(m.as_object().at("ts").is_int64());
  EXPECT_EQ(json::write_compact(m.as_object().at("payload")),
            R"({"track_name":"Tsukuba Circuit","source":"signature_cache","confidence":null,)"
            R"("signature":null})");

  auto full = live_ws_track_message(json::parse(R"({"inferred_track_name":"BB Raceway",
      "inferred_track_source":"signature","inferred_track_confidence":0.91,
      "active_track_signature_ref":{"path":[[0,0],[10,5]]}})")
                                        .value());
  const auto& p = full.as_object().at("payload");
  EXPECT_EQ(*json::get_string(p, "source"), "signature");
  EXPECT_EQ(p.as_object().at("confidence"), json::value(0.91));
  EXPECT_TRUE(p.as_object().at("signature").is_object());
}

TEST(LiveWsHandshake, RefusalsCarryTheirTexts) {
  struct Case {
    std::string method, connection, upgrade, version;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"HEAD", "Upgrade", "websocket", "13", "405", ""},
      {"GET", "keep-alive", "websocket", "13", "400",
       "Connection header did not include 'upgrade'"},
      {"GET", "Upgrade", "h2c", "13", "400", "`Upgrade` header did not include 'websocket'"},
      {"GET", "Upgrade", "websocket", "8", "400",
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", "keep-alive, Upgrade", "WebSocket", "13", "101", ""},
  };
  LiveService s;
  for (const auto& c : cases) {
    auto answer = raw_upgrade(s.service->port, "/ws/live?access_token=" + s.service->token,
                              c.method, c.connection, c.upgrade, c.version);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
    if (std::string(c.status) == "400") {
      EXPECT_EQ(body_of(answer), c.body) << answer;
    }
  }
  // HEAD is told the method it must use, in the header's length (no body is sent for HEAD).
  auto head = raw_upgrade(s.service->port, "/ws/live?access_token=" + s.service->token, "HEAD",
                          "Upgrade", "websocket", "13");
  EXPECT_NE(head.find("Content-Length: 28"), std::string::npos) << head;
  auto get_as_head = live_ws_handshake_refusal(HttpRequest{"HEAD", "/ws/live", {}, {}});
  ASSERT_TRUE(get_as_head);
  EXPECT_EQ(get_as_head->body, "Request method must be `GET`");

  // A missing key, and the accept value for the RFC's sample key.
  auto no_key =
      http_exchange(s.service->port, "GET /ws/live?access_token=" + s.service->token +
                                         " HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n"
                                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(body_of(no_key), "`Sec-WebSocket-Key` header missing");
  auto ok = raw_upgrade(s.service->port, "/ws/live?access_token=" + s.service->token, "GET",
                        "Upgrade", "websocket", "13");
  EXPECT_NE(ok.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << ok;
  EXPECT_EQ(ok.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(ok.find("Sec-WebSocket-Extensions"), std::string::npos);

  // The token only in the query, the profile only in "profile_id".
  auto wrong =
      raw_upgrade(s.service->port, "/ws/live?access_token=x", "GET", "Upgrade", "websocket", "13");
  EXPECT_EQ(wrong.substr(0, 12), "HTTP/1.1 403") << wrong;
  EXPECT_EQ(body_of(wrong), R"({"detail":"Unauthorized"})");
  auto control =
      raw_upgrade(s.service->port, "/ws/live?profile_id=a%0Ab&access_token=" + s.service->token,
                  "GET", "Upgrade", "websocket", "13");
  EXPECT_EQ(control.substr(0, 12), "HTTP/1.1 400") << control;
  EXPECT_EQ(body_of(control), "");
  auto other =
      raw_upgrade(s.service->port, "/ws/live?profile_id=p2&access_token=" + s.service->token, "GET",
                  "Upgrade", "websocket", "13");
  EXPECT_EQ(other.substr(0, 12), "HTTP/1.1 409") << other;
  EXPECT_EQ(body_of(other), "");
  auto tab =
      raw_upgrade(s.service->port, "/ws/live?profile_id=le%09gacy&access_token=" + s.service->token,
                  "GET", "Upgrade", "websocket", "13");
  EXPECT_EQ(tab.substr(0, 12), "HTTP/1.1 409") << tab; // passes the header check, compared as is
}

TEST(LiveWsStream, TrackMessageThenEventsThroughNoiseThenCloseWithoutCode) {
  json::object runtime;
  runtime["inferred_track_name"] = "Tsukuba Circuit";
  runtime["inferred_track_source"] = "signature";
  runtime["inferred_track_confidence"] = 0.97;
  LiveService s(runtime);
  Client a(s.url("&profile_id=legacy"), "--noise");
  Client b(s.url());
  ASSERT_TRUE(s.wait_subscribers(2));
  for (int i = 1; i <= 3; ++i)
    s.state->live_events.send(event("telemetry.sample", i));
  // Both have taken the opening line, the track and the three events before the stop.
  ASSERT_TRUE(a.wait_lines(5));
  ASSERT_TRUE(b.wait_lines(5));
  ASSERT_TRUE(service_stop(*s.service));
  for (auto* c : {&a, &b}) {
    auto lines = c->lines();
    ASSERT_EQ(lines.size(), 6u) << json::write_compact(boost::json::value_from(lines));
    auto first = json::parse(text_of(lines[1])).value();
    std::vector<std::string> keys;
    for (const auto& kv : first.as_object().at("payload").as_object())
      keys.emplace_back(kv.key());
    EXPECT_EQ(*json::get_string(first, "type"), "telemetry.track_identified");
    EXPECT_EQ(keys, (std::vector<std::string>{"track_name", "source", "confidence", "signature"}));
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(text_of(lines[1 + i]), json::write_compact(event("telemetry.sample", i)));
    EXPECT_EQ(lines[5], json::parse(R"({"close":1005})").value());
  }
}

TEST(LiveWsStream, ProfileChangesEndTheSession) {
  LiveService s; // no recognised track: the first frame is the first event
  {
    Client c(s.url());
    ASSERT_TRUE(s.wait_subscribers(1));
    s.state->live_events.send(event("telemetry.lap", 1));
    json::object changed;
    changed["type"] = "profiles.changed";
    changed["profile_id"] = "legacy";
    changed["ts"] = 5;
    s.state->live_events.send(changed);
    auto lines = c.lines();
    ASSERT_EQ(lines.size(), 4u) << json::write_compact(boost::json::value_from(lines));
    EXPECT_EQ(text_of(lines[1]), json::write_compact(event("telemetry.lap", 1)));
    EXPECT_EQ(text_of(lines[2]), json::write_compact(changed));
    EXPECT_EQ(lines[3], json::parse(R"({"close":1005})").value());
  }
  ASSERT_TRUE(s.wait_subscribers(0));
  {
    // After a switch away (the upgrade's and the opening's checks pass, the next fails), the
    // next event is replaced by the notice.
    s.passes_left->store(2);
    Client c(s.url());
    ASSERT_TRUE(s.wait_subscribers(1));
    s.state->live_events.send(event("telemetry.sample", 2));
    auto lines = c.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text_of(lines[1]), R"({"type":"profiles.changed"})");
    EXPECT_EQ(lines[2], json::parse(R"({"close":1005})").value());
  }
  {
    // Passing the upgrade's check but not the opening one: a Close frame and nothing else.
    s.passes_left->store(1);
    Client c(s.url());
    auto lines = c.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], json::parse(R"({"close":1005})").value());
  }
}

TEST(LiveWsStream, ClientCloseEndsTheSessionAndSlowClientsLoseOnlyOldEvents) {
  LiveService s;
  Client c(s.url(), "--frames 2");
  ASSERT_TRUE(s.wait_subscribers(1));
  for (int i = 1; i <= 3; ++i)
    s.state->live_events.send(event("telemetry.sample", i));
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], json::parse(R"({"close":1000})").value());
  // The session has ended: its subscription is gone.
  EXPECT_TRUE(s.wait_subscribers(0) && s.state->live_events.receiver_count() == 0);

  // A burst far beyond the stream's room while the client is connected: the session goes on
  // with the oldest event still held, so some in between may be lost but none is reordered and
  // the last one arrives.
  Client d(s.url(), "--until-type telemetry.lap");
  ASSERT_TRUE(s.wait_subscribers(1));
  for (int i = 0; i < 5000; ++i)
    s.state->live_events.send(event("telemetry.motion", i));
  s.state->live_events.send(event("telemetry.lap", 9999));
  auto burst = d.lines();
  ASSERT_GE(burst.size(), 3u);
  EXPECT_EQ(burst.back(), json::parse(R"({"close":1000})").value());
  std::int64_t previous = -1;
  for (std::size_t i = 1; i + 1 < burst.size(); ++i) {
    auto e = json::parse(text_of(burst[i])).value();
    auto n = json::get_int(json::member_or_null(e, "payload"), "n").value();
    EXPECT_GT(n, previous);
    previous = n;
  }
  EXPECT_EQ(previous, 9999);
}
