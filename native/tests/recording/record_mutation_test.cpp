// Seeded mutations of golden blocks: every damaged block decodes to a value or "invalid_record",
// never anything else (and, under the sanitizers, never a fault).
#include "record_test_util.hpp"

#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace quill::recording {
namespace {

// Nine rows take two bytes of null bitmap, which leaves seven bits of the second byte without a
// row; no_nulls in every_tag_block has that length.
constexpr std::size_t kRows = 9; // a bitmap with padding bits

// Writes the tag, type and width, then the null bitmap, then the stored words as byte planes of
// the given width. A base goes between bitmap and planes only when one is passed; without it the
// field is left out, not written as zero.
Bytes predictor(std::uint8_t tag, std::uint8_t type, std::uint8_t width, const Bytes& bitmap,
                std::vector<std::uint64_t> stored, const std::uint64_t* base = nullptr) {
  Bytes b{tag, type, width};
  b.insert(b.end(), bitmap.begin(), bitmap.end());
  if (base) record_append_u64(b, *base);
  record_append_planes(b, stored, width);
  return b;
}

// A version-3 block whose columns use every tag: 0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14 and 32.
Bytes every_tag_block() {
  // The position of each name matters below: columns are fetched by index, the copy column refers
  // to index 2 and the relation is looked up for index 11.
  json::array names{"g",   "c",   "f",   "i",   "u",     "copy",         "p10",
                    "p11", "p12", "p13", "p14", "speed", "raw.speed_mps"};
  json::object header;
  header["columns"] = names;
  header["lap"] = json::object{{"n", 3}, {"kind", "golden"}};
  json::array rows;
  std::vector<std::uint64_t> w10, w11, w12, w13, w14, w32;
  const Bytes no_nulls(2, 0);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Speed is mps * 3.6 in every row but row 2, where it is 0.5 higher (11.48 * 3.6 + 0.5 =
    // 41.828), so that row breaks the plain product.
    const double mps = 10.0 + 0.37 * static_cast<double>(r * r);
    json::array row{r % 2 ? json::value(1) : json::value("t"),
                    json::value("GR3"),
                    r == 4 ? json::value(nullptr) : json::value(0.1 * static_cast<double>(r)),
                    json::value(static_cast<std::int64_t>(r) - 4),
                    json::value((std::uint64_t{1} << 63) + r),
                    r == 4 ? json::value(nullptr) : json::value(0.1 * static_cast<double>(r)),
                    json::value(static_cast<std::int64_t>(100 + r)),
                    json::value(static_cast<std::int64_t>(1000 - 3 * r)),
                    json::value(static_cast<std::int64_t>(r * r)),
                    json::value(static_cast<std::int64_t>(70000 + 300 * r)),
                    json::value(0.5 * static_cast<double>(r)),
                    json::value(mps * 3.6 + (r == 2 ? 0.5 : 0.0)),
                    json::value(mps)};
    rows.push_back(std::move(row));
  }
  // Gives pointers into rows, so rows must be complete before the first call and must not grow or
  // move while the cells are in use.
  auto cells_of = [&](std::size_t c) {
    ColumnCells cells;
    for (const auto& row : rows)
      cells.push_back(&row.as_array()[c]);
    return cells;
  };
  // The library's encoder writes the first five columns and the last one; the others are laid out
  // by hand to fix their tags. They must be pushed in the order of names.
  std::vector<Bytes> columns;
  for (std::size_t c = 0; c < 5; ++c)
    columns.push_back(*record_encode_column_v2(cells_of(c)));
  // After the tag comes a little-endian u32 with the source column, here 2: "copy" holds the same
  // cells as "f", down to the null in row 4.
  columns.push_back(Bytes{kColumnCopy, 2, 0, 0, 0});
  auto words = [&](std::size_t c) {
    std::vector<std::uint64_t> w;
    for (const auto* cell : cells_of(c))
      w.push_back(record_cell_word(*cell));
    return w;
  };
  columns.push_back(predictor(kColumnPlanes, kColumnU64, 8, no_nulls, words(6)));
  // Replaces each word by its difference from the one before, modulo 2^64; the first stays, since
  // prev starts at 0. Applied twice to column 8, the words 0, 1, 4, 9 become 0, 1, 3, 5 and then
  // 0, 1, 2, 2.
  auto diff = [](std::vector<std::uint64_t> w) {
    std::uint64_t prev = 0;
    for (auto& x : w) {
      const std::uint64_t here = x;
      x = here - prev;
      prev = here;
    }
    return w;
  };
  columns.push_back(predictor(kColumnDelta, kColumnI64, 8, no_nulls, diff(words(7))));
  columns.push_back(predictor(kColumnDelta2, kColumnI64, 8, no_nulls, diff(diff(words(8)))));
  // The cells run from 70000 to 72400, so the offsets from this base run from 0 to 2400 and fit
  // the two-byte width given below.
  const std::uint64_t base = 70000;
  std::vector<std::uint64_t> narrow = words(9);
  for (auto& x : narrow)
    x -= base;
  columns.push_back(predictor(kColumnBaseNarrow, kColumnU64, 2, no_nulls, narrow, &base));
  // Multiples of 0.5 this small are exact in binary32, so narrowing loses nothing and four planes
  // are enough.
  std::vector<std::uint64_t> f32;
  for (const auto* cell : cells_of(10))
    f32.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(cell->as_double())));
  columns.push_back(predictor(kColumnFloat32, kColumnF64, 4, no_nulls, f32));
  // The views point into the strings of names, which therefore has to outlive them unchanged.
  std::vector<std::string_view> name_views;
  for (const auto& n : names)
    name_views.emplace_back(n.as_string());
  std::vector<ColumnCells> all;
  for (std::size_t c = 0; c < names.size(); ++c)
    all.push_back(cells_of(c));
  const ColumnRelation rel = *record_column_relation(1, name_views, 11);
  // This layout has a relation number where the others have type and width, so predictor() cannot
  // write it.
  Bytes related{kColumnRelation, 1};
  related.insert(related.end(), no_nulls.begin(), no_nulls.end());
  // Each word is stored as the XOR of the cell's bits with the predicted bits, which is zero
  // wherever the prediction is exact.
  std::vector<std::uint64_t> stored = words(11);
  for (std::size_t r = 0; r < kRows; ++r)
    stored[r] ^= std::bit_cast<std::uint64_t>(record_relation_predict(rel, all, r));
  record_append_planes(related, stored, 8);
  columns.push_back(related);
  columns.push_back(*record_encode_column_v2(cells_of(12)));

  return test::v3_block_bytes(header, kRows, columns, rows);
}

// The last column is a mask of the three keys. r % 8 stays within their three bits, so each row is
// valid; row 5 has mask 0b101 and gives x and note, row 8 has mask 0 and gives an empty point.
Bytes preview_block() {
  json::object h;
  h["preview_keys"] = json::array{"x", "y", "note"};
  h["columns"] = json::array{"x", "y", "note", "$keys"};
  json::array rows;
  for (int r = 0; r < 20; ++r)
    rows.push_back(
        json::array{0.5 * r, r, r % 3 ? json::value("pit") : json::value(nullptr), r % 8});
  return *record_encode_block_v3(h, {rows.data(), rows.size()}, rows.size());
}

// Column g alternates 1.0 and 1, two kinds of number in one column, u lies past the signed range,
// and copy repeats f including its null.
Bytes mixed_v2_block() {
  json::object h;
  h["columns"] = json::array{"c", "n", "f", "i", "u", "g", "copy"};
  json::array rows;
  for (int r = 0; r < 9; ++r)
    rows.push_back(json::array{"GR3", nullptr, r == 4 ? json::value(nullptr) : json::value(0.5 * r),
                               r - 4, (std::uint64_t{1} << 63) + static_cast<unsigned>(r),
                               r % 2 ? json::value(1) : json::value(1.0),
                               r == 4 ? json::value(nullptr) : json::value(0.5 * r)});
  return *record_encode_block_v2(h, rows);
}

// Works on a copy, so the golden bytes serve every round. The input needs at least four bytes,
// because the u32 case draws a position below size - 3.
Bytes mutate(const Bytes& golden, test::SplitMix& rng) {
  Bytes m = golden;
  switch (rng.below(5)) {
  case 0:
    // The XOR value is 1 to 255, so a single hit does change its byte, but two hits on one
    // position can cancel out.
    for (std::size_t k = 0, n = 1 + rng.below(4); k < n; ++k)
      m[rng.below(m.size())] ^= static_cast<std::uint8_t>(1 + rng.below(255));
    break;
  case 1: { // a lying u32 somewhere
    const std::size_t at = rng.below(m.size() - 3);
    // Half of the draws are below 300, near real counts and lengths, and the rest span the full 32
    // bits.
    const std::uint32_t v = rng.below(2) ? static_cast<std::uint32_t>(rng.next())
                                         : static_cast<std::uint32_t>(rng.below(300));
    for (int k = 0; k < 4; ++k)
      m[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    break;
  }
  case 2:
    // The new length is strictly shorter and may be 0.
    m.resize(rng.below(m.size()));
    break;
  case 3:
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng.below(m.size() + 1)),
             static_cast<std::uint8_t>(rng.next()));
    break;
  default:
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(rng.below(m.size())));
  }
  return m;
}

// If a golden block were refused from the start, the damage test would pass without reaching the
// deeper decoding steps.
TEST(RecordMutation, GoldenBlocksDecode) {
  auto v3 = record_decode_block_v3(every_tag_block());
  ASSERT_TRUE(v3) << v3.error();
  EXPECT_EQ(v3->rows.size(), kRows);
  auto preview = record_decode_block_v3(preview_block());
  ASSERT_TRUE(preview);
  EXPECT_EQ(record_decode_preview(*preview)->size(), 20u);
  EXPECT_TRUE(record_decode_block_v2(mixed_v2_block()));
}

TEST(RecordMutation, DamagedBlocksGiveAValueOrInvalidRecord) {
  // One generator runs through all the blocks and frames, so repeating a failed round means
  // repeating the draws before it.
  test::SplitMix rng{18};
  struct Golden {
    Bytes bytes;
    int version;
    bool preview;
  } goldens[] = {
      {mixed_v2_block(), 2, false}, {every_tag_block(), 3, false}, {preview_block(), 3, true}};
  for (const Golden& g : goldens) {
    for (int round = 0; round < 2000; ++round) {
      const Bytes m = mutate(g.bytes, rng);
      auto content = g.version == 2 ? record_decode_block_v2(m) : record_decode_block_v3(m);
      if (!content) {
        ASSERT_EQ(content.error(), "invalid_record") << g.version << " round " << round;
        continue;
      }
      // Damage that the block decoder lets through still has to be handled by the preview decoder,
      // which reads the header and masks.
      if (g.preview) {
        auto points = record_decode_preview(*content);
        if (!points) {
          ASSERT_EQ(points.error(), "invalid_record") << "round " << round;
        }
      }
    }
  }
  // Object decompression of damaged frames.
  const Bytes raw = every_tag_block();
  const Bytes object = *record_block_compress(raw);
  for (int round = 0; round < 1000; ++round) {
    // The size passed is that of the undamaged block. A result that does come back is not compared
    // with raw; only the error text is fixed.
    auto back = record_block_decompress(mutate(object, rng), raw.size());
    if (!back) {
      ASSERT_EQ(back.error(), "invalid_record");
    }
  }
}

} // namespace
} // namespace quill::recording
