// The stand-in console's pit stop as the service's pit-stop detector sees it: every datagram of a
// lap drive deciphered by the game's sample builder, stamped at the console's 60 a second, and
// stepped through the detector.
#include "intake/decoder.hpp"
#include "live/pit.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quill;

// Datagram `i`'s receive time: 60 a second from a fixed instant.
json::value stamp(std::uint32_t i) {
  const long long micros = static_cast<long long>(i) * 1'000'000 / 60;
  char text[64];
  std::snprintf(text, sizeof text, "2026-12-17T01:%02lld:%02lld.%06lld+00:00", micros / 60'000'000,
                micros / 1'000'000 % 60, micros % 1'000'000);
  return json::value(text);
}

struct Stepped {
  std::vector<json::value> events;
  std::vector<std::uint32_t> at; // the datagram of each event
};

Stepped step_drive(const standin::LapDrive& drive) {
  Stepped out;
  json::object decoder_state, section;
  for (std::uint32_t i = 0; i < drive.frames(); ++i) {
    auto bytes = standin::console_datagram(drive.fields(i), "C", 0x5100 + i);
    EXPECT_TRUE(bytes);
    if (!bytes) break;
    auto sample = intake::decoder_decode_gt7(*bytes, "s1", stamp(i), decoder_state);
    EXPECT_TRUE(sample && *sample) << i;
    if (!sample || !*sample) break;
    json::value event = live::pit_detect_step(section, json::value(std::move(**sample)));
    if (!event.is_null()) {
      out.events.push_back(std::move(event));
      out.at.push_back(i);
    }
  }
  return out;
}

std::string status_of(const json::value& event) {
  return std::string(json::get_string(event, "status").value_or(""));
}

double number(const json::value& event, std::string_view key) {
  return json::get_number(event, key).value_or(-1);
}

// The stop opens in the box, turns "exiting" as the car drives out of it and closes "completed"
// at the loading screen back onto the line, all inside its own lap; no stop is left open for the
// 120 s rule to close as "interrupted".
TEST(StandinPitStop, TheStopEndsCompletedThroughTheExitLoadingScreen) {
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = 6;
  drive.pit_lap = 3;
  const Stepped stepped = step_drive(drive);
  std::vector<std::string> statuses;
  for (const json::value& e : stepped.events)
    statuses.push_back(status_of(e));
  ASSERT_EQ(statuses, (std::vector<std::string>{"servicing", "exiting", "completed"}));

  const json::value& stop = stepped.events.back();
  EXPECT_EQ(json::member_or_null(stop, "lap_number"), json::value(3));
  EXPECT_EQ(json::member_or_null(stop, "end_lap_number"), json::value(3));
  EXPECT_EQ(json::member_or_null(stop, "entry_lap_number"), json::value(3));
  EXPECT_EQ(json::member_or_null(stop, "entry_boundary_source"), json::value("loading_relocation"));
  EXPECT_EQ(json::member_or_null(stop, "exit_boundary_source"), json::value("loading_relocation"));
  EXPECT_EQ(json::member_or_null(stop, "confidence"), json::value("confirmed_refuel"));
  // Eight seconds in the box at two litres a second, three seconds out of it.
  EXPECT_NEAR(number(stop, "fuel_added_l"), 16.0, 0.1);
  EXPECT_NEAR(number(stop, "stationary_duration_s"), drive.pit_seconds, 0.05);
  EXPECT_NEAR(number(stop, "exit_duration_s"), 3.0, 0.05);
  EXPECT_NEAR(number(stop, "total_duration_s"), drive.pit_seconds + 3.0, 0.05);
  // Every event falls inside the visit that a fast sender paces at the console's rate; the car
  // stands in the box only within it.
  for (std::uint32_t i : stepped.at)
    EXPECT_TRUE(drive.pit_visit(i)) << i;
  std::uint32_t visit = 0, standing = 0;
  for (std::uint32_t i = 0; i < drive.frames(); ++i) {
    visit += drive.pit_visit(i);
    standing += drive.in_pit(i);
    if (drive.in_pit(i)) EXPECT_TRUE(drive.pit_visit(i)) << i;
    if (drive.pit_visit(i)) EXPECT_EQ(drive.lap_of(i), 3) << i;
  }
  EXPECT_EQ(standing, 8u * 60);
  EXPECT_EQ(visit, 12u * 60);
}

// The refuel stays in the tank: the laps after the stop begin above the level before it, and the
// lap after the flag too, so no lap change shows the fuel falling by the refuel at once.
TEST(StandinPitStop, TheFuelTakenInStaysInTheTank) {
  standin::LapDrive drive;
  drive.line = standin::console_track_line("BB Raceway").value();
  drive.laps = 4;
  drive.pit_lap = 2;
  double before = -1;
  for (std::uint32_t i = 1; i < drive.frames(); ++i) {
    const double level = drive.fields(i).at("fuel_level").to_number<double>();
    const double previous = drive.fields(i - 1).at("fuel_level").to_number<double>();
    EXPECT_LE(previous - level, 0.5 + 1e-9) << i; // at most one lap's use from one datagram on
    if (drive.lap_of(i) == 2 && before < 0) before = level;
  }
  EXPECT_NEAR(drive.fields(drive.frames() - 1).at("fuel_level").to_number<double>(),
              before + 16.0 - 3 * 0.5, 1e-9);
}

} // namespace
