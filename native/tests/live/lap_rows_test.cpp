/*
 * Checks the verdicts on lap rows held as JSON: whether a lap is complete, whether it is clean,
 * and whether its sector times add up to its lap time. Both tests walk a table of JSON texts,
 * parse a row with the shared helper and compare the answer with the expected flag. The offending
 * text is printed on failure, so a broken rule can be traced to its row.
 */
#include "core/json.hpp"
#include "live/lap_rows.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quill;
using live::test::parse;

namespace {} // namespace

TEST(LapRows, CompleteAndClean) {
  struct Case {
    const char* lap;
    bool complete;
    bool clean;
  };
  // A boolean is_partial decides by itself: true loses even with 500 samples and three good
  // sectors. When it is absent, null or a text, the row needs at least 20 samples and three usable
  // sectors, so 20 passes and 19 fails. Numeric text is accepted for lap_time_s and sample_count
  // but not for a sector. Clean further demands that telemetry_complete is not the boolean false
  // (0 passes) and that has_pit_stop is not truthy (1 and "x" fail, 0 and null pass).
  const Case cases[] = {
      {R"({"lap_time_s":0,"is_partial":false})", false, false},
      {R"({"lap_time_s":-3,"is_partial":false})", false, false},
      {R"({"is_partial":false})", false, false},
      {R"({"lap_time_s":"abc","is_partial":false})", false, false},
      {R"({"lap_time_s":"93.3","is_partial":false})", true, true},
      {R"({"lap_time_s":93.3,"is_partial":false})", true, true},
      {R"({"lap_time_s":93.3,"is_partial":true,"sample_count":500,"sectors":[30.1,31.2,32.0]})",
       false, false},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,31.2,32.0]})", true, true},
      {R"({"lap_time_s":93.3,"is_partial":null,"sample_count":19,"sectors":[30.1,31.2,32.0]})",
       false, false},
      {R"({"lap_time_s":93.3,"is_partial":"no","sample_count":"250","sectors":[30.1,31.2,32.0]})",
       true, true},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,null,32.0]})", false, false},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,31.2]})", false, false},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,0,32.0]})", false, false},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,true,32.0]})", true, true},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,false,32.0]})", false, false},
      {R"({"lap_time_s":93.3,"sample_count":20,"sectors":[30.1,"31.2",32.0]})", false, false},
      {R"({"lap_time_s":93.3,"sample_count":20})", false, false},
      {R"({"lap_time_s":93.3,"is_partial":false,"telemetry_complete":false})", true, false},
      {R"({"lap_time_s":93.3,"is_partial":false,"telemetry_complete":0})", true, true},
      {R"({"lap_time_s":93.3,"is_partial":false,"trajectory_continuous":false})", true, false},
      {R"({"lap_time_s":93.3,"is_partial":false,"has_pit_stop":0})", true, true},
      {R"({"lap_time_s":93.3,"is_partial":false,"has_pit_stop":1})", true, false},
      {R"({"lap_time_s":93.3,"is_partial":false,"has_pit_stop":"x"})", true, false},
      {R"({"lap_time_s":93.3,"is_partial":false,"has_pit_stop":null})", true, true},
      {R"([93.3])", false, false},
  };
  for (const auto& c : cases) {
    json::value lap = parse(c.lap);
    EXPECT_EQ(live::lap_row_is_complete(lap), c.complete) << c.lap;
    EXPECT_EQ(live::lap_row_is_clean(lap), c.clean) << c.lap;
  }
}

TEST(LapRows, SectorsMatchLapTime) {
  struct Case {
    const char* sectors;
    double time;
    bool match;
  };
  // The sectors sum to 93.3, so 93.304 is within the tolerance and 93.31 is not. There must be
  // exactly three positive numbers: the rows with true and with 0 are refused although 30.1+1+32.0
  // gives 63.1 and 30.1+0+63.2 gives 93.3.
  const Case cases[] = {
      {"[30.1,31.2,32.0]", 93.3, true},
      {"[30.1,31.2,32.0]", 93.304, true},
      {"[30.1,31.2,32.0]", 93.31, false},
      {"[30.1,31.2,32.0,0.1]", 93.4, false},
      {R"(["30.1",31.2,32.0])", 93.3, false},
      {"[30.1,true,32.0]", 63.1, false},
      {"[30.1,0,63.2]", 93.3, false},
      {"[31,31,31]", 93, true},
      {"[30.1,31.2,32.0]", std::nan(""), false},
      {"null", 93.3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(live::sectors_match_lap_time(parse(c.sectors), c.time), c.match)
        << c.sectors << " " << c.time;
}
