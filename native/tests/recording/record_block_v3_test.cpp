/*
 * Checks the version-3 block format, in which each column carries its own length, the encoder
 * compresses several layouts of a column and keeps the smallest, and a digest closes the block.
 * Encoded tables are decoded again and compared cell by cell, while the column tags and a count of
 * zstd calls reveal what the encoder tried and chose. Hand-written blocks test single layouts,
 * copies and relations, where a column is stored against a prediction from other columns. The
 * limits on names, rows, columns and block size are tested on both sides where that matters.
 */
#include "record_test_util.hpp"

#include "../engine/recording_lap_fixture.hpp"
#include "engine/recording.hpp"
#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace quill::recording {
namespace {

using test::hex_bytes;

json::object header_of(std::initializer_list<std::string_view> names) {
  json::array columns;
  for (auto n : names)
    columns.emplace_back(n);
  json::object h;
  h["columns"] = std::move(columns);
  return h;
}

std::span<const json::value> span_of(const json::array& rows) { return {rows.data(), rows.size()}; }
// This overload catches temporaries at compile time; without it the span would point into an array
// destroyed at the end of the statement.
std::span<const json::value> span_of(const json::array&&) = delete;

// The tag of every column of a version-3 block.
std::vector<std::uint8_t> column_tags(const Bytes& block) {
  RecordReader reader{block, 8};
  auto header = record_decode_value(reader, 0);
  (void)record_reader_u32(reader);
  std::vector<std::uint8_t> tags;
  for (std::size_t i = 0; i < json::get_array(*header, "columns")->size(); ++i) {
    // The length in front of each column lets the walker step over it without knowing its layout;
    // the tag is the first byte inside.
    const std::uint32_t len = *record_reader_u32(reader);
    tags.push_back((*record_reader_take(reader, len))[0]);
  }
  return tags;
}

std::uint8_t tag_of(const Bytes& block, const json::object& header, std::string_view name) {
  const json::array& names = header.at("columns").as_array();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].get_string() == name) return column_tags(block)[i];
  // A name absent from the header gives 255, which none of the tests expects as a tag.
  return 255;
}

// A version-3 block written by hand.
Bytes handmade(const json::object& header, std::uint32_t n, const std::vector<Bytes>& columns,
               const json::array& rows) {
  return test::v3_block_bytes(header, n, columns, rows);
}

const json::object& generated_table() {
  // Built on the first call and kept for the rest of the run, so a caller has to copy it before
  // changing anything.
  static const json::object table = [] {
    const json::array lap = test::generated_lap(7200);
    return engine::recording_table_from_samples(lap);
  }();
  return table;
}

TEST(RecordBlockV3, GeneratedLapRoundTripsInBlocks) {
  const json::object& table = generated_table();
  json::object header = table;
  // The encoder refuses a header that still has a "rows" member, so it is taken out of the copy
  // while the shared table keeps it.
  json::erase_keep_order(header, "rows");
  const json::array& rows = table.at("rows").as_array();
  ASSERT_EQ(rows.size(), 7200u);
  Bytes first_block;
  // A block holds at most 4,096 rows, so the 7,200 rows make two blocks, of 4,096 and 3,104.
  for (std::size_t start = 0; start < rows.size(); start += 4096) {
    const auto chunk =
        span_of(rows).subspan(start, std::min<std::size_t>(4096, rows.size() - start));
    auto block = record_encode_block_v3(header, chunk, chunk.size());
    ASSERT_TRUE(block) << block.error();
    auto content = record_decode_block_v3(*block);
    ASSERT_TRUE(content) << content.error();
    EXPECT_TRUE(test::same_value(json::value(content->header), json::value(header)));
    ASSERT_EQ(content->rows.size(), chunk.size());
    for (std::size_t r = 0; r < chunk.size(); ++r)
      ASSERT_TRUE(test::same_value(content->rows[r], chunk[r])) << start + r;
    if (start == 0) first_block = *block;
  }
  // A flipped digest byte, and one byte after the digest.
  Bytes flipped = first_block;
  // The seventh byte from the end lies within the 32 bytes of the digest.
  flipped[flipped.size() - 7] ^= 0x10;
  EXPECT_EQ(record_decode_block_v3(flipped).error(), "invalid_record");
  Bytes longer = first_block;
  longer.push_back(0);
  EXPECT_EQ(record_decode_block_v3(longer).error(), "invalid_record");
}

// Rows of speed = raw.speed_mps × 3.6 with noisy speeds, so only the relation predicts them.
json::array speed_rows(std::size_t n) {
  json::array rows;
  // The fixed seed gives the same rows on every run.
  test::SplitMix rng{7};
  for (std::size_t r = 0; r < n; ++r) {
    // Speeds lie between 20 and about 122.4, and dividing by 977 fills the low bits of the
    // doubles, so the plain layouts find little to compress.
    const double mps = 20.0 + static_cast<double>(rng.below(100000)) / 977.0;
    rows.push_back(json::array{mps * 3.6, mps, static_cast<std::int64_t>(r)});
  }
  return rows;
}

TEST(RecordBlockV3, RelatedChannelIsPredicted) {
  const json::array rows = speed_rows(600);
  const json::object with = header_of({"speed", "raw.speed_mps", "n"});
  auto block = record_encode_block_v3(with, span_of(rows), rows.size());
  ASSERT_TRUE(block);
  // Tag 32 marks a column stored against a relation, here speed predicted from raw.speed_mps.
  EXPECT_EQ(tag_of(*block, with, "speed"), 32);
  auto content = record_decode_block_v3(*block);
  ASSERT_TRUE(content);
  EXPECT_TRUE(test::same_value(json::value(content->rows), json::value(rows)));

  // The cells are the same, but relations are found by column name, so renaming the source takes
  // the prediction away.
  const json::object without = header_of({"speed", "raw.speed_kph", "n"});
  auto plain = record_encode_block_v3(without, span_of(rows), rows.size());
  ASSERT_TRUE(plain);
  EXPECT_NE(tag_of(*plain, without, "speed"), 32);

  // The cast makes the target column integer, and the relation must not be chosen for it even
  // though both names match.
  json::array integer_speed;
  for (const auto& row : rows)
    integer_speed.push_back(json::array{std::int64_t(row.as_array()[0].as_double()),
                                        row.as_array()[1], row.as_array()[2]});
  auto ints = record_encode_block_v3(with, span_of(integer_speed), integer_speed.size());
  ASSERT_TRUE(ints);
  EXPECT_NE(tag_of(*ints, with, "speed"), 32);
}

// The number of candidates measured for a one-column block: the version-2 base and tags 10, 11
// and 12 always, tag 14 or tag 13 only where the column allows it.
std::size_t candidates_measured(const json::array& cells) {
  json::array rows;
  for (const auto& c : cells)
    rows.push_back(json::array{c});
  // The encoder counts its zstd calls in stats, one for each candidate, which shows layouts that
  // were tried and lost as well as the winner.
  RecordEncodeStats stats;
  auto block =
      record_encode_block_v3_measured(header_of({"a"}), span_of(rows), rows.size(), &stats);
  EXPECT_TRUE(block);
  if (block) {
    auto content = record_decode_block_v3(*block);
    EXPECT_TRUE(content && test::same_value(json::value(content->rows), json::value(rows)));
  }
  return stats.zstd_calls;
}

TEST(RecordBlockV3, NarrowCandidatesAreOfferedOnlyWhereTheyHold) {
  // Four calls mean that no narrow layout was offered, five that one was. The span is the largest
  // minus the smallest word, taken as unsigned 64-bit numbers. -5 and -3 are 2^64 - 5 and 2^64 -
  // 3, a span of 2, but a null's word 0 beside them stretches it to 2^64 - 3.
  struct Case {
    const char* cells;
    std::size_t measured;
  } cases[] = {
      {"[0.5,1.25,null,-3.0]", 5}, // tag 14 tried
      {"[0.5,1.25,0.1]", 4},       // 0.1 is not a binary32
      {"[0,255,7]", 5},            // tag 13, width 1
      {"[0,256,7]", 5},            // tag 13, width 2
      {"[0,4294967295]", 5},       // tag 13, width 4
      {"[0,4294967296]", 4},       // span above 2^32 - 1
      {"[-1,1]", 4},               // unsigned span 2^64 - 2
      {"[-5,-3,null]", 4},         // a null row's word 0 widens the span
      {"[-5,-3,-4]", 5},           // span 2
  };
  for (const Case& c : cases)
    EXPECT_EQ(candidates_measured(json::parse(c.cells)->as_array()), c.measured) << c.cells;
}

// The candidates of a signed column rebuilt here from the layouts, measured, and the first of
// the smallest expected: an equal size never replaces an earlier candidate.
TEST(RecordBlockV3, TiesKeepTheEarlierCandidate) {
  test::SplitMix rng{3};
  std::size_t ties = 0;
  for (int round = 0; round < 200; ++round) {
    json::array rows;
    // One to twelve rows with values 0 to 2 and about a quarter nulls: columns this small often
    // compress to the same size in several layouts, which is what the test needs.
    const std::size_t n = 1 + rng.below(12);
    for (std::size_t r = 0; r < n; ++r)
      rows.push_back(json::array{rng.below(4) == 0 ? json::value(nullptr)
                                                   : json::value(std::int64_t(rng.below(3)))});
    ColumnCells cells;
    std::vector<std::uint64_t> words;
    for (const auto& row : rows) {
      cells.push_back(&row.as_array()[0]);
      words.push_back(record_cell_word(*cells.back()));
    }
    const Bytes base = *record_encode_column_v2(cells);
    // Rounds whose cells are all equal or all null become a constant column and have no signed
    // layouts to compare.
    if (base[0] != kColumnI64) continue;
    const Bytes bitmap = record_null_bitmap(cells);
    auto candidate = [&](std::uint8_t tag, std::vector<std::uint64_t> w, std::size_t width,
                         const std::uint64_t* floor) {
      // The layout is tag, cell type, word width, null bitmap, the floor for the narrow tag only,
      // then the words split into byte planes.
      Bytes c{tag, kColumnI64, static_cast<std::uint8_t>(width)};
      c.insert(c.end(), bitmap.begin(), bitmap.end());
      if (floor) record_append_u64(c, *floor);
      record_append_planes(c, w, width);
      return c;
    };
    // Each word becomes its difference from the one before, the first from 0, in wrapping unsigned
    // arithmetic. 5, 7 gives 5, 2, and a second pass gives 5 and 2^64 - 3. The original word is
    // kept in here, since x is overwritten before the next step needs it.
    auto diff = [](std::vector<std::uint64_t> w) {
      std::uint64_t prev = 0;
      for (auto& x : w) {
        const std::uint64_t here = x;
        x = here - prev;
        prev = here;
      }
      return w;
    };
    // Words here are 0 to 2, so after the floor is subtracted each fits the single byte of width 1
    // used below.
    const std::uint64_t floor = *std::min_element(words.begin(), words.end());
    std::vector<std::uint64_t> narrow = words;
    for (auto& x : narrow)
      x -= floor;
    // The order has to be the one in which the encoder tries its candidates, because on equal
    // sizes the position decides.
    const std::vector<std::pair<std::uint8_t, Bytes>> order{
        {kColumnI64, base},
        {kColumnPlanes, candidate(kColumnPlanes, words, 8, nullptr)},
        {kColumnDelta, candidate(kColumnDelta, diff(words), 8, nullptr)},
        {kColumnDelta2, candidate(kColumnDelta2, diff(diff(words)), 8, nullptr)},
        {kColumnBaseNarrow, candidate(kColumnBaseNarrow, narrow, 1, &floor)}};
    std::uint8_t expected = 0;
    std::size_t best = SIZE_MAX;
    for (const auto& [tag, bytes] : order) {
      const std::size_t size = *record_column_size(bytes);
      if (size == best) ++ties;
      // Strictly smaller, so a tie leaves the earlier tag in place.
      if (size < best) {
        best = size;
        expected = tag;
      }
    }
    auto block = record_encode_block_v3(header_of({"a"}), span_of(rows), rows.size());
    ASSERT_TRUE(block);
    EXPECT_EQ(column_tags(*block)[0], expected) << json::write_compact(json::value(rows));
  }
  // Without a single tie the rounds would say nothing about the rule.
  EXPECT_GT(ties, 0u);
}

TEST(RecordBlockV3, CopiesOfEarlierColumns) {
  json::array rows;
  for (int r = 0; r < 50; ++r)
    rows.push_back(json::array{r * 0.25, r * 0.25, nullptr, nullptr, r * 0.25});
  const json::object h = header_of({"a", "b", "n1", "n2", "c"});
  auto block = record_encode_block_v3(h, span_of(rows), rows.size());
  ASSERT_TRUE(block);
  // The first column's tag is taken from the block itself, since compression decides it. What is
  // fixed is that b and c are copies and that the null columns stay constants.
  EXPECT_EQ(column_tags(*block), (std::vector<std::uint8_t>{column_tags(*block)[0], 5, 1, 1, 5}));
  auto content = record_decode_block_v3(*block);
  ASSERT_TRUE(content);
  EXPECT_TRUE(test::same_value(json::value(content->rows), json::value(rows)));
}

TEST(RecordBlockV3, EncoderRefusals) {
  const json::array one{json::array{1}};
  json::object with_rows = header_of({"a"});
  with_rows["rows"] = json::array{};
  json::array names257;
  for (int i = 0; i < 257; ++i)
    names257.emplace_back("c" + std::to_string(i));
  json::object wide;
  wide["columns"] = names257;
  json::array rows4097(4097, json::array{1});
  // The header of 257 columns comes with a row of 257 cells, so a mismatch in width cannot be what
  // causes that refusal.
  struct Case {
    const char* what;
    json::object header;
    json::array rows;
  } cases[] = {
      {"a header with rows", with_rows, one},
      {"equal column names", header_of({"a", "a"}), json::array{json::array{1, 2}}},
      {"no columns", header_of({}), one},
      {"257 columns", wide, json::array{json::array(257, json::value(1))}},
      {"zero rows", header_of({"a"}), {}},
      {"4,097 rows", header_of({"a"}), rows4097},
      {"a short row", header_of({"a", "b"}), one},
      {"an array cell", header_of({"a"}), json::array{json::array{json::array{}}}},
      {"an infinite cell", header_of({"a"}),
       json::array{json::array{std::numeric_limits<double>::infinity()}}},
  };
  for (const Case& c : cases) {
    auto block = record_encode_block_v3(c.header, span_of(c.rows), c.rows.size());
    ASSERT_FALSE(block) << c.what;
    EXPECT_EQ(block.error(), "invalid_record") << c.what;
  }
  // The accepted side of both limits at once: 256 columns and 4,096 rows.
  json::array names256;
  json::array row256;
  for (int i = 0; i < 256; ++i) {
    names256.emplace_back("c" + std::to_string(i));
    row256.emplace_back(i);
  }
  json::object h256;
  h256["columns"] = names256;
  // Every row is the same, so each column is constant and the block stays small despite its
  // 1,048,576 cells.
  json::array rows4096(4096, row256);
  auto full = record_encode_block_v3(h256, span_of(rows4096), rows4096.size());
  ASSERT_TRUE(full);
  EXPECT_TRUE(record_decode_block_v3(*full));
}

TEST(RecordBlockV3, BlockSizeLimitIsExact) {
  const json::array one{json::array{nullptr}};
  // As in version 2, the middle terms belong to the header. After the row count come 6 bytes for
  // the null column, a four-byte length and two bytes of content, and 32 for the digest. That is
  // 91 in all.
  const std::size_t fixed = 8 + 5 + 12 + 5 + 6 + 8 + 5 + 4 + 6 + 32;
  auto exact = record_encode_block_v3(test::padded_header(16777216 - fixed), one, 1);
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->size(), 16777216u);
  EXPECT_TRUE(record_decode_block_v3(*exact));
  Bytes longer = *exact;
  longer.push_back(0);
  EXPECT_EQ(record_decode_block_v3(longer).error(), "invalid_record");
  // One byte too many is reported here by a fixed text without the sizes.
  EXPECT_EQ(record_encode_block_v3(test::padded_header(16777216 - fixed + 1), one, 1).error(),
            "import_too_large");
}

TEST(RecordBlockV3, HandWrittenColumns) {
  // Two rows: the column holds 5 and 7 (unsigned) or 0.5 and 1.25 (binary64).
  const json::object one = header_of({"a"});
  const json::array ints{json::array{5}, json::array{7}};
  const json::array floats{json::array{0.5}, json::array{1.25}};
  // Words are stored as byte planes, the lowest byte of every row first, so 5 and 7 begin 0507 and
  // continue with zeros. Tag 13 stores the floor 5 and the offsets 00 02. Tag 12 stores 5 and -3,
  // hence fd followed by ff bytes. Tag 14 holds binary32 words: 0.5 is 3f000000 and 1.25 is
  // 3fa00000. With two rows, only bits 0 and 1 of the bitmap may be set, so 04 is refused.
  struct Case {
    const char* what;
    const char* column;
    const json::array* rows;
    bool ok;
  } cases[] = {
      {"tag 13 width 1", "0d 04 01 00 0500000000000000 00 02", &ints, true},
      {"tag 13 width 8", "0d 04 08 00 0500000000000000 0002 0000 0000 0000 0000 0000 0000 0000",
       &ints, true},
      {"tag 13 width 3", "0d 04 03 00 0500000000000000 00 02 00 00 00 00", &ints, false},
      {"tag 13 type 2", "0d 02 01 00 0500000000000000 00 02", &ints, false},
      {"tag 10", "0a 04 08 00 0507 0000 0000 0000 0000 0000 0000 0000", &ints, true},
      {"tag 11", "0b 04 08 00 0502 0000 0000 0000 0000 0000 0000 0000", &ints, true},
      {"tag 11 width 4", "0b 04 04 00 0502 0000 0000 0000", &ints, false},
      {"tag 12", "0c 04 08 00 05fd 00ff 00ff 00ff 00ff 00ff 00ff 00ff", &ints, true},
      {"tag 14", "0e 02 04 00 0000 0000 00a0 3f3f", &floats, true},
      {"tag 14 width 8", "0e 02 08 00 0000 0000 00a0 3f3f 0000 0000 0000 0000", &floats, false},
      {"tag 14 type 3", "0e 03 04 00 0000 0000 00a0 3f3f", &floats, false},
      {"type 5", "0a 05 08 00 0507 0000 0000 0000 0000 0000 0000 0000", &ints, false},
      {"tag 33", "21", &ints, false},
      {"tag 6", "06", &ints, false},
      {"bytes left in the column", "0d 04 01 00 0500000000000000 00 02 00", &ints, false},
      {"bitmap padding", "0d 04 01 04 0500000000000000 00 02", &ints, false},
  };
  for (const Case& c : cases) {
    const Bytes block = handmade(one, 2, {hex_bytes(c.column)}, *c.rows);
    auto content = record_decode_block_v3(block);
    EXPECT_EQ(content.has_value(), c.ok) << c.what;
    if (content) {
      EXPECT_TRUE(test::same_value(json::value(content->rows), json::value(*c.rows))) << c.what;
    }
  }
}

TEST(RecordBlockV3, CopyAndRelationReferences) {
  // 3.6 is exactly the prediction from 1.0, so the relation column can be written with a zero
  // word.
  const json::array rows{json::array{3.6, 1.0}};
  const json::object speed_first = header_of({"speed", "raw.speed_mps"});
  const Bytes mps = hex_bytes("02 00 000000000000f03f"); // 1.0 XOR-reference
  // Tag 32, relation code 1, an empty null bitmap, and a zero word that says the prediction is
  // exact.
  const Bytes exact = hex_bytes("20 01 00 0000000000000000");
  // A relation may stand before its source, so the decoder cannot simply rebuild columns from left
  // to right. A relation is refused when its code does not fit the target's name or its source is
  // not in the header.
  struct Case {
    const char* what;
    json::object header;
    std::vector<Bytes> columns;
    bool ok;
  } cases[] = {
      {"relation before its source", speed_first, {exact, mps}, true},
      {"relation code of another target",
       speed_first,
       {hex_bytes("20 02 00 0000000000000000"), mps},
       false},
      {"relation source missing", header_of({"speed", "raw.speed"}), {exact, mps}, false},
      {"relation code 26", speed_first, {hex_bytes("20 1a 00 0000000000000000"), mps}, false},
      {"copy of itself", header_of({"a", "b"}), {mps, hex_bytes("05 01000000")}, false},
      {"copy of an earlier column", header_of({"a", "b"}), {mps, hex_bytes("05 00000000")}, true},
      // speed waits for raw.speed_mps, which copies speed: neither can be rebuilt.
      {"cycle", speed_first, {exact, hex_bytes("05 00000000")}, false},
  };
  for (const Case& c : cases) {
    // The accepted copy case decodes to 1.0 twice and needs other rows than the rest. It is
    // recognised by its label, so changing the start of that label would give it the wrong rows.
    const json::array& expect = std::string_view(c.what).starts_with("copy of an earlier")
                                    ? json::array{json::array{1.0, 1.0}}
                                    : rows;
    auto content = record_decode_block_v3(handmade(c.header, 1, c.columns, expect));
    EXPECT_EQ(content.has_value(), c.ok) << c.what;
    if (!content) {
      EXPECT_EQ(content.error(), "invalid_record") << c.what;
    }
  }
}

TEST(RecordBlockV3, RelationPredictions) {
  // The position of a name here is the position argument passed to predict below: 4 is lateral_g,
  // 8 is speed, 9 is slip_fl.
  const std::vector<std::string_view> names{
      "packet_id",  "raw.velocity_x", "raw.velocity_z",     "raw.velocity_y", "lateral_g",
      "vertical_g", "longitudinal_g", "wheel_speed_mps_fl", "speed",          "slip_fl"};
  const json::array cells{json::array{100, 10.0, 0.0, 1.0, 0, 0, 0, 5.0, 0.0, 0},
                          json::array{103, 12.0, 1.0, 2.5, 0, 0, 0, 5.0, 36.0, 0}};
  std::vector<ColumnCells> columns(names.size());
  for (std::size_t c = 0; c < names.size(); ++c)
    for (const auto& row : cells)
      columns[c].push_back(&row.as_array()[c]);
  auto predict = [&](std::uint8_t code, std::size_t position, std::size_t row) {
    // The relation is dereferenced unchecked, so the code has to suit the column at that position.
    return record_relation_predict(*record_column_relation(code, names, position), columns, row);
  };
  // These three relations work on the change since the previous row, and the first row has none,
  // so they predict 0.
  EXPECT_EQ(predict(24, 4, 0), 0.0);
  EXPECT_EQ(predict(23, 5, 0), 0.0);
  EXPECT_EQ(predict(25, 6, 0), 0.0);
  // Packet ids 100 and 103 are three steps of a sixtieth of a second apart, 0.05 s.
  const double dt = 3.0 / 60.0;
  // The vertical velocity rises by 1.5 in 0.05 s, which is 30 m/s², or about 3.06 g.
  EXPECT_DOUBLE_EQ(predict(23, 5, 1), ((2.5 - 1.0) / dt) / 9.80665);
  // ax is 2 / 0.05 = 40 and az is 1 / 0.05 = 20. The direction of travel comes from the previous
  // row, velocity (10, 0) with length 10, which gives -20 m/s² sideways and 40 m/s² forwards,
  // about -2.04 g and 4.08 g.
  const double ax = (12.0 - 10.0) / dt, az = (1.0 - 0.0) / dt;
  EXPECT_DOUBLE_EQ(predict(24, 4, 1), ((0.0 * ax - 10.0 * az) / 10.0) / 9.80665);
  EXPECT_DOUBLE_EQ(predict(25, 6, 1), ((10.0 * ax + 0.0 * az) / 10.0) / 9.80665);
  EXPECT_EQ(predict(18, 9, 0), 0.0); // speed 0: the division is not finite
  // A speed of 36 km/h is 10 m/s, so a wheel turning at 5 m/s gives a slip of -0.5.
  EXPECT_DOUBLE_EQ(predict(18, 9, 1), (5.0 - 10.0) / 10.0);
  // Code 1 belongs to speed and not to lateral_g, and 0 and 26 are no relation codes at all.
  EXPECT_FALSE(record_column_relation(1, names, 4));
  EXPECT_FALSE(record_column_relation(0, names, 4));
  EXPECT_FALSE(record_column_relation(26, names, 4));
}

TEST(RecordBlockV3, ColumnSizeIsTheZstdFrame) {
  // The measured size must be that of the compressed frame and not the 10,000 bytes put in,
  // because the encoder's choice between layouts rests on it.
  const Bytes zeros(10000, 0);
  auto size = record_column_size(zeros);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, record_block_compress(zeros)->size());
}

} // namespace
} // namespace quill::recording
