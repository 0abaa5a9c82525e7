/*
 * Checks how preview points are rebuilt from a decoded block: each row becomes one object, holding
 * the keys whose bits are set in the row's mask column. The helpers build a header and rows, and
 * through_block encodes and decodes them, so the preview decoder sees content as the block codec
 * returns it. The cases cover the range and type of the mask, null members, the exact shape of the
 * header and the order of points across blocks. Refusals are expected from the preview step, after
 * the block itself has been accepted.
 */
#include "record_test_util.hpp"

#include "recording/record_v3.hpp"

#include <gtest/gtest.h>

namespace quill::recording {
namespace {

// Names the keys k0, k1 and so on, lists them in the same order as columns and puts the mask
// column last. Tests spoil one of these properties at a time.
json::object preview_header(std::size_t keys, std::string_view mask_name = kPreviewMaskColumn) {
  json::array names, columns;
  for (std::size_t i = 0; i < keys; ++i) {
    names.emplace_back("k" + std::to_string(i));
    columns.emplace_back("k" + std::to_string(i));
  }
  columns.emplace_back(mask_name);
  json::object h;
  h["preview_keys"] = std::move(names);
  h["columns"] = std::move(columns);
  return h;
}

// A preview block's content as the block codec gives it back.
std::expected<RecordBlockContent, std::string> through_block(const json::object& header,
                                                             const json::array& rows) {
  // The row count is passed apart from the rows and has to match them here.
  auto block = record_encode_block_v3(header, {rows.data(), rows.size()}, rows.size());
  if (!block) return std::unexpected(block.error());
  return record_decode_block_v3(*block);
}

// Every key cell is the integer 1, so only the mask can decide the outcome.
json::array row_with_mask(std::size_t keys, json::value mask) {
  json::array row(keys, json::value(1));
  row.push_back(std::move(mask));
  return row;
}

TEST(RecordPreview, MaskBitsBeyondTheKeysAreRefused) {
  // Bit i stands for key i, so with 63 keys bit 62 is the highest one allowed, while with 64 keys
  // the whole word is in range. The mask must also be a non-negative integer: 3.0 is refused
  // although its value would fit.
  struct Case {
    const char* what;
    std::size_t keys;
    json::value mask;
    bool ok;
  } cases[] = {
      {"64 keys, every bit", 64, json::value(~std::uint64_t{0}), true},
      {"64 keys, bit 63", 64, json::value(std::uint64_t{1} << 63), true},
      {"63 keys, bit 63", 63, json::value(std::uint64_t{1} << 63), false},
      {"63 keys, bit 62", 63, json::value(std::uint64_t{1} << 62), true},
      {"no keys, mask 0", 0, json::value(0), true},
      {"no keys, mask 1", 0, json::value(1), false},
      {"mask 3.0", 2, json::value(3.0), false},
      {"mask -1", 2, json::value(-1), false},
      {"mask text", 2, json::value("3"), false},
      {"mask null", 2, json::value(nullptr), false},
  };
  for (const Case& c : cases) {
    auto content =
        through_block(preview_header(c.keys), json::array{row_with_mask(c.keys, c.mask)});
    // The block codec takes even the bad masks, which shows that the refusal below comes from the
    // preview decoder.
    ASSERT_TRUE(content) << c.what;
    auto points = record_decode_preview(*content);
    EXPECT_EQ(points.has_value(), c.ok) << c.what;
    if (!points) {
      EXPECT_EQ(points.error(), "invalid_record") << c.what;
    }
  }
}

TEST(RecordPreview, PointsHoldExactlyTheirMaskedMembers) {
  // The lowest bit is the first key, so 0b101 picks k0 and k2. With 0b011 the null k1 is kept as a
  // member and "y" is dropped; with mask 0 even the 7 disappears.
  json::array rows{json::array{1.5, nullptr, "x", 0b101}, json::array{2.5, nullptr, "y", 0b011},
                   json::array{nullptr, 7, nullptr, 0}};
  auto content = through_block(preview_header(3), rows);
  ASSERT_TRUE(content);
  auto points = record_decode_preview(*content);
  ASSERT_TRUE(points);
  EXPECT_EQ(json::write_compact(json::value(*points)),
            R"([{"k0":1.5,"k2":"x"},{"k0":2.5,"k1":null},{}])");
}

TEST(RecordPreview, HeaderMustBeExactlyKeysAndMaskColumn) {
  // Four headers with one fault each: an additional member, a wrong mask column name, keys in
  // another order than the columns, and 65 keys, one more than a 64-bit mask can hold.
  json::object extra = preview_header(1);
  extra["version"] = 1;
  json::object singular = preview_header(1, "$key");
  json::object reordered = preview_header(2);
  reordered["preview_keys"] = json::array{"k1", "k0"};
  json::object too_many = preview_header(65);
  const json::object* cases[] = {&extra, &singular, &reordered, &too_many};
  for (const json::object* h : cases) {
    // One column is the mask, so the others give the row width. The mask is 0, which is valid for
    // any number of keys, so the header alone causes the refusal.
    const std::size_t keys = h->at("columns").as_array().size() - 1;
    auto content = through_block(*h, json::array{row_with_mask(keys, json::value(0))});
    ASSERT_TRUE(content) << json::write_compact(json::value(*h));
    EXPECT_EQ(record_decode_preview(*content).error(), "invalid_record")
        << json::write_compact(json::value(*h));
  }
}

TEST(RecordPreview, TwoBlocksGiveTheirPointsInBlockOrder) {
  json::array all;
  for (int r = 0; r < 4096 + 10; ++r)
    all.push_back(json::array{r, 1});
  json::array points;
  // 4106 rows make one block of 4096 and one of 10, each with its own header and decoded
  // separately.
  for (std::size_t start = 0; start < all.size(); start += 4096) {
    json::array part(
        all.begin() + static_cast<std::ptrdiff_t>(start),
        all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), start + 4096)));
    auto content = through_block(preview_header(1), part);
    ASSERT_TRUE(content);
    auto decoded = record_decode_preview(*content);
    ASSERT_TRUE(decoded);
    for (auto& p : *decoded)
      points.push_back(std::move(p));
  }
  ASSERT_EQ(points.size(), 4106u);
  // k0 was written as the row number, so a lost, repeated or swapped point shows up at its index.
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_EQ(points[i].at("k0"), json::value(static_cast<std::int64_t>(i)));
}

} // namespace
} // namespace quill::recording
