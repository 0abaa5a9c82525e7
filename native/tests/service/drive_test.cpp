// The real executable with its receiver on loopback, fed by the stand-in console's lap drive;
// the sqlite3 shell and curl read what it stored and answers.
#include "drive_support.hpp"

#include "archive/archive.hpp"
#include "archive/archive_write.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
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

} // namespace
