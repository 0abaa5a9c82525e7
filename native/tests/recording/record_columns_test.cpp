// The typed column road of the record code: blocks written from typed columns are the very bytes
// the row encoder wrote before it worked on typed columns, a stored lap read by column holds what
// its JSON read holds, and a record built lap by lap from a reader is the record built from the
// whole document.
#include "record_columns_fixture.hpp"

#include "archive/archive_columns.hpp"
#include "core/digest.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quill::recording {
namespace {

// A table taken apart the way the block encoders take it: the header keeps every member but
// "rows", so one header serves any cut of the rows.
struct Split {
  json::object header;
  json::array rows;
};

Split split(json::object table) {
  Split out;
  // The rows are moved out before their member is erased, and the erase comes before the header is
  // moved, so the header never carries a "rows" member. The table must hold an array under that
  // name.
  out.rows = std::move(table["rows"].as_array());
  table.erase("rows");
  out.header = std::move(table);
  return out;
}

// One line of compact JSON per row, so two row sets are compared cell by cell through their text;
// an empty span gives an empty string.
std::string rows_text(std::span<const json::value> rows) {
  std::string text;
  for (const json::value& row : rows)
    text += json::write_compact(row) + "\n";
  return text;
}

TEST(RecordColumns, BlocksAreTheBytesTheRowEncoderWrote) {
  // Sizes and digests of the blocks the row encoder wrote for these rows, worked out from the
  // block layout by a separate program.
  struct Cut {
    // `first` is the index of the cut's first row, `n` its row count and `size` the expected byte
    // count. The first two cuts cover the table without a gap: 4096 + 904 = 5000.
    std::size_t first, n, size;
    const char* sha256;
  } cuts[] = {
      {0, 4096, 278353, "6f24e0197f8681da3f1f1a53f41a6d41964b4d797e067da181cc1d2dd298077f"},
      {4096, 904, 61628, "b7e110f166f2f342ad0060c88af7d15103cc5d6a9382f97fc9a458e242461bce"},
      {10, 1, 323, "231fbce9f5c4b4b9f50a31533ef9d57ad255841c27b408db7020a2c3ffb812f7"},
      {100, 9, 871, "4d9709d99b16452178d23b0b6a6dbf3e8325db1a7e0693b810ae928ae13de744"},
  };
  const Split table = split(test::mixed_table());
  const std::span<const json::value> rows(table.rows.data(), table.rows.size());
  // The columns are typed once over all 5000 rows, while the row encoder below sees just the rows
  // of its cut. The cut of row 10 alone shows the difference: its "num_mix" cell is the integer
  // 10, though the whole column mixes integers and doubles, and the bytes must still agree.
  auto columns = record_columns_of_rows(rows, 13);
  ASSERT_TRUE(columns) << columns.error();
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.first);
    auto from_rows = record_encode_block_v2(table.header, rows.subspan(cut.first, cut.n));
    // first + n may reach the columns' row count but not pass it: 4096 + 904 = 5000 is encoded,
    // while 4990 + 11 = 5001 is refused after the loop.
    auto from_columns = record_encode_block_v2(table.header, *columns, cut.first, cut.n);
    ASSERT_TRUE(from_rows && from_columns);
    EXPECT_EQ(from_rows->size(), cut.size);
    EXPECT_EQ(core::sha256_hex(*from_rows), cut.sha256);
    // The row encoder's block has just been held to the recorded digest, so equality here holds
    // the column encoder to it as well.
    EXPECT_EQ(*from_columns, *from_rows);
    auto decoded = record_decode_block_v2(*from_columns);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(rows_text(decoded->rows), rows_text(rows.subspan(cut.first, cut.n)));
  }
  // Past the columns' end, or with another column count, nothing is written.
  EXPECT_EQ(record_encode_block_v2(table.header, *columns, 4990, 11).error(), "invalid_record");
  // Row 0 alone is in range, so the refusal can come only from twelve columns meeting a header
  // that names 13.
  EXPECT_EQ(record_encode_block_v2(table.header, std::span(*columns).first(12), 0, 1).error(),
            "invalid_record");
}

TEST(RecordColumns, CellsComeBackAsTheirJsonAndOtherValuesAreRefused) {
  const Split table = split(test::mixed_table());
  const std::span<const json::value> rows(table.rows.data(), table.rows.size());
  auto columns = record_columns_of_rows(rows, 13);
  ASSERT_TRUE(columns);
  const json::array back = record_rows_of_columns(*columns, 0, rows.size());
  EXPECT_EQ(rows_text(back), rows_text(rows));

  const struct {
    const char* name;
    // Apart from the first two cases, each row has the two cells asked for below, one of them a
    // plain 1, so the refusal is down to the other cell. JSON has no form for an infinite number.
    json::value row;
  } refused[] = {
      {"short row", json::array{1}},
      {"not a row", json::value(1)},
      {"object cell", json::array{json::object{}, 1}},
      {"array cell", json::array{json::array{}, 1}},
      {"infinite double", json::array{1, std::numeric_limits<double>::infinity()}},
      {"long text", json::array{1, std::string(33, 'x')}},
  };
  for (const auto& c : refused) {
    const json::value one[] = {c.row};
    EXPECT_EQ(record_columns_of_rows(one, 2).error(), "invalid_record") << c.name;
  }
}

TEST(RecordColumns, StoredLapReadByColumnHoldsWhatItsJsonReadHolds) {
  const json::value table(test::mixed_table());
  auto payload = telemetry_block_encode(table);
  ASSERT_TRUE(payload) << payload.error();
  auto as_json = telemetry_block_decode(*payload);
  auto typed = telemetry_block_decode_columns(*payload);
  ASSERT_TRUE(as_json && typed);
  const json::array& json_rows = as_json->at("rows").as_array();
  EXPECT_EQ(typed->rows, json_rows.size());
  EXPECT_EQ(rows_text(record_rows_of_columns(typed->columns, 0, typed->rows)),
            rows_text(json_rows));
  // `json_rows` refers into this object, so the erase has to follow the last use of it. What
  // remains is the header alone, which can be compared with the typed one.
  as_json->erase("rows");
  EXPECT_EQ(typed->header, *as_json);
  auto shape = telemetry_block_shape(*payload);
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, (std::pair<std::size_t, std::size_t>(test::kMixedTableRows, 13)));

  // Both stored forms through the archive's dispatch, and a stored null.
  auto stored_block = archive::archive_decode_lap_payload_columns(*payload);
  // Two layers are checked: the outer result says whether decoding worked, the inner one whether
  // the lap has a table at all.
  ASSERT_TRUE(stored_block && *stored_block);
  EXPECT_EQ((*stored_block)->header, typed->header);
  auto compressed = archive::compressed_json_encode(table);
  auto stored_json = archive::archive_decode_lap_payload_columns(*compressed);
  ASSERT_TRUE(stored_json && *stored_json);
  // The expected rows come from the JSON decoder's read of the same payload, not from `table`, so
  // whatever storing as JSON does to a number's form applies to both sides.
  auto compressed_read = archive::compressed_json_decode(*compressed);
  ASSERT_TRUE(compressed_read);
  EXPECT_EQ(rows_text(record_rows_of_columns((*stored_json)->columns, 0, (*stored_json)->rows)),
            rows_text(compressed_read->at("rows").as_array()));
  auto stored_null = archive::archive_decode_lap_payload_columns(
      *archive::compressed_json_encode(json::value(nullptr)));
  ASSERT_TRUE(stored_null);
  // A stored null is a successful read with an empty inner value, not an error.
  EXPECT_FALSE(*stored_null);

  // Damage anywhere is refused with the JSON reader's text.
  for (std::size_t at :
       {std::size_t{9}, std::size_t{30}, payload->size() / 2, payload->size() - 1}) {
    // Each round starts from a fresh copy, so exactly one bit differs from the good payload.
    Bytes damaged = *payload;
    damaged[at] ^= 0x40;
    auto json_error = telemetry_block_decode(damaged);
    auto typed_error = telemetry_block_decode_columns(damaged);
    ASSERT_FALSE(json_error) << at;
    ASSERT_FALSE(typed_error) << at;
    EXPECT_EQ(typed_error.error(), json_error.error()) << at;
  }
}

// A run of four laps: a long table, none, a null one, and a short one whose stated sample count
// is wrong.
json::value run_with_laps() {
  json::object table = test::mixed_table();
  // The copy must be taken before `table` is moved into the first lap.
  json::object short_table = table;
  json::array& rows = short_table["rows"].as_array();
  // Rows 0 to 9 stay, so the fourth lap's true count is 10 against the 3 it states.
  rows.erase(rows.begin() + 10, rows.end());
  auto lap = [](int n) {
    json::object l;
    l["lap_number"] = n;
    l["lap_time_s"] = 90.5;
    l["is_partial"] = false;
    return l;
  };
  json::array laps;
  json::object first = lap(1);
  first["full_telemetry"] = std::move(table);
  laps.emplace_back(std::move(first));
  laps.emplace_back(lap(2));
  json::object third = lap(3);
  third["full_telemetry"] = nullptr;
  laps.emplace_back(std::move(third));
  json::object fourth = lap(4);
  fourth["full_sample_count"] = 3;
  fourth["full_telemetry"] = std::move(short_table);
  laps.emplace_back(std::move(fourth));
  json::object run;
  run["session_id"] = "columns";
  run["track_name"] = "Test Circuit";
  run["laps"] = std::move(laps);
  return run;
}

// The run without its laps' tables, and a reader handing each table out by column.
struct ReaderRun {
  json::value run;
  std::map<std::int64_t, json::value> tables;

  // The returned reader holds a pointer to this object, which must stay alive and in place for as
  // long as the reader is used.
  ColumnLapReader reader() {
    return [this](std::int64_t lap) -> std::expected<std::optional<ColumnTable>, std::string> {
      auto found = tables.find(lap);
      // No table is an answer, not a failure: laps 2 and 3 end here, and the build goes on.
      if (found == tables.end()) return std::nullopt;
      auto typed = record_column_table(found->second);
      if (!typed) return std::unexpected(typed.error());
      return std::move(*typed);
    };
  }
};

ReaderRun without_tables(json::value run) {
  ReaderRun out;
  for (json::value& lap : run.at("laps").as_array()) {
    json::object& l = lap.as_object();
    // A null table stays in the run, so lap 3 keeps its member and remains distinct from lap 2,
    // which has none.
    if (const json::value* table = l.if_contains("full_telemetry"); table && !table->is_null()) {
      // `table` points into the lap, so it is copied out before the erase destroys it. The lap
      // number is read unchecked; every lap needs one.
      out.tables[*json::get_int(lap, "lap_number")] = *table;
      l.erase("full_telemetry");
    }
  }
  out.run = std::move(run);
  return out;
}

TEST(RecordColumns, RecordBuiltLapByLapIsTheRecordOfTheDocument) {
  const json::value document = run_with_laps();
  auto whole = record_build_v2(document);
  ASSERT_TRUE(whole) << whole.error();
  ReaderRun split_run = without_tables(document);
  auto lap_by_lap = record_build_v2(split_run.run, split_run.reader());
  ASSERT_TRUE(lap_by_lap) << lap_by_lap.error();
  EXPECT_EQ(json::write_compact(json::value(lap_by_lap->manifest)),
            json::write_compact(json::value(whole->manifest)));
  EXPECT_EQ(lap_by_lap->objects, whole->objects);
  const json::array& laps = whole->manifest.at("laps").as_array();
  ASSERT_EQ(laps.size(), 4u);
  // The count comes from the ten rows present; the stated 3 is overridden.
  EXPECT_EQ(json::get_int(laps[3].at("metadata"), "full_sample_count"), 10);
  // 5000 rows split into blocks of 4096 and 904.
  EXPECT_EQ(laps[0].at("blocks").as_array().size(), 2u);
  EXPECT_TRUE(laps[2].at("metadata").as_object().contains("full_telemetry"));
}

TEST(RecordColumns, LapByLapRefusesWhatTheDocumentRoadRefuses) {
  const struct {
    const char* name;
    // Edits the first lap's table in place. In the first case row 7 holds 7/60, about 0.117 s, and
    // becomes 0.01, behind row 6 at 0.1 s. In the fourth, column 1 takes the name column 2 already
    // has.
    void (*damage)(json::object& table);
  } cases[] = {
      {"time going back", [](json::object& t) { t["rows"].as_array()[7].as_array()[0] = 0.01; }},
      {"no version", [](json::object& t) { t.erase("version"); }},
      {"no time column", [](json::object& t) { t["columns"].as_array()[0] = "clock_s"; }},
      {"a column twice", [](json::object& t) { t["columns"].as_array()[1] = "gear"; }},
      {"deep header",
       [](json::object& t) {
         // Twelve arrays are wrapped around the number 1, one per pass, and hung on a header
         // member that is otherwise unknown to the table.
         json::value deep = 1;
         for (int i = 0; i < 12; ++i)
           deep = json::array{std::move(deep)};
         t["extra"] = std::move(deep);
       }},
  };
  for (const auto& c : cases) {
    json::value document = run_with_laps();
    // The damage is done before the document is split, so both roads meet the same faulty table.
    c.damage(document.at("laps").as_array()[0].at("full_telemetry").as_object());
    auto whole = record_build_v2(document);
    ReaderRun split_run = without_tables(document);
    auto lap_by_lap = record_build_v2(split_run.run, split_run.reader());
    // Both failures are asserted first because error() may be called only on a result that holds
    // one.
    ASSERT_FALSE(whole) << c.name;
    ASSERT_FALSE(lap_by_lap) << c.name;
    EXPECT_EQ(lap_by_lap.error(), whole.error()) << c.name;
  }
  // A reader's own failure comes back as it was given.
  ReaderRun split_run = without_tables(run_with_laps());
  auto failed = record_build_v2(
      split_run.run, [](std::int64_t) -> std::expected<std::optional<ColumnTable>, std::string> {
        return std::unexpected(std::string("reader_failed"));
      });
  EXPECT_EQ(failed.error(), "reader_failed");
}

} // namespace
} // namespace quill::recording
