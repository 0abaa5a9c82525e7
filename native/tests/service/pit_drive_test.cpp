// A drive with a pit stop from the stand-in console into the real executable, read back through
// the run answer: the stop closes as the game's stops do, and it marks only its own lap.
#include "drive_support.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::service::testing;

namespace {

// The stored run of the first session with at least `laps` laps and a pit stop that is closed;
// null until there is one.
json::value closed_stop_run(const Ready& ready, std::int64_t laps) {
  const json::value list = get_json(ready, "/api/runs?summary=true&include_progress=false");
  const json::array* runs = json::get_array(list, "runs");
  for (const json::value& row : runs ? *runs : json::array()) {
    if (json::get_int(row, "laps_completed").value_or(0) < laps) continue;
    const json::value answer = get_json(
        ready, "/api/runs/" + std::string(json::get_string(row, "session_id").value_or("")));
    const json::value& run = json::member_or_null(answer, "run");
    const json::array* stops = json::get_array(run, "pit_stops");
    const json::array* stored = json::get_array(run, "laps");
    if (!stops || stops->empty() || !stored || static_cast<std::int64_t>(stored->size()) < laps)
      continue;
    const std::string_view status = json::get_string(stops->front(), "status").value_or("");
    if (status == "completed" || status == "interrupted") return run;
  }
  return nullptr;
}

// Six laps with a refuelling stop halfway round lap 3, at ten times the console's rate (the visit
// at its own): the stop is "completed" through the exit loading screen within lap 3, only lap 3
// carries "has_pit_stop", and the laps after it are clean again.
TEST(PitDrive, TheStopEndsCompletedAndMarksOnlyItsOwnLap) {
  if (std::system("command -v curl sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Host host;
  Ready ready;
  Child c = host.start(ready);
  const std::uint16_t port = udp_port(ready);
  ASSERT_NE(port, 0);
  standin::LapDrive drive = drive_of(6);
  drive.pit_lap = 3;
  DriveSender sender;
  hold_for_receiver(sender, ready);
  sender.start(drive, port, 600);
  json::value run;
  ASSERT_TRUE(eventually(120, [&] {
    run = closed_stop_run(ready, 6);
    return !run.is_null();
  })) << json::write_compact(get_json(ready, "/api/runs?summary=true&include_progress=false"));
  sender.join();

  const json::array& stops = run.at("pit_stops").as_array();
  ASSERT_EQ(stops.size(), 1u) << json::write_compact(stops);
  const json::value& stop = stops.front();
  EXPECT_EQ(json::member_or_null(stop, "status"), json::value("completed"))
      << json::write_compact(stop);
  EXPECT_EQ(json::member_or_null(stop, "lap_number"), json::value(3));
  EXPECT_EQ(json::member_or_null(stop, "end_lap_number"), json::value(3));
  EXPECT_EQ(json::member_or_null(stop, "exit_boundary_source"), json::value("loading_relocation"));
  EXPECT_GE(json::get_number(stop, "fuel_added_l").value_or(0), 0.7);
  std::vector<std::int64_t> marked, clean;
  for (const json::value& lap : run.at("laps").as_array()) {
    const std::int64_t n = json::get_int(lap, "lap_number").value_or(0);
    (json::member_or_null(lap, "has_pit_stop") == json::value(true) ? marked : clean).push_back(n);
  }
  EXPECT_EQ(marked, (std::vector<std::int64_t>{3}));
  for (std::int64_t n : {1, 2, 4, 5, 6})
    EXPECT_NE(std::find(clean.begin(), clean.end(), n), clean.end()) << "lap " << n;
  c.write_in(" shutdown\n");
  EXPECT_EQ(c.wait_exit(), 0) << c.err_text;
}

} // namespace
