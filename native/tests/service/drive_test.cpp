// The real executable with its receiver on loopback, fed by the stand-in console's lap drive;
// the sqlite3 shell and curl read what it stored and answers.
#include "drive_support.hpp"

#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "../test_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

using namespace quill;
using namespace quill::service::testing;

namespace {

TEST(LapDrive, LapsReachTheArchiveAndStoredSessionsSurviveTheFirstHandOff) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  // An archive from an earlier run: a session with a complete lap and one with a partial lap.
  {
    auto document = json::parse(R"({"rows":[
        {"session_id":"old-complete","started_at":"2026-01-01T10:00:00+00:00","laps_completed":1,
         "laps":[{"lap_number":1,"lap_time_s":80.5,"is_partial":false}]},
        {"session_id":"old-partial","started_at":"2026-01-02T10:00:00+00:00","laps_completed":0,
         "laps":[{"lap_number":1,"lap_time_s":20.5,"is_partial":true}]}],"staged_full":null})");
    std::filesystem::create_directories(host.data());
    ASSERT_TRUE(archive::archive_upgrade_to_v9(host.db()));
    auto request = archive::archive_build_write_request(*document, {}, true);
    ASSERT_TRUE(request) << request.error();
    ASSERT_TRUE(archive::archive_write_session(host.db(), *request));
  }
  ASSERT_EQ(sqlite(host.db(), "select count(*) from sessions"), "2\n");

  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0);
  standin::LapDrive drive = drive_of(3);
  const double rate = 600; // ten times real time
  DriveSender sender;
  sender.start(drive, port, rate);

  EXPECT_TRUE(eventually([&] {
    return get_json(ready, "/health").at("telemetry").at("connected") == json::value(true);
  }));
  // Each lap is in the archive shortly after it ends.
  for (int lap = 1; lap <= 3; ++lap) {
    EXPECT_TRUE(eventually([&] {
      return sqlite(host.db(), "select count(*) from laps where session_id like 'gt7-%'") ==
             std::to_string(lap) + "\n";
    })) << "lap " << lap;
  }
  EXPECT_EQ(sqlite(host.db(), "select distinct substr(payload,1,4) from full_laps"), "QSLS\n");
  EXPECT_EQ(sqlite(host.db(), "select session_id, lap_number, lap_time_s from laps "
                              "where session_id like 'old-%' order by session_id"),
            "old-complete|1|80.5\nold-partial|1|20.5\n");
  // Four seconds after the last datagram the stream counts as gone.
  EXPECT_TRUE(eventually([&] {
    return get_json(ready, "/health").at("telemetry").at("connected") == json::value(false);
  }));
  c.write_in(" shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "PRAGMA integrity_check"), "ok\n");
}

TEST(LapDrive, AKilledServiceKeepsEveryStoredLap) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  Ready ready;
  Child c = host.start(ready);
  DriveSender sender;
  sender.start(drive_of(4), udp_port(ready), 600);
  ASSERT_TRUE(eventually([&] {
    return sqlite(host.db(), "select count(*) from laps") == "2\n";
  }));
  const std::string before =
      sqlite(host.db(), "select session_id, lap_number, lap_time_s from laps order by 1, 2");
  ::kill(c.pid, SIGKILL);
  c.wait_exit();
  sender.stop = true;

  Ready again;
  Child restarted = host.start(again);
  const std::string after =
      sqlite(host.db(), "select session_id, lap_number, lap_time_s from laps order by 1, 2");
  EXPECT_TRUE(after.starts_with(before)) << before << "\n---\n" << after;
  EXPECT_EQ(sqlite(host.db(), "PRAGMA integrity_check"), "ok\n");
  restarted.write_in("shutdown\n");
  EXPECT_EQ(restarted.wait_exit(), 0) << restarted.err_text;
}

TEST(LapDrive, AShutdownMidLapSavesTheLapsAndTheOpenPitStop) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  Ready ready;
  Child c = host.start(ready);
  standin::LapDrive drive = drive_of(3);
  drive.pit_lap = 2;
  drive.pit_seconds = 30;
  // The first lap at ten times real time, then real time, so the stop in the box lasts.
  const std::uint16_t port = udp_port(ready);
  auto console = standin::LoopbackConsole::open();
  ASSERT_TRUE(console);
  auto due = std::chrono::steady_clock::now();
  std::uint32_t i = 0;
  for (; i < drive.frames(); ++i) {
    auto bytes = standin::console_datagram(drive.fields(i), "C", 0x2000 + i);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(console->send(*bytes, port));
    const bool slow = drive.lap_of(i) >= 2;
    due += std::chrono::microseconds(slow ? 16667 : 1667);
    std::this_thread::sleep_until(due);
    if (drive.in_pit(i) && drive.in_pit(i > 300 ? i - 300 : 0)) break; // five seconds standing
  }
  ASSERT_TRUE(drive.in_pit(i));
  c.write_in(" shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
  EXPECT_EQ(sqlite(host.db(), "select lap_number from laps"), "1\n");
  // The stored session, as the restarted service lists it.
  Ready again;
  Child restarted = host.start(again);
  const std::string runs =
      json::write_compact(get_json(again, "/api/runs?summary=1&include_progress=0"));
  EXPECT_NE(runs.find(R"("pit_stops":[{)"), std::string::npos) << runs;
  EXPECT_NE(runs.find(R"("status":"interrupted")"), std::string::npos) << runs;
  restarted.write_in("shutdown\n");
  EXPECT_EQ(restarted.wait_exit(), 0);
}

// Two real laps of Tsukuba Circuit as the game sent them (60 samples a second), after a second on
// the grid and followed by a second past the line, with the counters and the last and best lap
// times the game reports: the archive keeps each lap's time to the millisecond.
TEST(LapDrive, TheDemoLapsKeepTheirLapTimesToTheMillisecond) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  const auto demo =
      json::parse(quill::test::file_text(std::filesystem::path(QUILL_TEST_FIXTURES) / "service" /
                                         "demo-laps.json"));
  ASSERT_TRUE(demo);
  const json::array& laps = demo->at("laps").as_array();
  ASSERT_EQ(laps.size(), 2u);
  struct Frame {
    const json::object* lap = nullptr;
    std::size_t at = 0;
    int counter = 0;
    std::int64_t last_ms = -1, best_ms = -1;
  };
  std::vector<Frame> frames;
  const json::object& first = laps[0].as_object();
  for (int k = 0; k < 60; ++k)
    frames.push_back({&first, 0, 0});
  std::int64_t last = -1, best = -1;
  for (std::size_t n = 0; n < laps.size(); ++n) {
    const json::object& lap = laps[n].as_object();
    const std::size_t samples = lap.at("speed_kph").as_array().size();
    for (std::size_t k = 0; k < samples; ++k)
      frames.push_back({&lap, k, static_cast<int>(n) + 1, last, best});
    last = lap.at("lap_time_ms").to_number<std::int64_t>();
    best = best < 0 ? last : std::min(best, last);
  }
  const json::object& final_lap = laps.back().as_object();
  const std::size_t final_sample = final_lap.at("speed_kph").as_array().size() - 1;
  for (int k = 0; k < 60; ++k)
    frames.push_back({&final_lap, final_sample, 3, last, best});

  const auto channel = [](const Frame& f, const char* name) {
    return f.lap->at(name).as_array().at(f.at).to_number<double>();
  };
  Host host;
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0);
  auto console = standin::LoopbackConsole::open();
  ASSERT_TRUE(console);
  // Twenty times the console's rate, waiting every two hundred datagrams for the receiver to have
  // taken them, so that none is lost in the socket's buffer.
  auto due = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const bool moving = f.counter >= 1 && f.counter <= 2;
    const double speed = moving ? channel(f, "speed_kph") / 3.6 : 0.0;
    json::object d;
    d["position_x"] = channel(f, "x_m");
    d["position_y"] = channel(f, "y_m");
    d["position_z"] = channel(f, "z_m");
    d["orientation_w"] = 1.0;
    d["speed_mps"] = speed;
    d["rpm"] = moving ? channel(f, "rpm") : 900.0;
    d["fuel_level"] = 50.0 - 0.5 * std::max(0, f.counter - 1);
    d["fuel_capacity"] = 100.0;
    d["packet_id"] = std::uint64_t{5000} + i;
    d["current_lap"] = f.counter;
    d["total_laps"] = 2;
    d["last_lap_ms"] = f.last_ms;
    d["best_lap_ms"] = f.best_ms;
    d["flags"] = 1;
    d["throttle_raw"] = moving ? std::lround(channel(f, "throttle_pct") * 2.55) : 0;
    d["brake_raw"] = moving ? std::lround(channel(f, "brake_pct") * 2.55) : 0;
    d["car_id"] = 1234;
    d["gear"] = moving ? 3 : 0;
    d["suggested_gear"] = 15;
    auto bytes = standin::console_datagram(d, "C", 0x5000 + i);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_TRUE(console->send(*bytes, port));
    if ((i + 1) % 200 == 0) {
      ASSERT_TRUE(eventually([&] { return receiver_drained(ready, i + 1); }));
      due = std::chrono::steady_clock::now();
    }
    due += std::chrono::microseconds(833);
    std::this_thread::sleep_until(due);
  }
  EXPECT_TRUE(eventually([&] {
    return sqlite(host.db(), "select count(*) from laps where is_partial = 0") == "2\n";
  }));
  EXPECT_EQ(sqlite(host.db(), "select lap_number, printf('%.3f', lap_time_s) from laps "
                              "order by lap_number"),
            "1|88.465\n2|89.398\n");
  c.write_in(" shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

} // namespace
