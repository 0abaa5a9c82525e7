/*
 * Checks the rules that decide what takes part in progression and how it is grouped. Rows and laps
 * are written as JSON text and parsed, so each table can hold wrongly typed members as well. Keys
 * group sessions by track and category or by track, car and tyre, while other predicates sort out
 * sessions and laps that must not count. The last tests cover the reduced rows, which get a
 * measured distance, and the helper that raises a number in an object.
 */
#include "progression/keys.hpp"
#include "progression_test_util.hpp"

using namespace quill;
using test::J;

TEST(ProgressionKeys, CombinationAndComparisonKeys) {
  struct Case {
    const char* row;
    const char* combination; // text form
    // The key is a string that itself holds JSON, so its quotes appear escaped here, and a
    // non-ASCII letter shows as a doubled backslash escape.
    const char* comparison;  // compact JSON of the comparison key
  };
  const Case cases[] = {
      {R"({"track_name":" Suzuka ","car_name":"X","car_category":"gr3"})", R"(["suzuka", "GR3"])",
       R"("[\"suzuka\", \"x\", null]")"},
      {R"({"track_name":"Track ID 12","car_name":"X"})", "null", "null"},
      {R"({"track_name":"  TRACK id 7 ","car_name":"X"})", "null", "null"},
      {R"({"track_name":"Unknown layout","car_name":"X"})", "null", "null"},
      {R"({"track_name":"The Unknown Track ID 3","car_name":"X"})",
       R"(["the unknown track id 3", "UNCLASSIFIED"])",
       R"("[\"the unknown track id 3\", \"x\", null]")"},
      {R"({"track_name":"Spa","car_name":"","car_id":0})", "null", "null"},
      {R"({"track_name":"Spa","car_name":"","car_id":42,"tyre_compound":"RH"})",
       R"(["spa", "UNCLASSIFIED"])", R"("[\"spa\", 42, \"RH\"]")"},
      {R"({"track_name":"Spa","car_name":"  ","car_id":"abc","car_category":"Gr.4"})",
       R"(["spa", "UNCLASSIFIED"])", R"("[\"spa\", \"abc\", null]")"},
      {R"({"track_name":"Straße","car_name":"Ägir","car_category":7,"tyre_compound":false})",
       R"(["strasse", "UNCLASSIFIED"])", R"("[\"strasse\", \"\\u00e4gir\", false]")"},
      {R"({"track_name":"","car_name":"X"})", "null", "null"},
      {R"({"track_name":12,"car_name":"X"})", R"(["12", "UNCLASSIFIED"])",
       R"("[\"12\", \"x\", null]")"},
      {R"(null)", "null", "null"},
  };
  // Placeholder tracks give no key, whatever their case and outer blanks, but the words must start
  // the name: "The Unknown Track ID 3" is a real track. A blank car name falls back to car_id,
  // where 0 means no car. Names are case-folded, so "Straße" becomes "strasse", and a category
  // that does not normalize becomes UNCLASSIFIED.
  for (const auto& c : cases) {
    json::value row = J(c.row);
    EXPECT_EQ(progression::progression_combination_key_json(row), c.combination) << c.row;
    EXPECT_EQ(test::compact(progression::progression_comparison_key(row)), c.comparison) << c.row;
  }
  // Categories differing only in case and blanks group together.
  EXPECT_EQ(progression::progression_combination_key(
                J(R"({"track_name":"a","car_name":"b","car_category":" gR3\t"})")),
            progression::progression_combination_key(
                J(R"({"track_name":"A","car_name":"c","car_category":"GR3"})")));
}

TEST(ProgressionKeys, WhichSessionsCount) {
  struct Case {
    const char* row;
    bool counts;
  };
  // A missing source counts as the driver's own, but an explicit null does not. An empty
  // imported_at and a publication id of 0 mean "not set". The id prefixes are case-sensitive, so
  // "Replay-1" counts.
  const Case cases[] = {
      {R"({"session_id":"s1"})", true},
      {R"({})", true},
      {R"({"progression_source":"own","recording_source":"live"})", true},
      {R"({"progression_source":null})", false},
      {R"({"progression_source":"community"})", false},
      {R"({"recording_source":"replay"})", false},
      {R"({"recording_source":"Live"})", false},
      {R"({"imported_at":"2026-01-01"})", false},
      {R"({"imported_at":""})", true},
      {R"({"catalog_publication_id":7})", false},
      {R"({"catalog_publication_id":0})", true},
      {R"({"session_id":"replay-1"})", false},
      {R"({"session_id":"Replay-1"})", true},
      {R"({"session_id":"import-x"})", false},
      {R"({"session_id":"community-x"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progression::session_counts_for_progression(J(c.row)), c.counts) << c.row;
}

TEST(ProgressionKeys, CompleteLapsAndUsableSectors) {
  struct Case {
    const char* lap;
    bool complete;
    bool sectors;
  };
  // An explicit telemetry_complete of false outweighs is_partial, and with neither flag a lap of
  // 19 samples is incomplete. Sectors are judged apart from that: there must be three, all above
  // zero, with a sum close to the lap time. With no lap time the sum is held against zero, so 0.9
  // s still passes.
  const Case cases[] = {
      {R"({"lap_time_s":90,"is_partial":false})", true, false},
      {R"({"lap_time_s":90,"is_partial":true,"sample_count":100,"sectors":[30,30,30]})", false,
       true},
      {R"({"lap_time_s":90,"telemetry_complete":false,"is_partial":false})", false, false},
      {R"({"lap_time_s":90,"telemetry_complete":true,"sample_count":20,"sectors":[30,30,30]})",
       true, true},
      {R"({"lap_time_s":90,"sample_count":19,"sectors":[30,30,30]})", false, true},
      {R"({"lap_time_s":90,"sample_count":20,"sectors":[30,30,0]})", false, false},
      {R"({"lap_time_s":90,"sample_count":20,"sectors":[30,30]})", false, false},
      {R"({"lap_time_s":0,"is_partial":false})", false, false},
      {R"({"lap_time_s":"90","is_partial":false})", false, false},
      {R"({"lap_time_s":100,"is_partial":false,"sectors":[33.6,33.6,33.7]})", true,
       true}, // 100.9: within 2 s
      {R"({"lap_time_s":50,"is_partial":false,"sectors":[17,17,17.1]})", true,
       false}, // 51.1: beyond 1 s
      {R"({"is_partial":false,"sectors":[0.3,0.3,0.3]})", false,
       true}, // no lap time: tolerance 1 s
      {R"("lap")", false, false},
  };
  for (const auto& c : cases) {
    json::value lap = J(c.lap);
    EXPECT_EQ(progression::progression_lap_is_complete(lap), c.complete) << c.lap;
    EXPECT_EQ(progression::progression_lap_sectors(lap).has_value(), c.sectors) << c.lap;
  }
}

TEST(ProgressionKeys, CompactRowsKeepProgressionMembersAndMeasureDistance) {
  json::value session = J(R"({"url":"u","session_id":"s1","extra":1,"car_name":"X","laps":[
      {"full_telemetry":"x","distance_mm":5.0,"lap_number":1,"lap_time_s":90.5,
       "trace_points":[{"time_s":0,"speed":36},{"time_s":1,"speed":72}]},
      7,
      {"lap_number":2,"distance_mm":1234,"has_refuel":true,"sectors":[1,2,3]},
      {"lap_number":3}]})");
  // Members come out in a fixed order, with url after car_name, and others are dropped. The 5.0 is
  // no integer, so lap 1 is measured from its trace, while 1234 is kept. The 7 is not a lap and
  // vanishes; lap 3 has nothing to measure and gets 0.
  EXPECT_EQ(test::compact(progression::progression_compact_session_laps(session)),
            R"({"session_id":"s1","car_name":"X","url":"u","laps":[)"
            R"({"lap_number":1,"lap_time_s":90.5,"distance_mm":15000},)"
            R"({"lap_number":2,"sectors":[1,2,3],"has_refuel":true,"distance_mm":1234},)"
            R"({"lap_number":3,"distance_mm":0}]})");
  const json::array laps = session.at("laps").get_array();
  // Both functions must reduce laps in the same way, so rows from either can be mixed.
  EXPECT_EQ(test::compact(progression::progression_compact_lap_rows(laps)),
            test::compact(progression::progression_compact_session_laps(session).at("laps")));
  // Laps that are not an array become null rather than an empty list, and so does a session that
  // is no object.
  EXPECT_EQ(test::compact(progression::progression_compact_session_laps(J(R"({"laps":{}})"))),
            R"({"laps":null})");
  EXPECT_EQ(test::compact(progression::progression_compact_session_laps(J("5"))),
            R"({"laps":null})");
}

TEST(ProgressionKeys, SetMaxNumberWritesDoubles) {
  json::object o = J(R"({"a":7,"b":"x","c":1})").get_object();
  progression::json_set_max_number(o, "a", 3);
  progression::json_set_max_number(o, "b", -2);
  progression::json_set_max_number(o, "c", std::nan(""));
  progression::json_set_max_number(o, "d", 2.5);
  progression::json_set_max_number(o, "e", INFINITY);
  // The larger value is written as a double even when the old one stays, so 7 turns into 7.0. Text
  // counts as 0, which beats -2, and NaN does not displace the 1. Infinity prints as null because
  // JSON has no such number.
  EXPECT_EQ(test::compact(o), R"({"a":7.0,"b":0.0,"c":1.0,"d":2.5,"e":null})");
}
