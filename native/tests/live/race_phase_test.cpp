/*
 * Checks how live samples are read: which phase a sample shows, how integers and numbers are taken
 * from JSON, and how much time lies between two samples. The cases are mainly short JSON texts,
 * parsed and handed to the function under test. Elapsed time rests on the packet counter, or on
 * time stamps without it, and counts only in fitting phases. Missing or unreadable input must
 * still give a defined answer: no value, NaN, zero or the grid phase.
 */
#include "core/json.hpp"
#include "live/race_phase.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace quill;
using live::test::parse;

namespace {} // namespace

TEST(RacePhase, RulesInOrder) {
  struct Case {
    const char* sample;
    const char* phase;
  };
  // Rows with several flags show the order: on_track false beats paused and loading, and a true
  // game_transition cancels loading. The number 0 does not count as on_track false, while the text
  // "yes" does set paused. A readable raw_lap_number wins over lap_number, even when it is 0.
  // Finished needs a lap above total_laps, so lap 3 of 3 still runs, and a total of 0 or null sets
  // no limit.
  const Case cases[] = {
      {R"({"lap_number":0})", "grid"},
      {R"({"lap_number":3})", "running"},
      {R"({"lap_number":"3"})", "grid"},
      {R"({})", "grid"},
      {R"(null)", "grid"},
      {R"({"lap_number":2.9})", "running"},
      {R"({"lap_number":-1})", "grid"},
      {R"({"lap_number":3,"extras":{"loading":true}})", "loading"},
      {R"({"lap_number":3,"extras":{"loading":1,"game_transition":0}})", "loading"},
      {R"({"lap_number":3,"extras":{"loading":true,"game_transition":true}})", "running"},
      {R"({"lap_number":3,"extras":{"loading":true,"game_transition":true,"on_track":false}})",
       "menu"},
      {R"({"lap_number":3,"extras":{"on_track":false,"paused":true}})", "menu"},
      {R"({"lap_number":3,"extras":{"on_track":0}})", "running"},
      {R"({"lap_number":3,"extras":{"on_track":true,"paused":true}})", "paused"},
      {R"({"lap_number":3,"extras":{"paused":"yes"}})", "paused"},
      {R"({"lap_number":0,"extras":{"raw_lap_number":" 7 "}})", "running"},
      {R"({"lap_number":0,"extras":{"raw_lap_number":"7.5"}})", "grid"},
      {R"({"lap_number":3,"extras":{"raw_lap_number":0}})", "grid"},
      {R"({"lap_number":3,"extras":{"total_laps":3}})", "running"},
      {R"({"lap_number":4,"extras":{"total_laps":3}})", "finished"},
      {R"({"lap_number":4,"extras":{"total_laps":"3"}})", "finished"},
      {R"({"lap_number":9,"extras":{"total_laps":0}})", "running"},
      {R"({"lap_number":9,"extras":{"total_laps":null}})", "running"},
      {R"({"lap_number":1e300,"extras":{"total_laps":3}})", "finished"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(live::live_race_phase(parse(c.sample)), c.phase) << c.sample;
}

TEST(RacePhase, FirstIntReadings) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;
  };
  // A number is cut towards zero and held at the int64 limits, so 1e300 gives kMax. Text is
  // stricter: after trimming blanks, Unicode ones included, it must be digits with at most one
  // sign, and a value past the limit gives nothing instead of kMax.
  const Case cases[] = {
      {"12.9", 12},
      {"-3.9", -3},
      {"true", 1},
      {"false", 0},
      {"1e300", kMax},
      {"-1e300", kMin},
      {R"("+5")", 5},
      {R"("-5")", -5},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("5x")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("\u00a0\u3000 42\t\n")", 42},
      {R"("9223372036854775807")", kMax},
      {R"("9223372036854775808")", std::nullopt},
      {R"("-9223372036854775808")", kMin},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    json::value obj = parse(std::string(R"({"a":)") + c.value + "}");
    EXPECT_EQ(live::json_first_int(&obj, {"a"}), c.expected) << c.value;
  }
}

TEST(RacePhase, FirstIntTriesNamesInOrder) {
  json::value obj = parse(R"({"a":"x","b":null,"c":"7","d":9})");
  // Names are tried in the caller's order, not the object's; "x", null and the missing name are
  // passed over until "7" reads as 7.
  EXPECT_EQ(live::json_first_int(&obj, {"a", "b", "missing", "c", "d"}), 7);
  EXPECT_EQ(live::json_first_int(&obj, {"d", "c"}), 9);
  EXPECT_EQ(live::json_first_int(&obj, {"a", "b"}), std::nullopt);
  json::value not_object = parse("[1,2]");
  EXPECT_EQ(live::json_first_int(&not_object, {"a"}), std::nullopt);
  EXPECT_EQ(live::json_first_int(nullptr, {"a"}), std::nullopt);
}

TEST(RacePhase, JsonNumberNeverParsesText) {
  // Entries 0 to 5 are numbers and booleans; from index 6 on, the text "3" included, each must
  // read as NaN.
  json::value v = parse(R"([1, -2, 18446744073709551615, 2.5, true, false, "3", null, [], {}])");
  const auto& a = v.as_array();
  EXPECT_EQ(live::json_number(&a[0]), 1.0);
  EXPECT_EQ(live::json_number(&a[1]), -2.0);
  EXPECT_EQ(live::json_number(&a[2]), 18446744073709551615.0);
  EXPECT_EQ(live::json_number(&a[3]), 2.5);
  EXPECT_EQ(live::json_number(&a[4]), 1.0);
  EXPECT_EQ(live::json_number(&a[5]), 0.0);
  for (std::size_t i = 6; i < a.size(); ++i)
    EXPECT_TRUE(std::isnan(live::json_number(&a[i]))) << i;
  EXPECT_TRUE(std::isnan(live::json_number(nullptr)));
}

// Packets count at 60 per second, modulo 2^32. From 4294967290 to 5 is 6 + 5 = 11 packets; from
// 100 to 99 is 4294967295, which divided by 60 gives 71582788.25 s.
TEST(RacePhase, PacketElapsed) {
  auto sample = [](const char* extras) {
    return parse(std::string(R"({"lap_number":2,"extras":)") + extras + "}");
  };
  // The counter wrapped: 11 packets.
  EXPECT_DOUBLE_EQ(live::live_packet_elapsed(sample(R"({"packet_id":4294967290})"),
                                             sample(R"({"packet_id":5})")),
                   11.0 / 60.0);
  // A counter that stepped back gives a huge value, never a negative one.
  EXPECT_DOUBLE_EQ(
      live::live_packet_elapsed(sample(R"({"packet_id":100})"), sample(R"({"packet_id":99})")),
      71582788.25);
  // Without packet ids the time stamps decide.
  json::value a = parse(R"({"timestamp":"2024-05-01T10:00:00Z"})");
  json::value b = parse(R"({"timestamp":"2024-05-01T10:00:00.25Z","extras":{"packet_id":9}})");
  EXPECT_DOUBLE_EQ(live::live_packet_elapsed(a, b), 0.25);
  EXPECT_TRUE(std::isnan(live::live_packet_elapsed(parse("{}"), parse("{}"))));
}

TEST(RacePhase, SampleElapsedOnlyWhileRunningAndPlausible) {
  auto sample = [](int lap, long long packet) {
    return parse(R"({"lap_number":)" + std::to_string(lap) +
                 R"(,"extras":{"total_laps":3,"packet_id":)" + std::to_string(packet) + "}}");
  };
  // 30 packets make 0.5 s, which still counts; 31 make about 0.517 s, which becomes 0.0 rather
  // than being cut to 0.5.
  EXPECT_DOUBLE_EQ(live::live_sample_elapsed(sample(2, 100), sample(2, 130)), 0.5);
  EXPECT_EQ(live::live_sample_elapsed(sample(2, 100), sample(2, 131)), 0.0);
  EXPECT_EQ(live::live_sample_elapsed(sample(2, 100), sample(2, 100)), 0.0);
  EXPECT_EQ(live::live_sample_elapsed(sample(2, 100), sample(2, 99)), 0.0);
  EXPECT_EQ(live::live_sample_elapsed(sample(0, 100), sample(1, 101)), 0.0); // from the grid
  EXPECT_EQ(live::live_sample_elapsed(sample(2, 100), sample(0, 101)), 0.0); // back to the grid
  EXPECT_DOUBLE_EQ(live::live_sample_elapsed(sample(3, 100), sample(4, 103)), 0.05); // finished
  // With neither packet ids nor time stamps the elapsed time is unknown, and here that must come
  // out as 0.0, not NaN.
  EXPECT_EQ(live::live_sample_elapsed(parse(R"({"lap_number":2})"), parse(R"({"lap_number":2})")),
            0.0);
}
