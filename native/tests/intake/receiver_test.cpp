// The receiver and relay with real sockets on loopback and the stand-in console.
#include "intake/receiver.hpp"

#include "../eventually.hpp"
#include "../test_files.hpp"
#include "core/base64.hpp"
#include "intake/packet.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace quill;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a datagram that must come is waited for at most, in milliseconds.
constexpr int kArrival = 60'000;

// A failed request is recorded with EXPECT, since a function that returns a value cannot use
// ASSERT. The test then goes on with a default json::value in place of the reply.
json::value call(const json::value& request) {
  auto r = intake::receiver_op(request);
  EXPECT_TRUE(r) << json::write_compact(request) << ": " << (r ? "" : r.error());
  return r ? *r : json::value();
}

// The text must be valid JSON, as the parse result is dereferenced unchecked. A request that
// unexpectedly succeeds comes back as "no error", so the caller's comparison fails with a readable
// message.
std::string call_error(std::string_view text) {
  auto r = intake::receiver_op(*json::parse(text));
  return r ? "no error" : r.error();
}

json::value op(std::string_view name, std::uint64_t handle) {
  json::object r;
  r["op"] = name;
  r["handle"] = handle;
  return call(r);
}

// The port is the one the system gave, since `start` asks for port 0; tests must send there and
// name the handle in later requests.
struct Started {
  std::uint64_t handle;
  std::uint16_t port;
};

// Binding port 0 on loopback lets the system pick a free port, so receivers of several tests
// cannot collide; the bound port is read from the reply. Discovery is off, so a test that wants a
// console address has to put it in the config.
Started start(json::object config) {
  config.emplace("host", "127.0.0.1");
  config.emplace("port", 0);
  config.emplace("auto_discover", false);
  json::object r;
  r["op"] = "receiver_start";
  r["config"] = config;
  r["session_id"] = "test-session";
  auto reply = call(r);
  return {reply.at("handle").to_number<std::uint64_t>(),
          static_cast<std::uint16_t>(reply.at("port").to_number<std::uint64_t>())};
}

// The seed depends on `i` alone (7 gives 0x1007), so calling this again with the same arguments
// must rebuild the same datagram. Tests rely on that when they compare a polled payload with a
// fresh `drive(0)`.
std::vector<std::uint8_t> drive(std::uint32_t i, std::string_view variant = "C") {
  json::object f = standin::console_drive_fields(i);
  if (variant == "A") f.erase("suggested_gear");
  return *standin::console_datagram(f, variant, 0x1000 + i);
}

// Waits until the receiver has counted `n` datagrams; its status then.
json::value wait_received(std::uint64_t handle, std::uint64_t n) {
  // Declared outside the lambda so that the status which met the condition is the one returned,
  // without another request that might already show newer counts.
  json::value s;
  test::eventually([&] {
    s = op("receiver_status", handle);
    return s.at("received_packets").to_number<std::uint64_t>() >= n;
  });
  return s;
}

// Sends in bursts of 100 and lets the receiver catch up after each, so that the kernel's socket
// buffer never overflows even on a busy machine.
void send_paced(const standin::LoopbackConsole& console, std::uint64_t handle, std::uint16_t port,
                std::uint32_t count) {
  // The count waited for is the receiver's total since its start, so the handle must be fresh: at
  // i = 99 it waits for 100, at i = 199 for 200. A remainder after the last full hundred is not
  // waited for here.
  for (std::uint32_t i = 0; i < count; ++i) {
    // A failed ASSERT leaves this helper alone; the calling test carries on and then fails on its
    // counts.
    ASSERT_TRUE(console.send(drive(i), port));
    if (i % 100 == 99) wait_received(handle, i + 1);
  }
}

// Follows a receiver through its whole life: fill the queue, drain it by polling, stop, then
// close. The handle still answers polls and relay requests after the stop, until the close.
TEST(Receiver, StreamIsPolledIntoSamplesWithStatistics) {
  auto rx = start({});
  auto console = standin::LoopbackConsole::open();
  ASSERT_TRUE(console);
  send_paced(*console, rx.handle, rx.port, 600);
  auto status = wait_received(rx.handle, 600);
  // `wait_received` returns at 600 or more, so the exact number is checked separately.
  EXPECT_EQ(status.at("received_packets"), json::value(600));
  std::size_t samples = 0;
  json::value last;
  // One poll takes one event, so 600 polls must empty the queue exactly. Datagram 0 coming out at
  // i = 0 shows that the oldest is handed out first.
  for (int i = 0; i < 600; ++i) {
    last = op("receiver_poll", rx.handle);
    ASSERT_FALSE(last.at("event").is_null()) << i;
    const auto& event = last.at("event");
    if (!event.at("sample").is_null()) ++samples;
    if (i == 0) {
      EXPECT_EQ(event.at("payload"), json::value(core::base64_encode(drive(0))));
      EXPECT_EQ(event.at("sample").at("session_id"), json::value("test-session"));
      const std::string ts(event.at("sample").at("timestamp").as_string());
      EXPECT_EQ(ts.size(), 32u) << ts; // 2026-12-13T23:37:00.123456+00:00
      // Date, time and six fraction digits take 26 characters (10 + 1 + 8 + 1 + 6), which leaves
      // six for the UTC offset.
      EXPECT_EQ(ts.substr(26), "+00:00");
    }
  }
  EXPECT_EQ(samples, 600u);
  const auto& d = last.at("diagnostics");
  // The expected text is exactly 90 characters long and so fixes the order of the first four keys
  // as well as their values. The queue length of 0 shows that the last event was already taken out
  // when the diagnostics were made.
  EXPECT_EQ(
      json::write_compact(d).substr(0, 90),
      R"({"received_packets":600,"queued_packets":0,"queue_dropped_packets":0,"processing_errors":0)");
  EXPECT_EQ(d.at("port"), json::value(rx.port));
  EXPECT_EQ(d.at("playstation_ip"), json::value(""));
  // This poll emptied the queue, yet `done` stays false: an empty queue is not the end while the
  // receiver is still running.
  EXPECT_EQ(last.at("done"), json::value(false));
  auto empty = op("receiver_poll", rx.handle);
  EXPECT_TRUE(empty.at("event").is_null());
  EXPECT_EQ(op("receiver_stop", rx.handle), json::value(nullptr));
  // The end is waited for rather than expected at once, so the test does not depend on the receive
  // thread being finished when the stop request answers.
  test::eventually([&] { return op("receiver_poll", rx.handle).at("done").as_bool(); });
  EXPECT_EQ(op("receiver_poll", rx.handle).at("done"), json::value(true));
  EXPECT_EQ(op("receiver_relay_get", rx.handle).at("running"), json::value(false));
  EXPECT_EQ(op("receiver_close", rx.handle), json::value(nullptr));
  // A handle that was closed once is reported as closed on a second close, with an error instead
  // of a silent success.
  EXPECT_EQ(call_error(R"({"op":"receiver_close","handle":)" + std::to_string(rx.handle) + "}"),
            "Receiver handle is closed");
}

// The wait ends when a datagram is queued or the receive thread ends, long before its timeout;
// with one queued it answers at once, also with a zero timeout.
TEST(Receiver, WaitEndsWhenADatagramComesOrTheReceiverEnds) {
  auto rx = start({});
  auto console = standin::LoopbackConsole::open();
  ASSERT_TRUE(console);
  // Returns the reply together with the time the request took. The lambda holds `rx` by reference
  // and also runs on another thread, so its futures must be collected while `rx` is alive; both
  // are, within this test.
  const auto wait = [&](int timeout_ms) {
    json::object r;
    r["op"] = "receiver_wait";
    r["handle"] = rx.handle;
    r["timeout_ms"] = timeout_ms;
    const auto from = std::chrono::steady_clock::now();
    json::value reply = call(r);
    return std::pair{reply, std::chrono::steady_clock::now() - from};
  };
  // With nothing queued and a zero timeout the answer comes back with both flags false: the
  // timeout ran out, and that is not an error.
  EXPECT_EQ(json::write_compact(wait(0).first), R"({"queued":false,"done":false})");
  // The wait blocks, so it runs on a thread of its own while this one sends. Either may come
  // first: if the datagram is queued before the wait begins, the reply must be the same.
  auto waiting = std::async(std::launch::async, wait, kArrival);
  ASSERT_TRUE(console->send(drive(0), rx.port));
  const auto [woken, took] = waiting.get();
  EXPECT_EQ(json::write_compact(woken), R"({"queued":true,"done":false})");
  EXPECT_LT(took, std::chrono::milliseconds(kArrival));
  // Waiting does not take the datagram, so a second wait sees it still queued. The poll below
  // removes it, and the zero wait after that finds nothing.
  EXPECT_EQ(json::write_compact(wait(kArrival).first), R"({"queued":true,"done":false})");
  EXPECT_FALSE(op("receiver_poll", rx.handle).at("event").is_null());
  EXPECT_EQ(json::write_compact(wait(0).first), R"({"queued":false,"done":false})");

  // Here the wait is ended by a stop from another thread on the same handle. Nothing was queued,
  // so the reply has `done` set and `queued` clear.
  auto ending = std::async(std::launch::async, wait, kArrival);
  EXPECT_EQ(op("receiver_stop", rx.handle), json::value(nullptr));
  const auto [ended, ending_took] = ending.get();
  EXPECT_EQ(json::write_compact(ended), R"({"queued":false,"done":true})");
  EXPECT_LT(ending_took, std::chrono::milliseconds(kArrival));
  op("receiver_close", rx.handle);
}

// Nothing polls while the datagrams are sent, and asking for the status takes nothing from the
// queue, so it fills up. Of 2100 datagrams 2048 are held and 2100 - 2048 = 52 are dropped, yet the
// received count includes the dropped ones.
TEST(Receiver, QueueHoldsAtMost2048AndCountsTheRest) {
  auto rx = start({});
  auto console = standin::LoopbackConsole::open();
  send_paced(*console, rx.handle, rx.port, 2100);
  auto status = wait_received(rx.handle, 2100);
  EXPECT_EQ(status.at("received_packets"), json::value(2100));
  EXPECT_EQ(status.at("queued_packets"), json::value(2048));
  EXPECT_EQ(status.at("queue_dropped_packets"), json::value(52));
  // The oldest are kept: the first poll yields datagram 0.
  EXPECT_EQ(op("receiver_poll", rx.handle).at("event").at("payload"),
            json::value(core::base64_encode(drive(0))));
  op("receiver_close", rx.handle);
}

// The first number after `key` in `text`; -1 when there is none.
long long number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  // `atoll` skips leading blanks and stops at the first character that is not part of the number,
  // so any unit or bracket behind it is ignored. A key that is there but has no number after it
  // gives 0, not -1.
  return std::atoll(text.c_str() + at + key.size());
}

// Runs the command through the shell and collects its standard output. The exit status is not
// looked at: a command that cannot run and one that prints nothing both give an empty string.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(Receiver, ReceiveBufferIsAskedForTwoSecondsAndTheGrantLogged) {
  auto rx = start({});
  // No datagram has been sent, so this poll is made for its status lines: what the receiver logged
  // while starting is handed over with the first poll.
  const auto poll = op("receiver_poll", rx.handle);
  std::string line;
  for (const auto& l : poll.at("statuses").as_array())
    if (l.as_string().starts_with("UDP receive buffer: ")) line = l.as_string();
  // Two seconds at 600 datagrams a second, each charged 1,280 bytes by the kernel.
  const long long asked = 2 * 600 * 1280;
  // The amount is 1,536,000 bytes. If no status line matched, `line` is empty, `number_after`
  // gives -1 and this check fails with the full list of lines printed.
  EXPECT_EQ(number_after(line, "asked "), asked) << json::write_compact(poll.at("statuses"));
  const long long granted = number_after(line, "granted ");
  EXPECT_GT(granted, 0) << line;
  EXPECT_NE(line.find(" s at 600 datagrams a second)"), std::string::npos) << line;

  // The number logged is the socket's own, as the system shows it.
  const std::string sockets =
      command_output("ss -Huamn 'sport = :" + std::to_string(rx.port) + "' 2>/dev/null");
  // The cross-check is skipped where `ss` is missing or shows nothing, since its error output is
  // discarded. In its memory column the receive buffer size follows "rb".
  if (!sockets.empty()) {
    EXPECT_EQ(number_after(sockets, "rb"), granted) << sockets;
  }
  // What was asked for was granted, unless the system's limit stopped it (a process that may not
  // go past the limit).
  std::ifstream limit_file("/proc/sys/net/core/rmem_max");
  // Stays 0 when the limit file cannot be read; then a grant at least as large as the amount asked
  // for is the one way to pass, as a grant of 0 already fails above.
  long long limit = 0;
  limit_file >> limit;
  // Linux caps a plain request at `rmem_max` and then doubles it for its own bookkeeping, so a
  // capped grant reads back as twice the limit: a limit of 212,992 gives 425,984, well below the
  // 1,536,000 asked for.
  EXPECT_TRUE(granted >= asked || granted == 2 * limit) << line << "; limit " << limit;
  op("receiver_close", rx.handle);
}

TEST(Receiver, StartAndHandleErrors) {
  // A port has to be a JSON integer: 33740.0, a string and null are refused just like the
  // out-of-range 70000, so null does not count as an absent key. Intervals must be numbers, and
  // 86400.5 lies just above the largest accepted value. The last two rows pass these checks and
  // fail on the address text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"port":33740.0})", "Invalid port"},
      {R"({"port":"33740"})", "Invalid port"},
      {R"({"port":null})", "Invalid port"},
      {R"({"port":70000})", "Invalid port"},
      {R"({"control_port":-1})", "Invalid control_port"},
      {R"({"heartbeat_interval_s":86400.5})", "Invalid heartbeat_interval_s"},
      {R"({"heartbeat_interval_s":"1"})", "Invalid heartbeat_interval_s"},
      {R"({"heartbeat_interval_s":null})", "Invalid heartbeat_interval_s"},
      {R"({"discovery_probe_interval_s":true})", "Invalid discovery_probe_interval_s"},
      {R"({"host":"127.0.0.1","port":0,"playstation_ip":"192.168.1.300"})",
       "invalid IPv4 address syntax"},
      {R"({"host":"not-an-address","port":0,"auto_discover":false})",
       "UDP bind failed: invalid IPv4 address syntax"},
  };
  for (const auto& [config, error] : cases)
    EXPECT_EQ(call_error(R"({"op":"receiver_start","config":)" + config + "}"), error) << config;
  EXPECT_EQ(call_error(R"({"op":"receiver_poll"})"), "Missing receiver handle");
  // A handle written as 1.0 is not an integer and is treated as if it were absent, not rounded to
  // handle 1.
  EXPECT_EQ(call_error(R"({"op":"receiver_poll","handle":1.0})"), "Missing receiver handle");
  EXPECT_EQ(call_error(R"({"op":"receiver_poll","handle":999999})"), "Receiver handle is closed");
  // The handle is looked up before the operation name: an unknown operation on a closed handle
  // reports the handle. The same operation on an open one, below, reports the operation.
  EXPECT_EQ(call_error(R"({"op":"nothing","handle":999999})"), "Receiver handle is closed");
  // Failed starts use up no handle numbers; interval limits are accepted at their edges.
  auto a = start({});
  // 86400 is accepted where 86400.5 was refused above, and a negative probe interval is no error
  // either.
  json::object edges;
  edges["heartbeat_interval_s"] = 86400;
  edges["discovery_probe_interval_s"] = -3;
  auto b = start(edges);
  EXPECT_EQ(b.handle, a.handle + 1);
  EXPECT_EQ(call_error(R"({"op":"nothing","handle":)" + std::to_string(a.handle) + "}"),
            "Unknown receiver operation");
  // An empty session id is kept; a missing one is made from the UTC time.
  auto kept = call(*json::parse(R"({"op":"receiver_start","session_id":"",
      "config":{"host":"127.0.0.1","port":0,"auto_discover":false}})"));
  EXPECT_EQ(kept.at("session_id"), json::value(""));
  auto made = call(*json::parse(R"({"op":"receiver_start",
      "config":{"host":"127.0.0.1","port":0,"auto_discover":false}})"));
  const std::string id(made.at("session_id").as_string());
  // The prefix takes four characters, which leaves 15 for the time.
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 4), "gt7-");
  // Four receivers are open at this point, and each has to be closed through its own handle.
  for (auto h : {a.handle, b.handle, kept.at("handle").to_number<std::uint64_t>(),
                 made.at("handle").to_number<std::uint64_t>()})
    op("receiver_close", h);
}

TEST(Receiver, ConsoleAddressHeartbeatAndFilter) {
  auto console = standin::LoopbackConsole::open();
  auto stranger = standin::LoopbackConsole::open(0, "127.0.0.2");
  ASSERT_TRUE(console && stranger);
  json::object config;
  config["playstation_ip"] = "127.0.0.1";
  config["control_port"] = console->port();
  config["heartbeat_interval_s"] = 0.2;
  auto rx = start(config);
  auto beat = console->receive(kArrival);
  ASSERT_TRUE(beat) << beat.error();
  EXPECT_EQ(beat->first, std::vector<std::uint8_t>{'C'});
  // The heartbeat leaves from the port the receiver listens on, so a console that answers to the
  // sender of the heartbeat reaches the receiver.
  EXPECT_EQ(beat->second, rx.port);
  // The stranger is dropped uncounted; the console is kept.
  ASSERT_TRUE(stranger->send(drive(0), rx.port));
  ASSERT_TRUE(console->send(drive(1), rx.port));
  auto status = wait_received(rx.handle, 1);
  // The wait above ends with the first datagram counted. The pause gives a second one, wrongly let
  // through, time to raise the count to 2 before it is read again.
  std::this_thread::sleep_for(50ms);
  status = op("receiver_status", rx.handle);
  EXPECT_EQ(status.at("received_packets"), json::value(1));
  EXPECT_EQ(status.at("playstation_ip"), json::value("127.0.0.1"));
  auto poll = op("receiver_poll", rx.handle);
  // The count alone cannot tell whose datagram was kept; the payload can, because the stranger
  // sent `drive(0)` and the console `drive(1)`.
  EXPECT_EQ(poll.at("event").at("payload"), json::value(core::base64_encode(drive(1))));
  bool logged = false;
  for (const auto& line : poll.at("statuses").as_array())
    logged |=
        line.as_string() == "Heartbeat 'C' active -> 127.0.0.1:" + std::to_string(console->port());
  EXPECT_TRUE(logged) << json::write_compact(poll.at("statuses"));
  op("receiver_close", rx.handle);
}

TEST(Receiver, JsonSampleDatagramsAndProcessingErrors) {
  auto rx = start({});
  auto console = standin::LoopbackConsole::open();
  // ASSERT needs a function that returns nothing, which this lambda is; a failed send leaves the
  // lambda, not the test.
  auto send_text = [&](std::string_view t) {
    ASSERT_TRUE(console->send(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()),
                              rx.port));
  };
  send_text(R"({"speed_kph":"123.5","gear":3.9,"brake":true,"pos_x":null,"track":"x"})");
  send_text(R"({"gear":-2.7,"lap_number":"1e3","session_id":42})");
  send_text(R"({"rpm":[1]})");
  send_text(R"([1,2])");
  send_text(R"({"speed_kph":1)");
  send_text(R"({"rpm":"-Infinity"})");
  // All six datagrams count as received, including those that yield no sample. They are polled
  // below in the order they were sent.
  wait_received(rx.handle, 6);
  auto sample = [&] { return op("receiver_poll", rx.handle); };
  auto first = sample();
  // `s` refers into `first`, so `first` has to be a named variable that outlives it.
  const auto& s = first.at("event").at("sample");
  // The text is cut before the timestamp, which differs from run to run. Numeric strings are read
  // as numbers, true becomes 1.0, gear 3.9 is cut to 3, and null or absent fields become zero. The
  // unknown key `track` ends up in `extras`.
  EXPECT_EQ(
      json::write_compact(s).substr(0, json::write_compact(s).find(",\"timestamp\"")),
      R"({"speed_kph":123.5,"rpm":0.0,"throttle":0.0,"brake":1.0,"gear":3,"steering":0.0,)"
      R"("pos_x":0.0,"pos_y":0.0,"pos_z":0.0,"lap_distance_m":0.0,"lap_number":0,"session_id":"test-session")");
  EXPECT_EQ(json::write_compact(s.at("extras")), R"({"track":"x"})");
  EXPECT_EQ(s.at("timestamp").as_string().size(), 32u);
  // Copies the sample out, because the poll reply it comes from is a temporary that is gone after
  // this statement.
  auto second = sample().at("event").at("sample");
  // The fraction is dropped toward zero, so -2.7 gives -2 and not -3. In the same datagram "1e3"
  // is read as 1000 and the numeric session id replaces the receiver's own as the text "42".
  EXPECT_EQ(second.at("gear"), json::value(-2));
  EXPECT_EQ(second.at("lap_number"), json::value(1000));
  EXPECT_EQ(second.at("session_id"), json::value("42"));
  // A number that cannot be read still yields an event, but with a null sample, and the reason
  // comes in the same poll. The list holds that one line: the lines logged at the start went out
  // with an earlier poll and are not repeated.
  auto bad = sample();
  EXPECT_TRUE(bad.at("event").at("sample").is_null());
  EXPECT_EQ(json::write_compact(bad.at("statuses")),
            R"(["Telemetry packet processing failed: Invalid JSON sample number"])");
  EXPECT_EQ(bad.at("diagnostics").at("processing_errors"), json::value(1));
  // An array and a broken object give no sample but are not processing errors. The count therefore
  // stays at 1 through these two polls and reaches 2 with the infinite rpm.
  EXPECT_TRUE(sample().at("event").at("sample").is_null());                      // an array
  EXPECT_TRUE(sample().at("event").at("sample").is_null());                      // cut short
  EXPECT_EQ(sample().at("diagnostics").at("processing_errors"), json::value(2)); // infinity
  op("receiver_close", rx.handle);
}

// --- relay ---

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps test processes running side by side apart, and the object's address
    // does the same for two directories alive in one process.
    path = fs::temp_directory_path() / ("relay_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Returns the result itself instead of going through `call`, because the tests also look at the
// error code of a refused document.
json::Result relay_set(std::uint64_t handle, const json::value& config) {
  json::object r;
  r["op"] = "receiver_relay_set";
  r["handle"] = handle;
  r["config"] = config;
  return intake::receiver_op(r);
}

// Sends one datagram to three targets with different formats, then checks what is skipped, what is
// recognised as a loop and what a refused document changes. The target order (original, "A", "~")
// matters: the status lists them by index, 0 to 2.
TEST(Relay, TargetsReceiveAsReceivedOrReenciphered) {
  TempDir dir;
  const fs::path settings = dir.path / "telemetry-relay.json";
  json::object config;
  config["relay_path"] = settings.string();
  auto rx = start(config);
  auto console = standin::LoopbackConsole::open();
  // Each target has its own loopback address, so the host as well as the port tells them apart.
  auto original = standin::LoopbackConsole::open(0, "127.0.0.2");
  auto as_a = standin::LoopbackConsole::open(0, "127.0.0.3");
  auto as_tilde = standin::LoopbackConsole::open(0, "127.0.0.4");
  ASSERT_TRUE(console && original && as_a && as_tilde);
  json::array targets;
  for (auto [l, f] :
       {std::pair{&*original, "original"}, std::pair{&*as_a, "A"}, std::pair{&*as_tilde, "~"}}) {
    json::object t;
    t["host"] = l == &*original ? "127.0.0.2" : l == &*as_a ? "127.0.0.3" : "127.0.0.4";
    t["port"] = l->port();
    t["format"] = f;
    t["note"] = "dropped on save";
    targets.emplace_back(t);
  }
  json::object doc;
  doc["version"] = 1;
  doc["enabled"] = true;
  doc["targets"] = targets;
  doc["extra"] = 5;
  auto saved = relay_set(rx.handle, doc);
  ASSERT_TRUE(saved) << saved.error();
  // Kept for the end of the test, where the file must still have this content after a refused
  // document. Saving writes known keys only: `extra` and each target's `note` are gone.
  const std::string file = quill::test::file_text(settings);
  EXPECT_EQ(file.find("extra"), std::string::npos);
  EXPECT_EQ(file.find("note"), std::string::npos);
  // These 34 characters stop inside "true"; they fix the two-space indentation and that `version`
  // is written before `enabled`.
  EXPECT_EQ(file.substr(0, 34), "{\n  \"version\": 1,\n  \"enabled\": tru");
  EXPECT_NE(file.back(), '\n');

  const auto datagram = drive(7);
  ASSERT_TRUE(console->send(datagram, rx.port));
  auto got = original->receive(kArrival);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, datagram);
  auto got_a = as_a->receive(kArrival);
  ASSERT_TRUE(got_a);
  ASSERT_EQ(got_a->first.size(), 296u);
  // The four bytes at offset 64 are carried over unchanged into the re-enciphered copy.
  EXPECT_EQ(intake::read_u32_le(got_a->first, 64), intake::read_u32_le(datagram, 64));
  auto plain_a = intake::packet_decrypt(got_a->first, std::nullopt);
  ASSERT_TRUE(plain_a);
  // The key found tells the format: this one belongs to "A", the one checked further down to "~".
  EXPECT_EQ(plain_a->xor_key, 0xDEADBEAFu);
  auto plain_c = intake::packet_decrypt(datagram, std::nullopt);
  // The comparison starts at 68, just behind the four bytes at offset 64. This form of
  // `std::equal` runs for the length of the first range, so the "C" plaintext must be at least as
  // long as the "A" one.
  EXPECT_TRUE(std::equal(plain_a->plaintext.begin() + 68, plain_a->plaintext.end(),
                         plain_c->plaintext.begin() + 68));
  auto got_t = as_tilde->receive(kArrival);
  ASSERT_TRUE(got_t);
  EXPECT_EQ(got_t->first.size(), 344u);
  EXPECT_EQ(intake::packet_decrypt(got_t->first, std::nullopt)->xor_key, 0x55FABB4Fu);

  // An "A" datagram cannot serve the "~" target: skipped with its reason.
  ASSERT_TRUE(console->send(drive(8, "A"), rx.port));
  // Receiving here also empties the socket: a leftover datagram 8 would later be taken for a
  // relayed loop when nothing is expected to arrive.
  ASSERT_TRUE(original->receive(kArrival));
  ASSERT_TRUE(as_a->receive(kArrival));
  json::value status;
  // Arrival at the other two targets says nothing about the third target's counter, so the status
  // is asked for until the skip shows.
  test::eventually([&] {
    status = op("receiver_relay_get", rx.handle);
    return status.at("targets").at(2).at("skipped") == json::value(1);
  });
  EXPECT_EQ(status.at("targets").at(0).at("sent"), json::value(2));
  EXPECT_EQ(status.at("targets").at(2).at("skipped"), json::value(1));
  EXPECT_EQ(status.at("targets").at(2).at("last_error"), json::value("relay_format_unavailable"));

  // The original-format target echoes back: a loop, counted and not relayed again.
  ASSERT_TRUE(original->send(got->first, rx.port));
  test::eventually([&] {
    status = op("receiver_relay_get", rx.handle);
    return status.at("loop_packets") == json::value(1);
  });
  EXPECT_EQ(status.at("loop_packets"), json::value(1));
  // Nothing should come, so this waits a short 300 ms and expects the receive to fail. With
  // `kArrival` it would hold the test for a full minute.
  EXPECT_FALSE(original->receive(300));
  // Datagrams 7 and 8 make two; the echoed one is counted under `loop_packets` and not here.
  EXPECT_EQ(op("receiver_status", rx.handle).at("received_packets"), json::value(2));

  // An invalid document answers its code and leaves the file as it was.
  auto bad = *json::parse(
      R"({"version":1,"enabled":true,"targets":[{"host":"8.8.8.8","port":5000,"format":"C"}]})");
  auto refused = relay_set(rx.handle, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "relay_invalid_address");
  EXPECT_EQ(quill::test::file_text(settings), file);
  // Null is refused as a document with an error code; it does not clear the saved settings.
  EXPECT_EQ(relay_set(rx.handle, json::value(nullptr)).error(), "relay_invalid_config");
  op("receiver_close", rx.handle);
}

TEST(Relay, ValidationCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1.0,"enabled":false,"targets":[]})", "relay_invalid_config"},
      {R"({"version":"1","enabled":false,"targets":[]})", "relay_invalid_config"},
      {R"({"version":2,"enabled":false,"targets":[]})", "relay_invalid_config"},
      {R"({"version":1,"enabled":"yes","targets":[]})", "relay_invalid_config"},
      {R"({"version":1,"enabled":false})", "relay_invalid_config"},
      {R"({"version":1,"enabled":true,"targets":[]})", "relay_invalid_targets"},
      {R"({"version":1,"enabled":false,"targets":[1,2,3,4,5,6,7,8,9]})", "relay_invalid_targets"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"172.32.0.1","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"192.168.1.255","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"10.0.0.0","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"010.0.0.1","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"localhost","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"10.0.0.2:5000","port":9,"format":"C"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":20777.0,"format":"C"}]})",
       "relay_invalid_port"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":"20777","format":"C"}]})",
       "relay_invalid_port"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":0,"format":"C"}]})",
       "relay_invalid_port"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":33739,"format":"C"}]})",
       "relay_reserved_port"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":40001,"format":"C"}]})",
       "relay_reserved_port"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":9,"format":"C"},{"host":"127.0.0.1","port":9,"format":"A"}]})",
       "relay_duplicate_target"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":9,"format":"C"},{"host":"8.8.8.8","port":9,"format":"A"},{"host":"127.0.0.1","port":9,"format":"A"}]})",
       "relay_invalid_address"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":9,"format":"a"}]})",
       "relay_invalid_format"},
      {R"({"version":1,"enabled":false,"targets":[{"host":"127.0.0.1","port":9,"format":"Original"}]})",
       "relay_invalid_format"},
  };
  for (const auto& [doc, code] : cases) {
    // The first port passed in, 40001, is what makes the row with that target port a reserved one;
    // 33739 is reserved although it is not passed.
    auto r = intake::relay_validate_config(*json::parse(doc), 40001, 40002);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), code) << doc;
  }
  EXPECT_TRUE(intake::relay_validate_config(
      *json::parse(
          R"({"version":1,"enabled":true,"targets":[{"host":"172.31.255.254","port":9,"format":"B"},{"host":"127.0.0.1","port":9,"format":"original"}]})"),
      40001, 40002));
}

TEST(Relay, SettingsFileLoading) {
  TempDir dir;
  const fs::path settings = dir.path / "telemetry-relay.json";
  // A file that does not exist is no error: the loader answers a disabled document without targets
  // and does not create the file.
  auto loaded = intake::relay_load_settings(settings, 40001, 40002);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(json::write_compact(loaded.document), R"({"version":1,"enabled":false,"targets":[]})");
  EXPECT_FALSE(fs::exists(settings));
  // An empty file, a byte order mark before the JSON and an unsupported version all give the same
  // error code.
  for (const char* content :
       {"", "\xEF\xBB\xBF{}", R"({"version":2,"enabled":false,"targets":[]})"}) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loader opens it. Opening it again empties what the previous round wrote.
    std::ofstream(settings, std::ios::binary) << content;
    auto bad = intake::relay_load_settings(settings, 40001, 40002);
    EXPECT_EQ(bad.error, std::optional<std::string>("relay_saved_config_invalid")) << content;
    // Loading must not repair or replace a file it refuses.
    EXPECT_EQ(quill::test::file_text(settings), content);
  }
  std::ofstream(settings, std::ios::binary)
      << R"({"enabled":false,"keep":1,"targets":[],"version":1})";
  auto kept = intake::relay_load_settings(settings, 40001, 40002);
  EXPECT_FALSE(kept.error);
  // Loading returns the document as it stands, with the unknown key `keep` and the file's own key
  // order, whereas setting a document through the receiver drops unknown keys.
  EXPECT_EQ(json::write_compact(kept.document),
            R"({"enabled":false,"keep":1,"targets":[],"version":1})");
}

} // namespace

namespace {

TEST(ReceiverSample, JsonIsExactlyWhatTheFilterCallsJson) {
  // The receive thread keeps a datagram that `receiver_json_datagram` calls JSON only from this
  // computer or the console; the poll must read every datagram as JSON that it takes a JSON
  // sample from, and no other. What a blank in front changes is nothing.
  using quill::json::value;
  // `json` is the filter's answer and `poll` the outcome for a sender that may give samples. They
  // agree when a true row ends in a sample or an error and a false row in "none": `{"rpm":[1]}` is
  // JSON to the filter although reading it fails.
  struct Case {
    std::string text;
    bool json;
    const char* poll; // "sample", "none" or the error text
  } cases[] = {
      {R"({"speed_kph":10})", true, "sample"},
      {R"( {"speed_kph":10})", true, "sample"},
      {"\t\r\n {\"speed_kph\":10} \n", true, "sample"},
      {R"({})", true, "sample"},
      {R"(  {"speed_kph":10,"rpm":5000,"throttle":50,"brake":0,"gear":3,"lap_number":2})", true,
       "sample"},
      {R"( {"rpm":[1]})", true, "Invalid JSON sample number"},
      {R"([{"speed_kph":10}])", false, "none"},
      {R"( [1,2])", false, "none"},
      {R"({"speed_kph":10)", false, "none"},
      {R"({"speed_kph":10} x)", false, "none"},
      {R"("text")", false, "none"},
      {"7", false, "none"},
      {"\xEF\xBB\xBF{}", false, "none"},
      {"", false, "none"},
  };
  for (const Case& c : cases) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(quill::intake::receiver_json_datagram(bytes).has_value(), c.json) << c.text;
    // From a sender that may not give samples, none of these (no game datagram) is read at all.
    for (const bool may_sample : {true, false}) {
      // Made anew for each run, so that what an earlier datagram left in the decoder state cannot
      // hide or fake a change.
      quill::json::object state;
      auto r =
          quill::intake::receiver_sample_from_datagram(bytes, "s", value("t"), state, may_sample);
      // There are three outcomes: an error, a sample, or success without a sample.
      const std::string got = !r ? r.error() : *r ? "sample" : "none";
      // Even the row with an error text gives "none" when the sender may not give samples, so the
      // datagram is turned away before its numbers are read.
      EXPECT_EQ(got, may_sample ? c.poll : "none") << c.text;
      if (r && *r) {
        EXPECT_EQ((*r)->at("session_id"), value("s")) << c.text;
        EXPECT_EQ((*r)->at("timestamp"), value("t")) << c.text;
      }
      // Text that is not JSON, from a sender that may give samples, can go on to the binary
      // decoder, so nothing is claimed about the state in that case.
      if (c.json || !may_sample) {
        EXPECT_TRUE(state.empty()) << "the decoder was left alone: " << c.text;
      }
    }
  }
}

TEST(ReceiverSample, OnlyThisComputerAndTheConsoleMaySendOtherThanGameDatagrams) {
  auto at = [](const char* ip) {
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return quill::intake::RelayAddress{ntohl(a.s_addr), 40000};
  };
  struct Case {
    const char* sender;
    const char* console;
    bool may_sample;
  } cases[] = {
      {"127.0.0.1", "", true},          {"127.8.9.10", "", true}, {"127.0.0.1", "10.0.0.2", true},
      {"10.0.0.2", "10.0.0.2", true},   {"10.0.0.2", "", false},  {"10.0.0.3", "10.0.0.2", false},
      {"10.0.0.20", "10.0.0.2", false}, {"128.0.0.1", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quill::intake::receiver_sender_may_sample(at(c.sender), c.console), c.may_sample)
        << c.sender << " with console '" << c.console << "'";

  // A probed-layout datagram: a 4-byte header and eleven plausible floats. Read from this
  // computer or the console; from anyone else no sample, and the decoder state is not touched.
  std::vector<std::uint8_t> probed(48, 0);
  const float fields[] = {120, 6000, 0.5f, 0, 3, 10, 1, 2, 3, 500, 2};
  // Eleven floats of 4 bytes fill the 44 bytes behind the header, up to the end of the 48.
  std::memcpy(probed.data() + 4, fields, sizeof fields);
  for (const bool may_sample : {true, false}) {
    quill::json::object state;
    auto r = quill::intake::receiver_sample_from_datagram(probed, "s", quill::json::value("t"),
                                                          state, may_sample);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), may_sample);
    EXPECT_EQ(state.empty(), !may_sample);
  }
}

TEST(ReceiverSample, GameDatagramOpeningLikeJsonIsStillDecoded) {
  // Find a seed whose ciphertext begins with "{" (about one in 256).
  std::vector<std::uint8_t> d;
  // The bound keeps the search finite, and with odds of one in 256 a match comes long before it.
  // The fields stay the same, so the seed alone changes the first byte.
  for (std::uint32_t seed = 1; seed < 100000; ++seed) {
    d = *quill::standin::console_datagram(quill::standin::console_drive_fields(0), "C", seed);
    if (d[0] == '{') break;
  }
  // If the search ran out, the test stops here instead of passing on a datagram that does not open
  // like JSON.
  ASSERT_EQ(d[0], '{');
  // The game's own datagrams are read from every sender the filter keeps.
  for (const bool may_sample : {true, false}) {
    quill::json::object state;
    auto r = quill::intake::receiver_sample_from_datagram(d, "s", quill::json::value("t"), state,
                                                          may_sample);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    // The source shows that the sample came from the decrypted binary path: a first byte of "{"
    // does not send the datagram down the JSON path, and a sender that may not give other samples
    // gets the same result.
    EXPECT_EQ((*r)->at("extras").at("source"), quill::json::value("binary-gt7-decrypted"));
  }
}

} // namespace
