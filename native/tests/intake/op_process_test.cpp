// The receiver through the quillstep-op process: one process keeps the receiver while the
// stand-in console streams to it on loopback.
#include "core/json.hpp"
#include "../eventually.hpp"
#include "op_process.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace quill;

using test::OpProcess;

TEST(OpProcess, ReceiverStreamPollsAndQueueLimit) {
  OpProcess p;
  auto started = p.ask(
      R"({"op":"receiver_start","config":{"host":"127.0.0.1","port":0,"auto_discover":false}})");
  ASSERT_TRUE(started.is_object()) << json::write_compact(started);
  const std::string handle = json::write_compact(started.at("handle"));
  const auto port = static_cast<std::uint16_t>(started.at("port").to_number<std::uint64_t>());
  const std::string status_req = R"({"op":"receiver_status","handle":)" + handle + "}";
  const std::string poll_req = R"({"op":"receiver_poll","handle":)" + handle + "}";
  auto console = standin::LoopbackConsole::open();
  ASSERT_TRUE(console);
  // Sends datagrams from, from + 1 and so on, each with its own seed 500 + i. An ASSERT in here
  // only leaves the lambda, so the test body goes on to its own checks.
  auto send = [&](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t i = from; i < from + count; ++i) {
      auto d = standin::console_datagram(standin::console_drive_fields(i), "C", 500 + i);
      ASSERT_TRUE(console->send(*d, port));
      // UDP drops what the socket buffer cannot hold, so each batch of 100 waits until the
      // receiver has counted it: after i = 99 the count must reach 100. This works only while the
      // calls run on from one another, as 0..599 and then 600..2699.
      if (i % 100 == 99) {
        test::eventually([&] {
          return p.ask(status_req).at("received_packets").to_number<std::uint64_t>() >= i + 1;
        });
      }
    }
  };
  send(0, 600);
  std::size_t samples = 0;
  json::value last;
  // One poll brings at most one event, so 600 polls empty the queue, which the next step relies
  // on.
  for (int i = 0; i < 600; ++i) {
    last = p.ask(poll_req);
    if (last.at("event").is_object() && !last.at("event").at("sample").is_null()) ++samples;
  }
  EXPECT_EQ(samples, 600u);
  EXPECT_EQ(last.at("diagnostics").at("received_packets"), json::value(600));
  EXPECT_EQ(last.at("diagnostics").at("queue_dropped_packets"), json::value(0));
  EXPECT_EQ(last.at("diagnostics").at("processing_errors"), json::value(0));

  // Nothing is polled here: of 2100 datagrams the queue keeps 2048 and 52 are dropped, yet
  // received_packets counts them all, 600 + 2100 = 2700.
  send(600, 2100);
  json::value s;
  test::eventually([&] {
    s = p.ask(status_req);
    return s.at("received_packets").to_number<std::uint64_t>() >= 2700;
  });
  EXPECT_EQ(s.at("queued_packets"), json::value(2048));
  EXPECT_EQ(s.at("queue_dropped_packets"), json::value(52));
  EXPECT_TRUE(p.ask(R"({"op":"receiver_close","handle":)" + handle + "}").is_null());
}

} // namespace
