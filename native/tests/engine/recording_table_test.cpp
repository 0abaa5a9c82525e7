/*
 * Tests the column table built from a lap and the check that accepts or refuses such a table.
 * Hand-written samples and channel objects go through table_of into recording_packet_fields_table,
 * and the tests read back whole rows or single columns as compact text. Generated and odd laps
 * then confirm that recording_table_from_samples gives the same table without the intermediate
 * channel objects. The final test starts from one accepted table and alters it one rule at a time
 * to find the limits of recording_parse_column_table.
 */
#include "engine/recording.hpp"
#include "recording_lap_fixture.hpp"
#include "recording_test_util.hpp"

#include <gtest/gtest.h>

using namespace quill;
using quill::test::compact;
using quill::test::J;

namespace {

// The channel objects are given separately, so they need not follow from the samples and a test
// can choose names, nulls and list lengths freely.
json::object table_of(std::string_view samples_text, std::string_view channels_text) {
  const json::array samples = J(samples_text).as_array();
  const json::array channels = J(channels_text).as_array();
  return engine::recording_packet_fields_table(samples, channels);
}

// Joins one cell per row with spaces; the index is a position in the column list, where 0 is the
// time and the channels start at 10.
std::string column(const json::object& table, std::size_t c) {
  std::string out;
  for (const auto& row : table.at("rows").as_array()) {
    if (!out.empty()) out.push_back(' ');
    out.append(compact(row.as_array().at(c)));
  }
  return out;
}

// Reduces the check to yes or no; the error text is dropped and has to be tested on its own.
bool accepted(const json::value& table) {
  return engine::recording_parse_column_table(table).has_value();
}

} // namespace

TEST(RecordingTable, LayoutCellsAndNames) {
  const json::object t = table_of(
      R"([{"pos_x":1.5,"pos_y":2,"pos_z":3,"speed_kph":100,"throttle":50,"brake":0,"gear":3,
           "rpm":7000,"extras":{"packet_id":7,"lap_elapsed_s":0.0,
           "packet_fields":{"speed":1,"flags":[1,2]}}},
          {"pos_x":"text","extras":{"packet_id":8,"lap_elapsed_s":0.0167}},
          {"extras":{"lap_elapsed_s":0.0333,"packet_fields":{"only_here":true}}}])",
      R"([{"b":1,"a":2},null,{"B":{"nested":1},"b":false}])");
  // Ten fixed columns come first, then the channel names, then the packet_fields names behind
  // "raw.". Each group is sorted by byte value, which puts "B" before "a", and a name found in
  // just one sample still gets its column.
  EXPECT_EQ(compact(t.at("columns")),
            R"(["time_s","packet_id","x","y","z","speed","throttle","brake","gear","rpm",)"
            R"("B","a","b","raw.flags","raw.only_here","raw.speed"])");
  std::vector<std::string> keys;
  for (const auto& m : t)
    keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nominal_hz", "columns", "g_source",
                                            "raw_acceleration_units", "rows"}));
  // The four values are joined without separators, so the leading 160 is version 1 followed by 60
  // Hz.
  EXPECT_EQ(compact(t.at("version")) + compact(t.at("nominal_hz")) + compact(t.at("g_source")) +
                compact(t.at("raw_acceleration_units")),
            R"(160"velocity_derivative_60hz""unverified")");
  const auto& rows = t.at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Values are copied in as they are, the array in raw.flags included; the builder does not
  // enforce the cell rules of the check.
  EXPECT_EQ(compact(rows[0]), R"([0.0,7,1.5,2,3,100,50,0,3,7000,null,2,1,[1,2],null,1])");
  // A null channel object still gives a full-width row, with null wherever the sample has no
  // value, and a text position is kept as text.
  EXPECT_EQ(
      compact(rows[1]),
      R"([0.0167,8,"text",null,null,null,null,null,null,null,null,null,null,null,null,null])");
  EXPECT_EQ(
      compact(rows[2]),
      R"([0.0333,null,null,null,null,null,null,null,null,null,{"nested":1},null,false,null,true,null])");
}

TEST(RecordingTable, CellsFollowNamesWhateverTheMemberOrder) {
  // Consecutive objects with the same names in the same order, then in another order, then a
  // null channel object, then the same names again.
  const json::object t = table_of(
      R"([{"extras":{"packet_fields":{"p":1,"q":2}}},{"extras":{"packet_fields":{"p":3,"q":4}}},
          {"extras":{"packet_fields":{"q":5,"p":6}}},{"extras":{"packet_fields":{"q":7,"p":8}}},
          {"extras":{}},{"extras":{"packet_fields":{"q":9,"p":10}}}])",
      R"([{"a":1,"b":2},{"a":3,"b":4},{"b":5,"a":6},{"b":7,"a":8},null,{"b":9,"a":10}])");
  // Columns 10 and 11 are a and b, 12 and 13 are raw.p and raw.q. In row 3 the members arrive as b
  // 5, a 6, yet 6 must land under a; filling cells by the previous row's member order would swap
  // them.
  EXPECT_EQ(column(t, 10) + " | " + column(t, 11), "1 3 6 8 null 10 | 2 4 5 7 null 9");
  EXPECT_EQ(column(t, 12) + " | " + column(t, 13), "1 3 6 8 null 10 | 2 4 5 7 null 9");
}

TEST(RecordingTable, TimeNeverRunsBackwards) {
  struct Case {
    const char* samples;
    const char* times;
  };
  // The lap's own elapsed time is used while it is a number that does not fall; text and negative
  // values are passed over. Otherwise the step from the previous sample is added, so packets 100
  // to 160 give 60 / 60 = 1.0. A held time does not freeze the reference: after the date jumps
  // back a day, the next stamp is measured from the new one and adds 2.5.
  const Case cases[] = {
      {R"([{"extras":{"lap_elapsed_s":0.0}},{"extras":{"lap_elapsed_s":0.0167}},
           {"extras":{"lap_elapsed_s":0.0333}}])",
       "0.0 0.0167 0.0333"},
      // A drop falls back to the packet counter: 100 -> 103 adds 0.05.
      {R"([{"extras":{"lap_elapsed_s":1.0,"packet_id":100}},
           {"extras":{"lap_elapsed_s":0.5,"packet_id":103}},
           {"extras":{"lap_elapsed_s":1.06}}])",
       "1.0 1.05 1.06"},
      {R"([{"extras":{"packet_id":100}},{"extras":{"packet_id":160}}])", "0.0 1.0"},
      {R"([{"extras":{"lap_elapsed_s":"2"}},{"extras":{}}])", "0.0 0.0"},
      {R"([{"extras":{"lap_elapsed_s":-0.5}},{"extras":{"lap_elapsed_s":3}}])", "0.0 3.0"},
      // Elapsed times beyond a day, or backwards, hold the time.
      {R"([{"extras":{"packet_id":100}},{"extras":{"packet_id":99}},
           {"timestamp":"2026-12-15T03:00:00Z"},{"timestamp":"2026-12-14T03:00:00Z"},
           {"timestamp":"2026-12-14T03:00:02.5Z"}])",
       "0.0 0.0 0.0 0.0 2.5"},
  };
  for (const auto& c : cases) {
    // One empty channel object is needed per sample, because rows stop at the shorter list and the
    // later times would be missing.
    const std::size_t n = J(c.samples).as_array().size();
    std::string nulls = "[";
    for (std::size_t i = 0; i < n; ++i)
      nulls += i ? ",{}" : "{}";
    EXPECT_EQ(column(table_of(c.samples, nulls + "]"), 0), c.times) << c.samples;
  }
}

TEST(RecordingTable, RowsForTheShorterListAndEmptyLap) {
  const json::object t = table_of(R"([{"gear":1},{"gear":2},{"gear":3}])", R"([{"a":1},{"a":2}])");
  EXPECT_EQ(column(t, 8), "1 2");
  // The second channel object has no sample and so no row, but its name still becomes a column.
  const json::object more_channels = table_of(R"([{"gear":1}])", R"([{"a":1},{"zz":2}])");
  EXPECT_EQ(compact(more_channels.at("columns").as_array().back()), R"("zz")");
  EXPECT_EQ(more_channels.at("rows").as_array().size(), 1u);

  const json::object empty = engine::recording_packet_fields_table({}, {});
  EXPECT_EQ(empty.at("columns").as_array().size(), 10u);
  EXPECT_TRUE(empty.at("rows").as_array().empty());
  // A table without rows can be built, yet the check refuses it, so an empty lap does not make an
  // importable recording.
  EXPECT_FALSE(accepted(empty));
}

TEST(RecordingTable, GeneratedLapBuildsAnAcceptedTable) {
  const json::array lap = quill::test::generated_lap(600);
  std::vector<json::value> channels;
  for (const auto& s : lap)
    channels.emplace_back(engine::recording_sample_channels(s));
  const json::object t = engine::recording_packet_fields_table(lap, channels);
  const auto& columns = t.at("columns").as_array();
  const auto& rows = t.at("rows").as_array();
  EXPECT_EQ(rows.size(), 600u);
  // The lower bound makes sure the lap is a wide one, and the upper bound is the largest column
  // count the check accepts.
  EXPECT_GT(columns.size(), 140u);
  EXPECT_LE(columns.size(), 256u);
  // The last of 600 samples lies 599 steps of 1 / 60 s after the first.
  EXPECT_EQ(compact(rows[599].as_array()[0]), "9.983333333333333");
  EXPECT_TRUE(accepted(t));
}

// The table made straight from the samples must be the one made from their channel objects,
// whatever the samples hold: every channel rule, missing and odd members, samples that are not
// objects, channels that only some samples have and channels that none has.
TEST(RecordingTable, FromSamplesEqualsFromChannelObjects) {
  // Kept in a variable because one case below cuts a single sample, the third, out of it.
  const json::array lap = quill::test::odd_lap();

  // Each case keeps the generated lap's channel set or changes it.
  const std::vector<std::pair<const char*, json::array>> laps = {
      {"odd samples", lap},
      {"generated", quill::test::generated_lap(30)},
      {"one sample", json::array(lap.begin() + 2, lap.begin() + 3)},
      {"no extras", J(R"([{"gear":1,"steering":0.5},null,7,{"extras":{}}])").as_array()},
      {"no samples", json::array()},
  };
  for (const auto& [what, samples] : laps) {
    std::vector<json::value> channels;
    for (const auto& s : samples)
      channels.emplace_back(engine::recording_sample_channels(s));
    // Compared as text, so column order and number form have to agree as well as the values.
    EXPECT_EQ(compact(engine::recording_table_from_samples(samples)),
              compact(engine::recording_packet_fields_table(samples, channels)))
        << what;
  }
}

TEST(RecordingTableCheck, RefusesEveryBrokenForm) {
  // Sits on several limits at once: the text has exactly 32 characters and the last time is 86400,
  // while the first time is negative but above -1. Null and true are allowed as cells.
  const json::value base = J(R"({"version":1,"columns":["time_s","x","label"],
      "rows":[[-0.5,1,"abcdefghijklmnopqrstuvwxyz012345"],[0,null,true],[86400,2.5,null]]})");
  EXPECT_TRUE(accepted(base));
  // Works on a copy of the base, so each case breaks one rule and cannot affect the next.
  auto changed = [&](auto&& change) {
    json::value t = base;
    change(t.as_object());
    return t;
  };
  // The reference return type is needed; a plain auto return would change a copy of the row and
  // leave the table intact.
  auto row = [](json::object& t, std::size_t i) -> json::array& {
    return t["rows"].as_array()[i].as_array();
  };
  const std::string long_name(81, 'n');
  // This name takes 82 bytes, as each of the last two characters needs two, so it passes only if
  // the limit counts characters.
  const std::string name80 = std::string(78, 'n') + "\xC3\xA9\xC3\xA9"; // 80 characters
  struct Case {
    const char* what;
    json::value table;
    bool ok;
  };
  // The changed values break nothing but the named rule: the time -0.6 is still above -1 but
  // earlier than the -0.5 before it, and 86400.5 is in order but past the end of the day.
  const Case cases[] = {
      {"version 1.0", changed([](json::object& t) { t["version"] = 1.0; }), true},
      {"version 2", changed([](json::object& t) { t["version"] = 2; }), false},
      {"version text", changed([](json::object& t) { t["version"] = "1"; }), false},
      {"no version", changed([](json::object& t) { t.erase("version"); }), false},
      {"80-character name",
       changed([&](json::object& t) { t["columns"].as_array()[1] = json::string(name80); }), true},
      {"81-character name",
       changed([&](json::object& t) { t["columns"].as_array()[1] = json::string(long_name); }),
       false},
      {"no time_s", changed([](json::object& t) { t["columns"].as_array()[0] = "t"; }), false},
      {"two x", changed([](json::object& t) { t["columns"].as_array()[2] = "x"; }), false},
      {"column not text", changed([](json::object& t) { t["columns"].as_array()[2] = 3; }), false},
      {"257 columns", changed([](json::object& t) {
         // The names are distinct, time_s is present and the row has the same 257 cells, so only
         // the number of columns can cause the refusal.
         json::array cols;
         json::array r;
         for (int i = 0; i < 257; ++i) {
           cols.emplace_back(i ? json::string(std::to_string(i)) : json::string("time_s"));
           r.emplace_back(0);
         }
         t["columns"] = cols;
         t["rows"] = json::array{r};
       }),
       false},
      {"no rows", changed([](json::object& t) { t["rows"] = json::array(); }), false},
      {"rows not array", changed([](json::object& t) { t["rows"] = json::object(); }), false},
      {"row short", changed([&](json::object& t) { row(t, 1).pop_back(); }), false},
      {"row not array", changed([](json::object& t) { t["rows"].as_array()[1] = "x"; }), false},
      {"array cell", changed([&](json::object& t) { row(t, 1)[1] = json::array(); }), false},
      {"object cell", changed([&](json::object& t) { row(t, 1)[1] = json::object(); }), false},
      {"33-character text",
       changed([&](json::object& t) { row(t, 1)[2] = json::string(std::string(33, 'a')); }), false},
      {"time 86400.5", changed([&](json::object& t) { row(t, 2)[0] = 86400.5; }), false},
      {"time runs back", changed([&](json::object& t) { row(t, 1)[0] = -0.6; }), false},
      {"time null", changed([&](json::object& t) { row(t, 1)[0] = nullptr; }), false},
      {"time text", changed([&](json::object& t) { row(t, 1)[0] = "1"; }), false},
      {"first time below -1", changed([&](json::object& t) { row(t, 0)[0] = -1.5; }), false},
      {"not an object", J("[1]"), false},
      {"null", json::value(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted(c.table), c.ok) << c.what;
  // Called directly because accepted drops the message that a caller would see.
  auto refusal = engine::recording_parse_column_table(json::value());
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error(), "invalid_import");
}
