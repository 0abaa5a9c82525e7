/*
 * Pins the byte form of a single recorded JSON value: what the encoder writes, what the decoder
 * takes back and where each refuses. Several tests encode a value, look at its bytes, then decode
 * it through a helper that also demands that nothing is left over. Forms such as descending keys
 * or infinity are spelled out in hex and given to the decoder directly. The last tests cover
 * cells, the block size limit and small shared JSON helpers.
 */
#include "record_test_util.hpp"

#include "recording/record_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quill::recording {
namespace {

using test::bytes_of;
using test::hex_bytes;

json::value parse(std::string_view text) { return *json::parse(text); }

// The decoder stops after one value and leaves what follows to its caller, so leftover bytes
// become the error "trailing" here; a decoding error passes through unchanged.
std::expected<json::value, std::string> decode_all(const Bytes& bytes) {
  RecordReader reader{bytes};
  auto v = record_decode_value(reader, 0);
  if (v && reader.remaining() != 0) return std::unexpected(std::string("trailing"));
  return v;
}

TEST(RecordValue, GoldenVectors) {
  // Each value opens with a tag byte; counts, lengths and numbers follow little-endian. Here 08 is
  // an object of two members, 06 a text, which keys are too, 07 an array holding true (02) and
  // null (00), and 03 an unsigned 64-bit integer. Key "a" is written first although the source
  // names "b" first.
  EXPECT_EQ(*record_encode_value_bytes(parse(R"({"b":1,"a":[true,null]})")),
            hex_bytes("08 02000000 06 01000000 61 07 02000000 02 00 06 01000000 62 "
                      "03 0100000000000000"));
  EXPECT_EQ(record_encode_value_bytes(parse(R"({"b":1,"a":[true,null]})"))->size(), 33u);
  EXPECT_EQ(*record_encode_value_bytes(json::value(-2)), hex_bytes("04 feffffffffffffff"));
  EXPECT_EQ(*record_encode_value_bytes(json::value(1.5)), hex_bytes("05 000000000000f83f"));
}

// The tag follows the kind and sign of the number, not its C++ type alone: a double keeps tag 5
// even when it is whole, an integer of zero or more takes 3 whether it was held signed or
// unsigned, and a negative integer takes 4.
TEST(RecordValue, NumberFormsChooseTheirTags) {
  struct Case {
    json::value v;
    std::uint8_t tag;
  } cases[] = {
      {json::value(1.0), 5},
      {json::value(-0.0), 5},
      {json::value(0), 3},
      {json::value(std::numeric_limits<std::uint64_t>::max()), 3},
      {json::value(std::int64_t{5}), 3},
      {json::value(std::uint64_t{5}), 3},
      {json::value(-1), 4},
  };
  for (const Case& c : cases) {
    const Bytes b = *record_encode_value_bytes(c.v);
    EXPECT_EQ(b[0], c.tag) << json::write_compact(c.v);
    auto back = decode_all(b);
    ASSERT_TRUE(back);
    EXPECT_TRUE(test::same_value(*back, c.v)) << json::write_compact(c.v);
  }
  // -0.0 keeps its sign bit through the round trip.
  EXPECT_TRUE(
      std::signbit(decode_all(*record_encode_value_bytes(json::value(-0.0)))->get_double()));
}

// Tag 4 with a payload of zero or more is accepted on input, so decoding and encoding again need
// not give the same bytes.
TEST(RecordValue, NonNegativeSignedPayloadReencodesAsUnsigned) {
  auto five = decode_all(hex_bytes("04 0500000000000000"));
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, json::value(5));
  EXPECT_EQ(*record_encode_value_bytes(*five), hex_bytes("03 0500000000000000"));
}

TEST(RecordValue, LimitsOnBothSides) {
  const std::string max_text(16384, 'x');
  std::string wide;
  for (int i = 0; i < 8192; ++i)
    wide += "\xC3\xA9";
  json::array max_array(216000, json::value(nullptr));
  json::array over_array(216001, json::value(nullptr));
  json::object members, over_members;
  for (int i = 0; i < 257; ++i) {
    if (i < 256) members[std::to_string(1000 + i)] = i;
    over_members[std::to_string(1000 + i)] = i;
  }
  struct Case {
    const char* what;
    json::value v;
    bool ok;
  } cases[] = {
      {"16384 bytes", json::value(max_text), true},
      {"16385 bytes", json::value(max_text + "x"), false},
      {"8192 two-byte characters", json::value(wide), true},
      {"216000 elements", json::value(max_array), true},
      {"216001 elements", json::value(over_array), false},
      {"256 members", json::value(members), true},
      {"257 members", json::value(over_members), false},
      {"infinity", json::value(std::numeric_limits<double>::infinity()), false},
      {"not UTF-8", json::value("\xC3"), false},
  };
  for (const Case& c : cases) {
    auto b = record_encode_value_bytes(c.v);
    EXPECT_EQ(b.has_value(), c.ok) << c.what;
    if (!b) {
      EXPECT_EQ(b.error(), "invalid_record") << c.what;
      continue;
    }
    auto back = decode_all(*b);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.v) << c.what;
  }
  // The decoder refuses the over-long forms written by hand, before taking their bytes.
  Bytes long_text = hex_bytes("06 01400000");
  // The declared length is 0x4001, or 16385, and all those bytes are present, so the refusal comes
  // from the limit and not from a truncated input.
  long_text.resize(long_text.size() + 16385, 'x');
  EXPECT_FALSE(decode_all(long_text));
  EXPECT_FALSE(decode_all(hex_bytes("07 c1540300")));       // 216,001 elements declared
  EXPECT_FALSE(decode_all(hex_bytes("08 01010000")));       // 257 members declared
  EXPECT_FALSE(decode_all(hex_bytes("07 00286bee 00 00"))); // 4,000,000,000 in ten bytes
}

TEST(RecordValue, DepthTwelveHoldsScalarsAndEmptyContainers) {
  auto nested = [](int levels, const char* inner) {
    return parse(std::string(levels, '[') + inner + std::string(levels, ']'));
  };
  // Depth counts from 0 at the outermost value. Twelve arrays around 1 put the scalar at depth 12,
  // and thirteen empty ones put the innermost array there too, so both pass; one more level of
  // either fails.
  struct Case {
    int levels;
    const char* inner;
    bool ok;
  } cases[] = {{12, "1", true}, {13, "1", false}, {13, "", true}, {14, "", false}};
  for (const Case& c : cases) {
    auto b = record_encode_value_bytes(nested(c.levels, c.inner));
    EXPECT_EQ(b.has_value(), c.ok) << c.levels << c.inner;
  }
  // An object's keys stand one level deeper: {} at depth 12 passes, {"a":1} does not.
  EXPECT_TRUE(record_encode_value_bytes(nested(12, "{}")));
  EXPECT_FALSE(record_encode_value_bytes(nested(12, R"({"a":1})")));
  // The decoder refuses 13 arrays around a scalar, written by hand.
  Bytes deep;
  // Each array head is five bytes: tag 7 and the count 1. The null pushed after thirteen of them
  // stands at depth 13.
  for (int i = 0; i < 13; ++i) {
    deep.push_back(7);
    record_append_u32(deep, 1);
  }
  deep.push_back(0);
  EXPECT_FALSE(decode_all(deep));
  // Cutting the first five bytes removes the outermost array, which lifts the null to depth 12.
  deep.erase(deep.begin(), deep.begin() + 5);
  EXPECT_TRUE(decode_all(deep));
}

TEST(RecordValue, ObjectsAreSortedAndDecodedKeysMustAscend) {
  const Bytes sorted = *record_encode_value_bytes(parse(R"({"b":1,"ab":2,"a":3})"));
  auto back = decode_all(sorted);
  ASSERT_TRUE(back);
  std::string order;
  for (const auto& m : back->get_object())
    order += std::string(m.key()) + ",";
  EXPECT_EQ(order, "a,ab,b,");
  // Keys "b" then "a", and "a" twice.
  EXPECT_FALSE(decode_all(hex_bytes("08 02000000 06 01000000 62 00 06 01000000 61 00")));
  EXPECT_FALSE(decode_all(hex_bytes("08 02000000 06 01000000 61 00 06 01000000 61 00")));
  // A key that is not a text.
  EXPECT_FALSE(decode_all(hex_bytes("08 01000000 00 00")));
}

TEST(RecordValue, DecoderRefusals) {
  const char* cases[] = {
      "",                    // nothing
      "09",                  // unlisted tag
      "03 01020304",         // short payload
      "05 000000000000f07f", // +infinity
      "05 010000000000f87f", // NaN
      "06 02000000 c3",      // truncated text
      "06 01000000 ff",      // not UTF-8
      "07 02000000 00",      // one element short
  };
  for (const char* hex : cases) {
    auto v = decode_all(hex_bytes(hex));
    ASSERT_FALSE(v) << hex;
    if (v.error() != "trailing") {
      EXPECT_EQ(v.error(), "invalid_record") << hex;
    }
  }
}

TEST(RecordValue, ReaderBudgetCountsEveryValue) {
  RecordReader reader{};
  Bytes nulls(10, 0);
  reader.bytes = nulls;
  // One short of the limit: the first null brings the count to 8,000,000 and the second is
  // refused, although nine of the ten bytes are still unread.
  reader.values = 8000000 - 1;
  EXPECT_TRUE(record_decode_value(reader, 0));
  EXPECT_FALSE(record_decode_value(reader, 0));
}

// A cell takes a scalar or a text of at most 32 characters, counted as UTF-8 characters and not as
// bytes: 96 bytes of three-byte characters pass while 33 ASCII bytes fail. Arrays and objects are
// refused, even an empty object.
TEST(RecordValue, CellsHoldShortTextsAndScalars) {
  std::string thirty_two;
  for (int i = 0; i < 32; ++i)
    thirty_two += "\xE2\x82\xAC"; // 96 bytes, 32 characters
  struct Case {
    json::value v;
    bool ok;
  } cases[] = {
      {json::value(thirty_two), true},
      {json::value(thirty_two + "x"), false},
      {json::value(std::string(32, 'a')), true},
      {json::value(std::string(33, 'a')), false},
      {parse("[1]"), false},
      {parse("{}"), false},
      {json::value(nullptr), true},
      {json::value(-3), true},
  };
  for (const Case& c : cases) {
    const Bytes b = *record_encode_value_bytes(c.v);
    RecordReader reader{b};
    EXPECT_EQ(record_decode_cell(reader).has_value(), c.ok) << json::write_compact(c.v);
  }
}

TEST(RecordValue, EncodedSizeLimitCountsWhatWasThereBefore) {
  // Starts four bytes below 16 MiB (16,777,216). The null takes one, giving 16,777,213; the
  // integer needs nine more, and the error names that would-be size, 16,777,222, before the limit.
  Bytes out(16777216 - 4, 0);
  EXPECT_TRUE(record_encode_value(out, json::value(nullptr), 0));
  auto over = record_encode_value(out, json::value(1), 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "record_limit_block:16777222:16777216");
}

TEST(RecordValue, SharedHelpers) {
  EXPECT_EQ(record_limit_error("blocks", 4097, 4096), "record_limit_blocks:4097:4096");
  EXPECT_EQ(invalid_record_error(), "invalid_record");
  EXPECT_TRUE(json_has_exact_keys(parse(R"({"a":1,"b":2})"), {"b", "a"}));
  EXPECT_FALSE(json_has_exact_keys(parse(R"({"a":1,"b":2})"), {"a"}));
  EXPECT_FALSE(json_has_exact_keys(parse("[]"), {}));
  // The accepted range runs from 1 to the given maximum, and 3.0 is refused because it is a
  // double, though whole.
  EXPECT_EQ(*json_int_in_range(parse("3"), 3), 3u);
  EXPECT_FALSE(json_int_in_range(parse("3.0"), 3));
  EXPECT_FALSE(json_int_in_range(parse("0"), 3));
  EXPECT_FALSE(json_int_in_range(parse("4"), 3));
  EXPECT_FALSE(json_int_in_range(parse("-1"), 3));
  // Removing the first of three members shows that the others keep their order; moving the last
  // into the gap would put b before a.
  EXPECT_EQ(
      json::write_compact(json::value(*json_object_without(parse(R"({"c":1,"a":2,"b":3})"), "c"))),
      R"({"a":2,"b":3})");
  EXPECT_EQ(json_object_without(parse("[]"), "a").error(), "invalid_record");

  auto manifest = record_parse_manifest(bytes_of(R"({"version":3})"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(record_parse_manifest(bytes_of(R"({"a":1,"a":1})")).error(), "invalid_record");
  // 1e400 is beyond the largest double, about 1.8e308, and is refused rather than read as
  // infinity.
  EXPECT_EQ(record_parse_manifest(bytes_of("1e400")).error(), "invalid_record");
}

} // namespace
} // namespace quill::recording
