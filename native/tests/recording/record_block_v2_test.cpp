/*
 * Checks the version-2 block format, which stores a table column by column behind a header and a
 * row count, and the zstd object made from a block. Tables are encoded, their column tags are read
 * back by a separate walker to see which layout was picked, and the decoded content is compared
 * with the input. Blocks assembled from hex put single broken rules before the decoder. The object
 * tests compare the compressor with the zstd and sha256sum command-line tools, so those must be
 * installed where the tests run.
 */
#include "record_test_util.hpp"

#include "core/digest.hpp"
#include "recording/record_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quill::recording {
namespace {

// The result is dereferenced without a check, so the text has to be valid JSON.
json::value parse(std::string_view text) { return *json::parse(text); }

json::object header_of(std::initializer_list<std::string_view> names) {
  json::array columns;
  for (auto n : names)
    columns.emplace_back(n);
  json::object h;
  h["version"] = 1;
  h["columns"] = std::move(columns);
  return h;
}

// Nine rows of every kind of column: constant, nulls only, f64, i64, u64, generic, a copy of the
// f64 column, and a second column of nulls.
json::array mixed_rows() {
  json::array rows;
  // Nine rows need a second byte of null bitmap, (9 + 7) / 8 = 2, so the padding bits after the
  // last row come into play too.
  for (int r = 0; r < 9; ++r) {
    json::array row;
    row.emplace_back("GR3");
    row.emplace_back(nullptr);
    // The values climb by halves from -1.0 to 3.0, with a null in row 4 where 1.0 would stand.
    row.emplace_back(r == 4 ? json::value(nullptr) : json::value(0.5 * r - 1.0));
    row.emplace_back(std::int64_t{-3} + r);
    // Odd rows lie above the largest signed 64-bit integer and even rows hold 1, so only an
    // unsigned column fits them all.
    row.emplace_back(r % 2 ? json::value((std::uint64_t{1} << 63) + r) : json::value(1));
    // Integer 1, double 1.0 and text alternate, so no numeric layout can keep the kinds apart and
    // each cell is stored as a value of its own.
    row.emplace_back(r % 3 == 0   ? json::value(1)
                     : r % 3 == 1 ? json::value(1.0)
                                  : json::value("t"));
    row.emplace_back(r == 4 ? json::value(nullptr) : json::value(0.5 * r - 1.0));
    row.emplace_back(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

json::object mixed_header() {
  return header_of({"const", "nulls", "f64", "i64", "u64", "generic", "copy", "nulls2"});
}

// The tag of every column of a version-2 block, read by walking the block.
std::vector<std::uint8_t> column_tags(const Bytes& block, std::size_t m, std::size_t n) {
  // Reading starts after the four magic bytes and the four-byte version; the header value and the
  // row count follow.
  RecordReader reader{block, 8};
  (void)record_decode_value(reader, 0);
  (void)record_reader_u32(reader);
  std::vector<std::uint8_t> tags;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint8_t tag = (*record_reader_take(reader, 1))[0];
    tags.push_back(tag);
    // The walker must skip exactly what each layout occupies or it reads the next tag from the
    // wrong place. Tag 0 holds n values, tag 1 one value, tag 5 a four-byte column index. The
    // numeric tags hold a bitmap and eight bytes a row, so nine rows take 2 + 72 = 74 bytes after
    // the tag.
    if (tag == 0)
      for (std::size_t r = 0; r < n; ++r)
        (void)record_decode_value(reader, 0);
    else if (tag == 1)
      (void)record_decode_value(reader, 0);
    else if (tag == 5)
      (void)record_reader_u32(reader);
    else
      (void)record_reader_take(reader, (n + 7) / 8 + 8 * n);
  }
  return tags;
}

TEST(RecordBlockV2, MixedTableRoundTrips) {
  const json::array rows = mixed_rows();
  auto block = record_encode_block_v2(mixed_header(), rows);
  ASSERT_TRUE(block) << block.error();
  // The seventh column equals the third and becomes a copy, tag 5, while the second column of
  // nulls keeps tag 1, because a constant null is shorter than a reference.
  EXPECT_EQ(column_tags(*block, 8, 9), (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 0, 5, 1}));
  auto content = record_decode_block_v2(*block);
  ASSERT_TRUE(content);
  EXPECT_TRUE(test::same_value(json::value(content->header), json::value(mixed_header())));
  EXPECT_TRUE(test::same_value(json::value(content->rows), json::value(rows)));
  // One byte after the last column.
  Bytes longer = *block;
  // The decoder has to end exactly at the last column, so even a zero byte after it is refused.
  longer.push_back(0);
  EXPECT_EQ(record_decode_block_v2(longer).error(), "invalid_record");
}

TEST(RecordBlockV2, ColumnClassification) {
  // A numeric tag needs one kind that holds every non-null cell. -1 together with
  // 9223372036854775808 fits neither signed nor unsigned 64 bits, and 1 beside 1.0 mixes integer
  // and double, so both fall back to tag 0.
  struct Case {
    const char* cells;
    std::uint8_t tag;
  } cases[] = {
      {"[1,null,3]", 3},
      {"[9223372036854775808,1]", 4},
      {"[-1,9223372036854775808]", 0},
      {"[1,1.0]", 0},
      {"[null,null]", 1},
      {"[2.5,2.5]", 1},
      {"[0.5,null,1]", 0},
      {"[0.5,null,1.5]", 2},
      {"[true,false]", 0},
  };
  for (const Case& c : cases) {
    const json::value cells = parse(c.cells);
    ColumnCells column;
    // The column holds pointers into cells, which therefore has to outlive the encoding.
    for (const auto& v : cells.get_array())
      column.push_back(&v);
    auto enc = record_encode_column_v2(column);
    ASSERT_TRUE(enc) << c.cells;
    EXPECT_EQ((*enc)[0], c.tag) << c.cells;
    // Null rows take a full word as well: [1,null,3] gives one tag byte, one bitmap byte and 24
    // bytes of words, 26 in all.
    if (c.tag >= 2 && c.tag <= 4) {
      EXPECT_EQ(enc->size(), 1 + 1 + 8 * column.size()) << c.cells;
    }
  }
}

TEST(RecordBlockV2, CopiesNameTheFirstEqualColumnAndShortOnesStayWhole) {
  json::array rows;
  for (int r = 0; r < 3; ++r)
    rows.push_back(json::array{r, r, r, nullptr, nullptr});
  auto block = record_encode_block_v2(header_of({"a", "b", "c", "n1", "n2"}), rows);
  ASSERT_TRUE(block);
  EXPECT_EQ(column_tags(*block, 5, 3), (std::vector<std::uint8_t>{3, 5, 5, 1, 1}));
  // The third column copies the first, not the second.
  const std::size_t copy_of_c = block->size() - 2 - 2 - 4;
  EXPECT_EQ((*block)[copy_of_c], 0);
  auto content = record_decode_block_v2(*block);
  ASSERT_TRUE(content);
  EXPECT_EQ(json::value(content->rows), json::value(rows));
}

// A hand-written block: header {"columns":[...m names]}, n rows, then the given column bytes.
Bytes handmade(std::size_t m, std::uint32_t n, std::string_view columns_hex) {
  // Nothing here checks m, n and the column bytes against each other, which is what lets a case
  // declare more rows or columns than it carries.
  json::array names;
  for (std::size_t i = 0; i < m; ++i)
    names.emplace_back("c" + std::to_string(i));
  Bytes b = test::bytes_of("QSRB");
  record_append_u32(b, 2);
  json::object h;
  h["columns"] = std::move(names);
  (void)record_encode_value(b, json::value(h), 0);
  record_append_u32(b, n);
  const Bytes cols = test::hex_bytes(columns_hex);
  b.insert(b.end(), cols.begin(), cols.end());
  return b;
}

TEST(RecordBlockV2, DecoderRefusals) {
  // Two hex digits a byte, eight bytes a word, nine rows: 144 digits for 72 zero bytes.
  const std::string planes9(2 * 8 * 9, '0');
  // With nine rows, bit 0 of the second bitmap byte belongs to the last row and bits 1 to 7 must
  // be clear. A null row must also carry a zero word, so equal content cannot be written in two
  // ways there. A copy may name an earlier copy, but not itself or a later column.
  struct Case {
    const char* what;
    Bytes block;
    bool ok;
  } cases[] = {
      {"bitmap of nine rows", handmade(1, 9, "03 0000" + planes9), true},
      {"bit 1 of the second bitmap byte", handmade(1, 9, "03 0002" + planes9), false},
      {"bit 7 of the second bitmap byte", handmade(1, 9, "03 0080" + planes9), false},
      {"null row with a word", handmade(1, 1, "03 01 0100000000000000"), false},
      {"null row without a word", handmade(1, 1, "03 01 0000000000000000"), true},
      {"infinite double", handmade(1, 1, "02 00 000000000000f07f"), false},
      {"copy of itself", handmade(2, 1, "00 00 05 01000000"), false},
      {"copy of a later column", handmade(2, 1, "05 01000000 00 00"), false},
      {"copy of an earlier copy", handmade(3, 1, "00 00 05 00000000 05 01000000"), true},
      {"unlisted tag", handmade(1, 1, "06"), false},
      {"generic array cell", handmade(1, 1, "00 07 00000000"), false},
      {"zero rows", handmade(1, 0, "01 00"), false},
      {"4,097 rows", handmade(1, 4097, "01 00"), false},
      {"4,096 rows", handmade(1, 4096, "01 00"), true},
      {"no columns", handmade(0, 1, ""), false},
      {"257 columns", handmade(257, 1, ""), false},
      {"declared 4,000,000,000 rows", handmade(1, 4000000000u, ""), false},
  };
  for (const Case& c : cases) {
    auto content = record_decode_block_v2(c.block);
    EXPECT_EQ(content.has_value(), c.ok) << c.what;
    if (!content) {
      EXPECT_EQ(content.error(), "invalid_record") << c.what;
    }
  }
  Bytes version3 = handmade(1, 1, "01 00");
  // Byte 4 is the low byte of the version, right after the magic.
  version3[4] = 3;
  EXPECT_FALSE(record_decode_block_v2(version3));
  // This input ends inside the version field.
  EXPECT_FALSE(record_decode_block_v2(test::bytes_of("QSRB\x02\0\0")));
}

TEST(RecordBlockV2, BlockSizeLimitIsExact) {
  // Texts longer than 32 characters are not table cells: the encoder refuses them.
  json::array long_text{json::array{std::string(33, 'x')}};
  EXPECT_EQ(record_encode_block_v2(header_of({"t"}), long_text).error(), "invalid_record");

  // One row of one null column under a header padded to fill the block exactly.
  const json::array one{json::array{nullptr}};
  // The first term is magic and version, the last two are the row count and the two-byte null
  // column, and the terms between belong to the header. The sum is 55, which leaves 16777161 bytes
  // of padding.
  const std::size_t fixed = 8 + 5 + 12 + 5 + 6 + 8 + 5 + 4 + 2;
  json::object h = test::padded_header(16777216 - fixed);
  auto exact = record_encode_block_v2(h, one);
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->size(), 16777216u);
  EXPECT_TRUE(record_decode_block_v2(*exact));
  Bytes longer = *exact;
  longer.push_back(0);
  EXPECT_EQ(record_decode_block_v2(longer).error(), "invalid_record");
  // One more byte of padding makes 16777217, and the error names that size first and the limit
  // second.
  h = test::padded_header(16777216 - fixed + 1);
  EXPECT_EQ(record_encode_block_v2(h, one).error(), "record_limit_block:16777217:16777216");
}

std::filesystem::path temp_folder() {
  // A local array, not a pointer to the literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/record-block-XXXXXX";
  return std::filesystem::path(mkdtemp(tmpl));
}

// Collects the command's standard output until it ends; a pipe that cannot be opened gives an
// empty string, which then fails the caller's comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  pclose(p);
  return out;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before a
  // shell command reads them.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(RecordBlockObject, ZstdToolAgreesAndJoinedFramesAreRefused) {
  const json::array rows = mixed_rows();
  const Bytes raw = *record_encode_block_v2(mixed_header(), rows);
  // The name is the digest of the uncompressed block, so it can be compared with sha256sum only
  // after unpacking.
  const std::string name = core::sha256_hex(raw);
  const Bytes object = *record_block_compress(raw);
  const auto dir = temp_folder();
  write_file(dir / name, object);

  // The stock tool has to restore the same bytes, which shows the object to be an ordinary zstd
  // frame.
  EXPECT_EQ(std::system(("zstd -q -d -f '" + (dir / name).string() + "' -o '" +
                         (dir / "raw").string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(run("sha256sum '" + (dir / "raw").string() + "'").substr(0, 64), name);
  EXPECT_EQ(read_file(dir / "raw"), raw);

  // The caller states the raw size, and it must match exactly: one byte less or more is refused.
  auto back = record_block_decompress(object, raw.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
  EXPECT_EQ(record_block_decompress(object, raw.size() - 1).error(), "invalid_record");
  EXPECT_EQ(record_block_decompress(object, raw.size() + 1).error(), "invalid_record");

  // Joined frames are valid input for the zstd tool, but an object must be a single frame. The
  // refusal holds both for the size of one block and for the size of the two together.
  EXPECT_EQ(std::system(("cat '" + (dir / name).string() + "' '" + (dir / name).string() + "' > '" +
                         (dir / "twice").string() + "'")
                            .c_str()),
            0);
  const Bytes twice = read_file(dir / "twice");
  ASSERT_EQ(twice.size(), 2 * object.size());
  EXPECT_EQ(record_block_decompress(twice, raw.size()).error(), "invalid_record");
  EXPECT_EQ(record_block_decompress(twice, 2 * raw.size()).error(), "invalid_record");
  Bytes padded = object;
  padded.push_back(0);
  EXPECT_EQ(record_block_decompress(padded, raw.size()).error(), "invalid_record");
  std::filesystem::remove_all(dir);
}

TEST(RecordBlockObject, SizeAndMagicChecks) {
  const Bytes raw(100, 7);
  const Bytes object = *record_block_compress(raw);
  EXPECT_EQ(record_block_decompress(object, 0).error(), "invalid_record");
  // Three bytes are fewer than the four of the zstd magic number, and the next case keeps the
  // length but changes the first magic byte.
  EXPECT_EQ(record_block_decompress(Bytes(object.begin(), object.begin() + 3), 100).error(),
            "invalid_record");
  Bytes wrong = object;
  wrong[0] ^= 1;
  EXPECT_EQ(record_block_decompress(wrong, 100).error(), "invalid_record");
  EXPECT_EQ(record_block_decompress(Bytes(object.begin(), object.end() - 1), 100).error(),
            "invalid_record");
  // The stated size is one byte above the block limit of 16777216.
  EXPECT_EQ(record_block_decompress(object, 16777217).error(), "invalid_record");
}

} // namespace
} // namespace quill::recording
