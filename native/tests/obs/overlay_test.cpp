/*
 * Tests the overlay's settings route, its HTTP server and its event feed. The OverlayTest cases
 * change settings through obs_overlay_route and check the outcome over real HTTP, in the settings
 * file and in the shared fields. The FeedTest cases hand events to the state directly or through
 * the feed task, and follow the data members and the generation, a counter that grows by one at
 * each reset. Server and feed work on the runtime's threads, so tests read the fields under their
 * lock and poll for effects that arrive later. The last test swaps the test channel for the
 * service's own broadcast and shutdown signal.
 */
#include "obs/overlay.hpp"

#include "core/json.hpp"
#include "obs/service_feed.hpp"
#include "service/connection_budget.hpp"
#include "obs_test_support.hpp"
#include "../eventually.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quill::obs;
using namespace quill::obs::testing;
using boost::json::object;
using boost::json::value;
namespace json = quill::json;

namespace {

// For text known to be valid JSON: the result is dereferenced without a check.
value parse(const std::string& s) { return *json::parse(s); }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Keeps the nine permission bits. If stat fails, the zeroed struct gives 0, which cannot pass a
  // 0600 check.
  return st.st_mode & 0777;
}

using quill::test::eventually;

class OverlayTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = temp_dir("quill-overlay"); }
  void TearDown() override {
    // A test may end before start() was called, so the handle can be null. The server is stopped
    // before its folder is removed.
    if (state_) obs_overlay_shutdown(*state_);
    fs::remove_all(dir_);
  }
  // May be called several times in one test: each call makes a new channel and state over the same
  // folder and so reads again what is stored there.
  OverlayHandle start() {
    events_ = std::make_shared<EventChannel>(runtime_.executor());
    auto s = obs_overlay_start(runtime_.executor(), dir_, events_,
                               quill::service::ConnectionBudget::from_descriptor_limit());
    EXPECT_TRUE(s);
    state_ = *s;
    return state_;
  }
  // Calls the route function directly; the overlay's own HTTP server has no part in changing
  // settings here.
  RouteAnswer post(const std::string& body) { return obs_overlay_route(state_, "POST", body); }
  value status() { return obs_overlay_route(state_, "GET", "").body; }
  // Copies the key while the lock is held, so callers can compare it with a later one after a
  // rotation.
  std::string key() { return std::string(*json::get_string(state_->fields.lock()->settings, "key")); }
  std::uint16_t enable() {
    std::uint16_t port = free_port();
    auto r = post("{\"enabled\":true,\"port\":" + std::to_string(port) + "}");
    EXPECT_EQ(r.status, 200u) << json::write_compact(r.body);
    return port;
  }
  // Takes the whole header value and not just the key, so that malformed schemes can be sent as
  // well.
  HttpReply state_with(std::uint16_t port, const std::string& auth) {
    return http_get(port, "/state", {"Authorization: " + auth});
  }

  // Declared first and so destroyed last: the state and the channel are released while the runtime
  // threads still run.
  Runtime runtime_;
  fs::path dir_;
  std::shared_ptr<EventChannel> events_;
  OverlayHandle state_;
};

// std::to_string writes six decimals, so 88.0 becomes 88.000000 and parses as a double. Gear, rpm
// and three of the temperatures are integers in the source, which lets tests see how the feed
// converts them.
value sample(std::string session = "s1", double speed = 123.5) {
  return parse(R"({"type":"telemetry.sample","payload":{"session_id":")" + session +
               R"(","speed_kph":)" + std::to_string(speed) +
               R"(,"rpm":6500,"gear":3,"throttle":80,"brake":0,"lap_number":2,"current_lap_time_s":12.5,
      "car":{"name":"Roadster"},"steering_available":true,"steering":-12.0,
      "fuel":{"level_l":30.5,"percent":61.0,"per_lap_avg_l":2.1,"valid_laps":3},
      "tyres":{"temps":[70,71.5,68,69]},"race":{"state":"running"}}})");
}

TEST_F(OverlayTest, MissingFileGivesDefaultsAndWritesNothing) {
  start();
  EXPECT_EQ(json::write_compact(status()),
            R"({"enabled":false,"active":false,"port":8766,"error":null,"url":null})");
  EXPECT_FALSE(fs::exists(dir_ / "obs-overlay.json"));
  EXPECT_TRUE(obs_overlay_key_valid(key()));
  // A null state is answered with 503 for both GET and POST, so the route can be called without an
  // overlay.
  EXPECT_EQ(obs_overlay_route(nullptr, "GET", "").status, 503u);
  EXPECT_EQ(json::write_compact(obs_overlay_route(nullptr, "POST", "{}").body),
            R"({"detail":"obs_unavailable"})");
  EXPECT_EQ(obs_overlay_route(state_, "PUT", "{}").status, 405u);
  // Text that is not JSON has its own code, apart from the obs_invalid_config given for valid JSON
  // that breaks the rules.
  auto bad = post("{nope");
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(json::write_compact(bad.body), R"({"detail":"invalid_json"})");
}

TEST_F(OverlayTest, EnableServesPagesWithTheirHeadersAndRefusesEverythingElseEmpty) {
  start();
  std::uint16_t port = enable();
  value st = status();
  EXPECT_EQ(st.at("active"), value(true));
  std::string url(st.at("url").as_string());
  // The key follows the '#': browsers do not send a URL's fragment with the request, so the page
  // has to pass it on itself in the Authorization header.
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/overlay#key=" + key());
  EXPECT_EQ(key().size(), 43u);
  EXPECT_EQ(mode_of(dir_ / "obs-overlay.json"), 0600u);
  auto saved = parse(quill::test::file_text(dir_ / "obs-overlay.json"));
  EXPECT_EQ(saved.at("enabled"), value(true));
  EXPECT_EQ(saved.at("port"), value(port));

  struct Page {
    const char* path;
    const char* type;
  };
  // The query string plays no part in choosing the page: "/overlay?widget=speed" gets the same
  // type as "/overlay".
  for (Page p : {Page{"/overlay", "text/html; charset=utf-8"},
                 Page{"/overlay?widget=speed", "text/html; charset=utf-8"},
                 Page{"/overlay.css", "text/css; charset=utf-8"},
                 Page{"/overlay.mjs", "text/javascript; charset=utf-8"},
                 Page{"/gauges.mjs", "text/javascript; charset=utf-8"},
                 Page{"/layout.mjs", "text/javascript; charset=utf-8"},
                 Page{"/translations.mjs", "text/javascript; charset=utf-8"},
                 Page{"/demo.json", "application/json"}}) {
    auto r = http_get(port, p.path);
    EXPECT_EQ(r.status, 200) << p.path;
    EXPECT_EQ(r.headers["content-type"], p.type) << p.path;
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["content-security-policy"],
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'");
    EXPECT_FALSE(r.body.empty());
  }
  struct Refused {
    const char* method;
    const char* path;
    int status;
  };
  // Paths match exactly, including case and a trailing slash. A known path with a method other
  // than GET gives 405, and /state without a key gives 403.
  for (Refused r : {Refused{"GET", "/Overlay", 404}, Refused{"GET", "/overlay/", 404},
                    Refused{"GET", "/", 404}, Refused{"HEAD", "/overlay", 405},
                    Refused{"POST", "/overlay", 405}, Refused{"GET", "/state", 403}}) {
    auto reply = http_get(port, r.path, {}, r.method);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
    // Refusals carry neither a body nor the page headers, so the reply tells nothing beyond its
    // status.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(reply.headers.count("cache-control"), 0u);
    EXPECT_EQ(reply.headers.count("content-type"), 0u);
  }
}

TEST_F(OverlayTest, StateNeedsTheExactBearerKeyAndShowsFedSamples) {
  start();
  std::uint16_t port = enable();
  std::string k = key();
  // In turn: a lower-case scheme, no space, two spaces, a key without its first character, another
  // scheme, and no key at all.
  for (std::string bad : {"bearer " + k, "Bearer" + k, "Bearer  " + k, "Bearer " + k.substr(1),
                          "Basic " + k, std::string("Bearer ")}) {
    EXPECT_EQ(state_with(port, bad).status, 403) << bad;
  }
  // HTTP drops trailing blanks of a header value before the handler sees it; the handler itself
  // refuses them, and anything but visible ASCII and tabs.
  for (std::string bad : {"Bearer " + k + " ", "Bearer " + k + "\t", "Bearer " + k + "\x01"})
    EXPECT_EQ(obs_overlay_handle_request(*state_, "GET", "/state", bad).status, 403u);
  // nullopt stands for a request with no Authorization header.
  EXPECT_EQ(obs_overlay_handle_request(*state_, "GET", "/state", std::nullopt).status, 403u);
  EXPECT_EQ(obs_overlay_handle_request(*state_, "GET", "/state?x", "Bearer " + k).status, 200u);
  auto idle = state_with(port, "Bearer " + k);
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(idle.headers["content-type"], "application/json");
  // Before the first event a valid key still gets a full answer: generation 0, not connected and
  // empty data.
  EXPECT_EQ(idle.body, R"({"version":1,"generation":0,"connected":false,"data":{}})");

  events_->send(sample());
  // The sample travels through the channel and the feed on a runtime thread, so the test polls
  // until it shows.
  ASSERT_TRUE(eventually([&] { return parse(state_with(port, "Bearer " + k).body).at("connected") == value(true); }));
  value live = parse(state_with(port, "Bearer " + k).body);
  // The first sample opens a session, and that counts as a reset: 0 becomes 1.
  EXPECT_EQ(live.at("generation"), value(1));
  const value& d = live.at("data");
  EXPECT_EQ(d.at("speed_kph"), value(123.5));
  // Temperatures all come out as doubles, 70 as 70.0, while the valid-lap count stays an integer.
  EXPECT_EQ(json::write_compact(d.at("tyre_temps_c")), "[70.0,71.5,68.0,69.0]");
  EXPECT_EQ(d.at("fuel_valid_laps"), value(3));
  EXPECT_TRUE(d.at("fuel_valid_laps").is_int64());

  // A rotated key takes effect at once, on the same server.
  auto rotated = post(R"({"rotate":true})");
  ASSERT_EQ(rotated.status, 200u);
  EXPECT_NE(key(), k);
  EXPECT_EQ(rotated.body.at("port"), value(port));
  EXPECT_EQ(state_with(port, "Bearer " + k).status, 403);
  EXPECT_EQ(state_with(port, "Bearer " + key()).status, 200);
}

TEST_F(OverlayTest, PortChangesBindFirstAndKeepTheOldServerOnFailure) {
  start();
  std::uint16_t port = enable();
  // A port someone else listens on.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 again lets the kernel choose; this socket then stays open and listening, so the overlay
  // cannot bind the same port.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t taken = ntohs(a.sin_port);

  // The file is compared as text, because a refused change must not even rewrite it.
  std::string before = quill::test::file_text(dir_ / "obs-overlay.json");
  auto r = post("{\"port\":" + std::to_string(taken) + "}");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::write_compact(r.body), R"({"detail":"obs_port_unavailable"})");
  EXPECT_EQ(quill::test::file_text(dir_ / "obs-overlay.json"), before);
  value st = status();
  // The old server keeps running while the status reports the failed attempt; the port shown is
  // still the old one.
  EXPECT_EQ(st.at("active"), value(true));
  EXPECT_EQ(st.at("port"), value(port));
  EXPECT_EQ(st.at("error"), value("obs_port_unavailable"));
  EXPECT_EQ(http_get(port, "/overlay").status, 200);
  ::close(blocker);

  std::uint16_t next = free_port();
  auto moved = post("{\"port\":" + std::to_string(next) + "}");
  ASSERT_EQ(moved.status, 200u);
  // A successful change clears the error left by the failed one.
  EXPECT_EQ(moved.body.at("error"), value(nullptr));
  EXPECT_EQ(http_get(next, "/overlay").status, 200);
  // Status 0 means that no usable reply came, here because nothing listens on the old port. The
  // closing may finish after the answer to the POST, hence the polling.
  EXPECT_TRUE(eventually([&] { return http_get(port, "/overlay").status == 0; }));

  // An empty object revalidates, rewrites and keeps the running server.
  ASSERT_EQ(post("{}").status, 200u);
  EXPECT_EQ(http_get(next, "/overlay").status, 200);

  // Disabling stops the server, clears the data and counts a reset.
  std::uint64_t gen = state_->fields.lock()->generation;
  auto off = post(R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u);
  EXPECT_EQ(json::write_compact(off.body), "{\"enabled\":false,\"active\":false,\"port\":" +
                                               std::to_string(next) + ",\"error\":null,\"url\":null}");
  EXPECT_EQ(state_->fields.lock()->generation, gen + 1);
  EXPECT_TRUE(eventually([&] { return http_get(next, "/overlay").status == 0; }));
}

TEST_F(OverlayTest, BadBodiesAndFailedSavesChangeNothing) {
  start();
  std::uint16_t port = enable();
  std::string before = quill::test::file_text(dir_ / "obs-overlay.json");
  std::string k = key();
  // Each body breaks one rule: a wrong type, an unknown member, a root that is not an object, or
  // an unacceptable port. 8766.0 is refused although it is a whole number, and "reset" is refused
  // because the settings file is readable.
  for (const char* body : {R"({"enabled":"yes"})", R"({"enabled":true,"theme":"dark"})",
                           R"({"rotate":1})", R"([])", R"("x")", R"({"port":80})",
                           R"({"port":8766.0})", R"({"port":"8766"})", R"({"reset":true})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 422u) << body;
    EXPECT_EQ(json::write_compact(r.body), R"({"detail":"obs_invalid_config"})") << body;
  }
  EXPECT_EQ(quill::test::file_text(dir_ / "obs-overlay.json"), before);
  EXPECT_EQ(key(), k);

  // The settings file cannot be replaced: the old settings, key and server stay.
  fs::remove(dir_ / "obs-overlay.json");
  // A directory under that name cannot be replaced by a file, which makes the save fail even for
  // root; removing write permission would not stop root.
  fs::create_directory(dir_ / "obs-overlay.json");
  std::uint16_t other = free_port();
  // Asks for a new key and a new port in one request, so the failed save has to leave both as they
  // were.
  auto r = post("{\"rotate\":true,\"port\":" + std::to_string(other) + "}");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::write_compact(r.body), R"({"detail":"obs_save_failed"})");
  EXPECT_EQ(key(), k);
  EXPECT_EQ(status().at("port"), value(port));
  EXPECT_EQ(http_get(port, "/overlay").status, 200);
  // The socket bound for the failed change was closed again.
  EXPECT_EQ(http_get(other, "/overlay").status, 0);
}

TEST_F(OverlayTest, EnabledFileStartsTheServerOrLeavesThePortError) {
  std::uint16_t port = free_port();
  // A key needs the right length and alphabet to be accepted; 43 letters meet that.
  std::string k(43, 'A');
  std::ofstream(dir_ / "obs-overlay.json")
      << R"({"version":1,"enabled":true,"port":)" << port << R"(,"key":")" << k
      << R"(","theme":"kept"})";
  start();
  EXPECT_EQ(status().at("active"), value(true));
  EXPECT_EQ(http_get(port, "/state", {"Authorization: Bearer " + k}).status, 200);
  // Unknown members of the file are kept and written back.
  EXPECT_NE(quill::test::file_text(dir_ / "obs-overlay.json").find("\"theme\":\"kept\""), std::string::npos);
  obs_overlay_shutdown(*state_);
  // Shutdown ends the server, but the state still answers status calls.
  EXPECT_EQ(status().at("active"), value(false));

  // The same file while the port is taken: the error shows, and a later POST {} binds again.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(eventually([&] { return ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
  ::listen(blocker, 1);
  start();
  value st = status();
  EXPECT_EQ(st.at("active"), value(false));
  // "enabled" is the stored wish and "active" the running server, so they differ while the port is
  // taken.
  EXPECT_EQ(st.at("enabled"), value(true));
  EXPECT_EQ(st.at("error"), value("obs_port_unavailable"));
  ::close(blocker);
  // With the port free again, an empty update is enough to start the server, because the settings
  // still say enabled.
  auto retry = post("{}");
  ASSERT_EQ(retry.status, 200u);
  EXPECT_EQ(retry.body.at("active"), value(true));
}

// An unusable settings file locks the updates until the driver asks for a reset, which keeps the
// file aside and starts from the defaults with a fresh key.
TEST_F(OverlayTest, UnusableFileIsKeptAndOnlyAResetReplacesIt) {
  std::string good_key(43, 'k');
  // In turn: a version that is not an integer, a port out of range, a port as text, a key of 42
  // characters, text that is not JSON, and missing members.
  for (std::string text :
       {R"({"version":1.0,"enabled":false,"port":8766,"key":")" + good_key + "\"}",
        R"({"version":1,"enabled":false,"port":80,"key":")" + good_key + "\"}",
        R"({"version":1,"enabled":false,"port":"8766","key":")" + good_key + "\"}",
        R"({"version":1,"enabled":false,"port":8766,"key":")" + good_key.substr(1) + "\"}",
        std::string("not json"), std::string(R"({"version":1,"port":8766})")}) {
    SCOPED_TRACE(text);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    std::ofstream(dir_ / "obs-overlay.json") << text;
    start();
    value st = status();
    EXPECT_EQ(st.at("error"), value("obs_config_unreadable"));
    // The status shows the default port, not the one in the file: the second case stores 80.
    EXPECT_EQ(st.at("port"), value(8766));
    // While the file is unusable, every update without "reset":true gets the same 500, even one
    // with "reset":false.
    for (const char* body : {"{}", R"({"enabled":true})", R"({"reset":false})"}) {
      auto r = post(body);
      EXPECT_EQ(r.status, 500u);
      EXPECT_EQ(json::write_compact(r.body), R"({"detail":"obs_config_unreadable"})");
    }
    // An unknown member makes even a reset invalid, and the next line checks that the file is
    // still untouched.
    EXPECT_EQ(post(R"({"reset":true,"theme":1})").status, 422u);
    EXPECT_EQ(quill::test::file_text(dir_ / "obs-overlay.json"), text);
    obs_overlay_shutdown(*state_);
  }

  // The loop leaves its last case on disk and its state in `state_`, still locked though shut
  // down. The reset works on that one, so the file kept aside must hold the last text.
  std::string old_key = key();
  std::uint16_t port = free_port();
  auto reset = post("{\"reset\":true,\"enabled\":true,\"port\":" + std::to_string(port) + "}");
  ASSERT_EQ(reset.status, 200u) << json::write_compact(reset.body);
  EXPECT_EQ(reset.body.at("active"), value(true));
  EXPECT_EQ(reset.body.at("error"), value(nullptr));
  EXPECT_NE(key(), old_key);
  EXPECT_EQ(mode_of(dir_ / "obs-overlay.json"), 0600u);
  int bad_files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    // The name goes on after "bad-", so only its start is compared; exactly one such file may
    // exist, as each round emptied the folder.
    if (name.starts_with("obs-overlay.json.bad-")) {
      ++bad_files;
      EXPECT_EQ(quill::test::file_text(e.path()), R"({"version":1,"port":8766})");
    }
  }
  EXPECT_EQ(bad_files, 1);
  // The lock is gone: ordinary updates work, and "reset" is no longer accepted.
  EXPECT_EQ(post(R"({"rotate":true})").status, 200u);
  EXPECT_EQ(post(R"({"reset":true})").status, 422u);
}

// ---- The feed ----

class FeedTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = temp_dir("quill-feed");
    // No event source is passed, so only apply() changes the data and the generation counts are
    // exact.
    state_ = *obs_overlay_start(runtime_.executor(), dir_, nullptr,
                                quill::service::ConnectionBudget::from_descriptor_limit());
    // Set directly in the fields because disabled states drop events; going through an update
    // would start a server as well.
    state_->fields.lock()->settings.as_object()["enabled"] = true;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void apply(const std::string& event) { obs_overlay_apply_event(*state_, parse(event)); }
  // Gives the text "absent" for a member that does not exist, which tells a cleared member from
  // one set to null. The value is copied under the lock.
  value data(std::string_view key) {
    auto f = state_->fields.lock();
    const value* v = f->data.if_contains(key);
    return v ? *v : value("absent");
  }
  std::uint64_t generation() { return state_->fields.lock()->generation; }

  Runtime runtime_{1};
  fs::path dir_;
  OverlayHandle state_;
};

TEST_F(FeedTest, SampleMotionAndLapFillTheirMembersInOrder) {
  apply(json::write_compact(sample()));
  {
    // The inner block releases the lock before the next apply(), which has to change the same
    // fields.
    auto f = state_->fields.lock();
    std::vector<std::string> keys;
    // boost::json::object keeps insertion order, so this shows the order in which the feed adds
    // its members.
    for (const auto& m : f->data) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"speed_kph", "rpm", "gear", "throttle", "brake",
                                              "lap_number", "current_lap_time_s", "car_name",
                                              "steering", "fuel_l", "fuel_pct", "fuel_per_lap",
                                              "fuel_valid_laps", "tyre_temps_c", "race_state"}));
    // Gear is the integer 3 in the sample but is stored as a double.
    EXPECT_TRUE(f->data.at("gear").is_double());
    EXPECT_TRUE(f->last_update.has_value());
  }
  apply(R"({"type":"telemetry.motion","payload":{"session_id":"s1","speed_kph":50,"throttle":10,
          "is_partial":false,"race_state":"running","best_lap_delta_s":-0.25,"best_lap_time_s":80.5}})");
  // The motion event has no "engine" object, and its top-level speed of 50 is not used, so null
  // replaces the sample's 123.5.
  EXPECT_EQ(data("speed_kph"), value(nullptr));
  EXPECT_EQ(data("rpm"), value(nullptr));
  EXPECT_EQ(data("gear"), value(nullptr));
  EXPECT_EQ(data("rpm_limit"), value(nullptr));
  // The delta is taken only when is_partial is present and false; the next event leaves it out and
  // gets null.
  EXPECT_EQ(data("delta_s"), value(-0.25));
  EXPECT_EQ(data("best_lap_time_s"), value(80.5));
  EXPECT_EQ(generation(), 1u);

  apply(R"({"type":"telemetry.motion","payload":{"session_id":"s1","engine":{"speed_kph":51,"rpm":7000,
          "gear":4,"rpm_alert_max":8500},"race_state":"paused","best_lap_delta_s":0.5}})");
  EXPECT_EQ(data("speed_kph"), value(51.0));
  // rpm_limit comes from the engine's rpm_alert_max.
  EXPECT_EQ(data("rpm_limit"), value(8500.0));
  EXPECT_EQ(data("delta_s"), value(nullptr));  // is_partial absent
  EXPECT_EQ(data("race_state"), value("paused"));

  apply(R"({"type":"telemetry.lap","payload":{"last_lap_time_s":81.25,"best_lap_time_s":"x"}})");
  EXPECT_EQ(data("last_lap_time_s"), value(81.25));
  // A value of the wrong type overwrites the earlier 80.5 with null and does not keep it.
  EXPECT_EQ(data("best_lap_time_s"), value(nullptr));
  // The lap event names no session, yet it causes no reset; a sample without a session id does.
  EXPECT_EQ(generation(), 1u);
}

TEST_F(FeedTest, SourcesOfOtherTypesOrRangesBecomeNull) {
  struct Case {
    const char* payload;
    const char* member;
    value expected;
  };
  std::string long_name(130, 'x');
  // Steering counts only if steering_available is the boolean true. Valid laps must be a whole
  // number of at least 0, "grid" and "finished" are not passed on as race states, and the tyre
  // list is always four long: [1,"x"] becomes 1.0 and three nulls.
  const Case cases[] = {
      {R"({"steering_available":false,"steering":12})", "steering", nullptr},
      {R"({"steering_available":"true","steering":12})", "steering", nullptr},
      {R"({"steering_available":true,"steering":12})", "steering", 12.0},
      {R"({"fuel":{"valid_laps":3.5}})", "fuel_valid_laps", nullptr},
      {R"({"fuel":{"valid_laps":-1}})", "fuel_valid_laps", nullptr},
      {R"({"fuel":{"valid_laps":0}})", "fuel_valid_laps", 0},
      {R"({"race":{"state":"grid"}})", "race_state", nullptr},
      {R"({"race":{"state":"finished"}})", "race_state", nullptr},
      {R"({"race":{"state":"menu"}})", "race_state", "menu"},
      {R"({"car":{"name":7}})", "car_name", nullptr},
      {R"({"speed_kph":"fast"})", "speed_kph", nullptr},
      {R"({"tyres":{"temps":[1,"x"]}})", "tyre_temps_c", boost::json::array{1.0, nullptr, nullptr, nullptr}},
      {R"({"tyres":{}})", "tyre_temps_c", boost::json::array{nullptr, nullptr, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    apply(std::string(R"({"type":"telemetry.sample","payload":)") + c.payload + "}");
    EXPECT_EQ(data(c.member), c.expected) << c.payload;
  }
  apply(R"({"type":"telemetry.sample","payload":{"car":{"name":")" + long_name + "\"}}}");
  // Of the 130 characters, 120 remain.
  EXPECT_EQ(data("car_name"), value(std::string(120, 'x')));
  // The cut counts characters and not bytes: each ä takes two bytes in UTF-8, so a cut after two
  // bytes would leave just one.
  EXPECT_EQ(overlay_text_cut(value("ääää"), 2), value("ää"));
}

TEST_F(FeedTest, ResetsFollowSessionProfileConnectionAndLag) {
  apply(json::write_compact(sample("a")));
  EXPECT_EQ(generation(), 1u);
  apply(json::write_compact(sample("a")));
  EXPECT_EQ(generation(), 1u);
  apply(R"({"type":"telemetry.sample","payload":{"speed_kph":3}})");  // no session id
  // A missing session id differs from "a" and so starts a new session.
  EXPECT_EQ(generation(), 2u);
  // Null and not "absent": after the reset the sample writes its members again, including those
  // its payload lacks.
  EXPECT_EQ(data("rpm"), value(nullptr));
  auto stamp = state_->fields.lock()->last_update;
  apply(R"({"type":"telemetry.health","payload":{"connected":true}})");
  EXPECT_EQ(generation(), 2u);
  // A health event that reports a connection is no telemetry, so it does not refresh the time of
  // the last update.
  EXPECT_EQ(state_->fields.lock()->last_update, stamp);
  apply(R"({"type":"telemetry.health","payload":{"connected":false}})");
  EXPECT_EQ(generation(), 3u);
  // Losing the connection removes the members altogether and clears the time stamp.
  EXPECT_EQ(data("speed_kph"), value("absent"));
  EXPECT_FALSE(state_->fields.lock()->last_update);
  // This event has no payload at all and must still cause a reset.
  apply(R"({"type":"profiles.changed"})");
  EXPECT_EQ(generation(), 4u);
  // An unknown type and an event without a type are both ignored.
  apply(R"({"type":"telemetry.replay","payload":{"active":true}})");
  apply(R"({"payload":{}})");
  EXPECT_EQ(generation(), 4u);

  // While disabled, events are dropped.
  state_->fields.lock()->settings.as_object()["enabled"] = false;
  apply(json::write_compact(sample("b")));
  EXPECT_EQ(generation(), 4u);
}

TEST_F(FeedTest, TaskResetsOnLagAndStopsTheServerWhenTheStreamEnds) {
  auto events = std::make_shared<EventChannel>(runtime_.executor(), 4);
  // Six events into a channel of four before the task starts: the task first learns the lag.
  for (int i = 0; i < 6; ++i) events->send(sample("same"));
  obs_overlay_feed_task(state_, events);
  // The lag resets 0 to 1, and the first queued sample opens session "same" and makes it 2; the
  // other three belong to that session and add nothing.
  ASSERT_TRUE(eventually([&] { return generation() == 2u; }));  // the lag, then the new session
  EXPECT_EQ(data("speed_kph"), value(123.5));

  std::uint16_t port = free_port();
  ASSERT_EQ(obs_overlay_update(state_, object{{"port", port}, {"enabled", true}}).has_value(), true);
  EXPECT_EQ(http_get(port, "/overlay").status, 200);
  events->close();
  ASSERT_TRUE(eventually([&] { return obs_overlay_settings_reply(*state_).at("active") == value(false); }));
  EXPECT_TRUE(eventually([&] { return http_get(port, "/overlay").status == 0; }));
  // Just one reset lies between the 2 above and this 3, although a server was started and stopped
  // in between.
  EXPECT_EQ(generation(), 3u);
}

// The feed on the service's own broadcast and shutdown signal.
TEST(ServiceFeed, FollowsTheBroadcastAndEndsWithTheShutdownSignal) {
  Runtime runtime;
  fs::path dir = temp_dir("quill-servicefeed");
  quill::service::LiveEventSender tx;
  auto [stop_tx, stop_rx] = quill::service::shutdown_channel();
  auto source = obs_service_event_source(runtime.executor(), tx.subscribe(), stop_rx);
  auto state = *obs_overlay_start(runtime.executor(), dir, source,
                                  quill::service::ConnectionBudget::from_descriptor_limit());
  std::uint16_t port = free_port();
  ASSERT_TRUE(obs_overlay_update(state, object{{"enabled", true}, {"port", port}}));
  // The key was made at start, so the header is built once and stays valid for the whole test.
  std::string auth = "Authorization: Bearer " + std::string(*json::get_string(state->fields.lock()->settings, "key"));

  tx.send(sample("live", 88.0));
  ASSERT_TRUE(eventually([&] {
    auto r = http_get(port, "/state", {auth});
    return r.status == 200 && parse(r.body).at("connected") == value(true);
  }));
  EXPECT_EQ(parse(http_get(port, "/state", {auth}).body).at("data").at("speed_kph"), value(88.0));
  // More than the broadcast holds at once: the feed learns the lag and resets.
  for (int i = 0; i < 600; ++i) tx.send(sample("live", i));
  // The last of the 600 samples has speed 599. Earlier ones may be lost to the lag, but the newest
  // has to get through.
  ASSERT_TRUE(eventually([&] { return state->fields.lock()->data.at("speed_kph") == value(599.0); }));
  // How often the feed falls behind depends on timing, so only a lower bound can be checked.
  EXPECT_GE(state->fields.lock()->generation, 1u);

  stop_tx.send(true);
  // The shutdown signal has the same effect as a closed stream in the test above: the server stops
  // without a settings request.
  EXPECT_TRUE(eventually([&] { return obs_overlay_settings_reply(*state).at("active") == value(false); }));
  EXPECT_TRUE(eventually([&] { return http_get(port, "/overlay").status == 0; }));
  fs::remove_all(dir);
}

} // namespace
