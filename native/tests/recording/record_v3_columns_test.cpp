// Version-3 blocks and local telemetry blocks written from typed columns: the very bytes the row
// encoder wrote before it worked on typed columns (pinned by the sizes and digests below, taken
// from that encoder), for every kind of cell the column encoders tell apart, and refused where
// the row encoder refused.
#include "record_columns_fixture.hpp"

#include "../engine/recording_lap_fixture.hpp"
#include "core/digest.hpp"
#include "engine/recording.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quill::recording {
namespace {

// Keeps the other members in their order. The rows must go because the block encoder refuses a
// header that has a "rows" member, as the last check below shows.
json::object header_without_rows(const json::object& table) {
  json::object header;
  for (const auto& m : table)
    if (m.key() != "rows") header.emplace(m.key(), m.value());
  return header;
}

// The length and SHA-256 of an encoding. They fix its exact bytes, so any change to the written
// format, even one that still decodes, fails the test.
struct Pinned {
  std::size_t size;
  const char* sha256;
};

void expect_pinned(const Bytes& bytes, const Pinned& pin) {
  EXPECT_EQ(bytes.size(), pin.size);
  EXPECT_EQ(core::sha256_hex(bytes), pin.sha256);
}

// One column of every kind of cell, with a second column so that copies and relations can occur.
json::object kinds_table(const std::vector<json::value>& cells) {
  // The first column is the second times 3.6, computed from the same product so that it matches to
  // the last bit. Both depend only on the row number, so tables of equal length differ only in
  // "cells".
  json::object table;
  table["columns"] = json::array{"speed", "raw.speed_mps", "cells"};
  json::array rows;
  for (std::size_t r = 0; r < cells.size(); ++r)
    rows.push_back(
        json::array{static_cast<double>(r) * 0.1 * 3.6, static_cast<double>(r) * 0.1, cells[r]});
  table["rows"] = std::move(rows);
  return table;
}

TEST(RecordV3Columns, TypedBlocksAreTheBytesTheRowEncoderWrote) {
  // The cases split this table into 4096 + 904 = 5000 rows and the lap into 4096 + 3104 = 7200, so
  // each is pinned as a full block and the shorter one after it.
  const json::object mixed = test::mixed_table();
  const json::object lap = engine::recording_table_from_samples(quill::test::generated_lap(7200));
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();
  const json::object kinds[] = {
      // Integers at the limits: signed, unsigned past the signed range, and both mixed.
      kinds_table({json::value(kMin), json::value(kMax), json::value(0), json::value(-1),
                   json::value(nullptr), json::value(kMin + 1)}),
      kinds_table({json::value(kUMax), json::value(std::uint64_t{0}), json::value(nullptr),
                   json::value(std::uint64_t{1} << 63), json::value(std::uint64_t{255})}),
      kinds_table({json::value(kUMax), json::value(-1), json::value(3)}),
      kinds_table({json::value(0), json::value(255), json::value(nullptr), json::value(17)}),
      kinds_table({json::value(-5), json::value(-3), json::value(-4)}),
      // Doubles: binary32-exact, not, signed zero, the smallest and largest, whole values.
      kinds_table({json::value(0.5), json::value(1.25), json::value(nullptr), json::value(-0.0)}),
      kinds_table({json::value(0.1), json::value(std::numeric_limits<double>::denorm_min()),
                   json::value(std::numeric_limits<double>::max()), json::value(-2.0)}),
      // Numbers of different kinds together, texts, booleans, nulls only, one row.
      kinds_table({json::value(1), json::value(1.0), json::value(nullptr), json::value(true)}),
      kinds_table({json::value("GR3"), json::value("\xC3\xA9t\xE2\x9C\x93"), json::value(""),
                   json::value(std::string(32, 'x')), json::value(nullptr)}),
      kinds_table({json::value(true), json::value(false), json::value(true)}),
      kinds_table({json::value(nullptr), json::value(nullptr), json::value(nullptr)}),
      kinds_table({json::value(7)}),
  };
  // first and n choose the rows of the table that go into one block. Starts such as 10 and 100 are
  // not multiples of 8, so a typed column's null bits cannot simply be copied by whole bytes from
  // there.
  struct Case {
    const json::object* table;
    std::size_t first, n;
    Pinned pin;
  } cases[] = {
      {&mixed,
       0,
       4096,
       {249783, "1656013e5352d2fb596b1627ab81109ae8d4d6f5e65b7b04d74dd382cee1a822"}},
      {&mixed,
       4096,
       904,
       {55400, "68254715ac01a7133f7ed89b59b9ffa54ca24ee7efef5e840152de549f5bcda0"}},
      {&mixed, 10, 1, {407, "0b1e6170c3c2ee792387489f6a5fab751c98e84a329e82ac56b4e708049234cc"}},
      {&mixed, 100, 9, {961, "987ce2184f826654b52774363f88e7c9dcfcc55073a8080ac6e0811caebe5310"}},
      {&lap, 0, 4096, {478773, "017a32b256e43d82b0fb7e669e2ffba50c6b38262bab3c55d5c87f028cbb53ef"}},
      {&lap,
       4096,
       3104,
       {363949, "c8b3c5e3c6c3449c68722e0fca58febedfcdcb8dcac1ffa53a877a3ec1c16dc1"}},
      {&lap, 7199, 1, {4761, "da1752c6687b07a0a1614623ffb381ad1125f6226d327aa3f66e655086fd69d2"}},
      {&kinds[0], 0, 6, {267, "ab41bc141c80eb3cee7cf2dc62b30d5a1e47287c32fd29b9bc74b8be3bb5fd4f"}},
      {&kinds[1], 0, 5, {243, "89c055a49f83e2c300dcd102aa70491541eb2a5f9ef4c93fde0e4d89061d85c6"}},
      {&kinds[2], 0, 3, {197, "6aeb1ba5975dbc0d46bab4ad99b889ab2a85747c9b464d6b287e22fe9a3b20ab"}},
      {&kinds[3], 0, 4, {219, "c32806390fd4b115962c0cbadc6480bb198bf297ac7505cd8ca32b7cae6b79b2"}},
      {&kinds[4], 0, 3, {195, "57782043b70f17a2bd0ff282f578382a155fd171ec97a9511f08e39be9887cb9"}},
      {&kinds[5], 0, 4, {219, "f1c2d7cf5503d23b7e7afc613e5bd1a6f2cc570e9a1a37f12a903414b879ff5a"}},
      {&kinds[6], 0, 4, {219, "d524c31bdaa4094581a2ad1e291ae54ab6ab7d09524657480a6c2c3793179207"}},
      {&kinds[7], 0, 4, {206, "7eebb515bc913bb5c04e8d8f2bfdf23785dc6bd5d89c1d03120d6271c326889a"}},
      {&kinds[8], 0, 5, {264, "2375b4cccd1b415eed02e6f7ad06200b6fa27d5b0df2182d59a410326960a011"}},
      {&kinds[9], 0, 3, {173, "70e90f15c0d3a00fc5a60acfd4e3088366974dbf760c38b3f0a7e64e4409098f"}},
      {&kinds[10], 0, 3, {171, "3319409799cd94cd805e2c772a2f41667b2720428883ebb198690c2bfff72dfd"}},
      {&kinds[11], 0, 1, {141, "86cf023d36a8cff9d95133f7f7992733b4ced69203367dd9b42f4e20012e363c"}},
  };
  for (const Case& c : cases) {
    // The pointer difference is the index of the case, which tells failures apart in a table
    // without names.
    SCOPED_TRACE(testing::Message() << &c - cases);
    const json::object header = header_without_rows(*c.table);
    const json::array& rows = c.table->at("rows").as_array();
    // A view into the rows of the table, without a copy; the table outlives it.
    const std::span<const json::value> chunk(rows.data() + c.first, c.n);
    // The row encoder is held to the pin first and the typed encoder is then compared with it. A
    // failed pin therefore means the row encoder's bytes changed, and a failed comparison means
    // the two encoders disagree.
    auto from_rows = record_encode_block_v3(header, chunk, c.n);
    ASSERT_TRUE(from_rows) << from_rows.error();
    expect_pinned(*from_rows, c.pin);
    // The whole table is converted and the range is passed to the encoder, unlike the row path,
    // which is handed only the chunk. This tests that the typed encoder honours its start offset.
    auto table = record_column_table(json::value(*c.table));
    ASSERT_TRUE(table);
    auto from_columns = record_encode_block_v3(header, table->columns, c.first, c.n);
    ASSERT_TRUE(from_columns) << from_columns.error();
    EXPECT_EQ(*from_columns, *from_rows);
    // The typed decoder gives back the cells.
    auto back = record_decode_block_v3_columns(*from_columns);
    // The round trip catches a block that has the expected bytes but that the typed decoder cannot
    // read back.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->header, header);
    // The decoded columns hold just this block, so their rows count from 0 even when the chunk
    // began at 4096.
    EXPECT_EQ(json::value(record_rows_of_columns(back->columns, 0, back->rows)),
              json::value(json::array(chunk.begin(), chunk.end())));
  }
  // These encodings take a table whole, with no header or range passed separately, so each pin
  // covers all 5000 or 7200 rows at once.
  const struct {
    const json::object* table;
    Pinned pin;
  } stored[] = {
      {&mixed, {14174, "040eb324d47eaaf0c894a19f0afbf924afe71778a8192f556e798d5f02ccd739"}},
      {&lap, {162656, "f6ea033dd0a101363df42721e06af712c9a332a4f74e9e24e0aaae7625c13421"}},
  };
  for (const auto& s : stored) {
    auto from_rows = telemetry_block_encode(json::value(*s.table));
    ASSERT_TRUE(from_rows);
    expect_pinned(*from_rows, s.pin);
    // The argument type selects the overload: a JSON value goes through the rows, a column table
    // through the typed columns. Both must give the same bytes.
    auto from_columns = telemetry_block_encode(*record_column_table(json::value(*s.table)));
    ASSERT_TRUE(from_columns);
    EXPECT_EQ(*from_columns, *from_rows);
  }
}

TEST(RecordV3Columns, TypedEncoderRefusesWhatTheRowEncoderRefuses) {
  // Builds a table with a single row, so the range 0, 1 used below covers it entirely.
  auto table_of = [](json::array columns, json::array row) {
    json::object t;
    t["columns"] = std::move(columns);
    t["rows"] = json::array{std::move(row)};
    return t;
  };
  // The names are distinct and the row has as many cells as there are names, which leaves the
  // number of columns as the only reason to refuse.
  json::array many;
  for (int i = 0; i < 257; ++i)
    many.emplace_back("c" + std::to_string(i));
  json::array wide_row(257, json::value(1));
  const struct {
    const char* name;
    json::object table;
    std::string error;
  } cases[] = {
      {"text that is not UTF-8", table_of({"a", "b"}, {1, "\xFF\xFE"}), "invalid_record"},
      {"equal names", table_of({"a", "a"}, {1, 2}), "invalid_record"},
      {"a name that is no text", table_of({"a", 5}, {1, 2}), "invalid_record"},
      {"257 columns", table_of(many, wide_row), "invalid_record"},
      {"a header that cannot be written",
       [&] {
         // The column itself is valid. JSON has no form for infinity, so the fault lies in the
         // additional header member alone.
         json::object t = table_of({"a"}, {1});
         t["extra"] = std::numeric_limits<double>::infinity();
         return t;
       }(),
       "invalid_record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object header = header_without_rows(c.table);
    const json::array& rows = c.table.at("rows").as_array();
    auto from_rows = record_encode_block_v3(header, {rows.data(), rows.size()}, rows.size());
    ASSERT_FALSE(from_rows);
    EXPECT_EQ(from_rows.error(), c.error);
    // The conversion to columns accepts each of these tables, so it is the encoder that has to
    // refuse them.
    auto table = record_column_table(json::value(c.table));
    ASSERT_TRUE(table);
    auto from_columns = record_encode_block_v3(header, table->columns, 0, 1);
    ASSERT_FALSE(from_columns);
    // Compared with the row encoder's own error, so the two paths must also agree on the text.
    EXPECT_EQ(from_columns.error(), from_rows.error());
    // Here the two overloads are only compared with each other; no particular error text is
    // demanded.
    EXPECT_EQ(telemetry_block_encode(*table).error(),
              telemetry_block_encode(json::value(c.table)).error());
  }
  // Rows the columns do not hold, another column count, no rows or a header with "rows".
  auto table = record_column_table(json::value(test::mixed_table()));
  ASSERT_TRUE(table);
  // The table has 5000 rows: 4990 + 11 = 5001 runs one past the end, and 0 rows make no block. The
  // 4097 rows do exist, so that case is refused for its size, one row more than the full blocks
  // pinned above.
  for (auto [first, n] : {std::pair<std::size_t, std::size_t>{4990, 11}, {0, 0}, {0, 4097}})
    EXPECT_EQ(record_encode_block_v3(table->header, table->columns, first, n).error(),
              "invalid_record");
  // The header still names every column while only the first 12 are passed, so names and columns
  // no longer pair up.
  EXPECT_EQ(
      record_encode_block_v3(table->header, std::span(table->columns).first(12), 0, 1).error(),
      "invalid_record");
  json::object header = table->header;
  // An empty array is enough for a refusal: what counts is that the member is there, not what it
  // holds.
  header["rows"] = json::array();
  EXPECT_EQ(record_encode_block_v3(header, table->columns, 0, 1).error(), "invalid_record");
}

} // namespace
} // namespace quill::recording
