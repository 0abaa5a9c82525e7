// The receiver through the quillstep-op process: one process keeps the receiver while the
// stand-in console streams to it on loopback.
#include "core/json.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quill;

class OpProcess {
public:
  OpProcess() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string bin = std::string(QUILL_BIN_DIR) + "/quillstep-op";
      ::execl(bin.c_str(), bin.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~OpProcess() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  json::value ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string reply;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
      reply.push_back(static_cast<char>(c));
    auto v = json::parse(reply);
    EXPECT_TRUE(v) << reply;
    return v ? *v : json::value();
  }

private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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
  auto send = [&](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t i = from; i < from + count; ++i) {
      auto d = standin::console_datagram(standin::console_drive_fields(i), "C", 500 + i);
      ASSERT_TRUE(console->send(*d, port));
      if (i % 100 == 99) {
        for (int k = 0; k < 200; ++k) {
          auto s = p.ask(status_req);
          if (s.at("received_packets").to_number<std::uint64_t>() >= i + 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
  };
  send(0, 600);
  std::size_t samples = 0;
  json::value last;
  for (int i = 0; i < 600; ++i) {
    last = p.ask(poll_req);
    if (last.at("event").is_object() && !last.at("event").at("sample").is_null()) ++samples;
  }
  EXPECT_EQ(samples, 600u);
  EXPECT_EQ(last.at("diagnostics").at("received_packets"), json::value(600));
  EXPECT_EQ(last.at("diagnostics").at("queue_dropped_packets"), json::value(0));
  EXPECT_EQ(last.at("diagnostics").at("processing_errors"), json::value(0));

  send(600, 2100);
  json::value s;
  for (int k = 0; k < 200; ++k) {
    s = p.ask(status_req);
    if (s.at("received_packets").to_number<std::uint64_t>() >= 2700) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.at("queued_packets"), json::value(2048));
  EXPECT_EQ(s.at("queue_dropped_packets"), json::value(52));
  EXPECT_TRUE(p.ask(R"({"op":"receiver_close","handle":)" + handle + "}").is_null());
}

} // namespace
