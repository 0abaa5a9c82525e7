/*
 * Exercises the payload encodings on byte buffers, with no database involved. Compressed JSON is
 * fed with zlib streams built here, both sound and damaged, and telemetry blocks with the
 * archive's own encoder. archive_decode_lap_payload ties the two together by choosing a decoder
 * from the first bytes. Structural equality, which the round trips rely on, has its own table of
 * cases at the end.
 */
#include "archive/archive.hpp"
#include "archive/archive_texts.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace quill;
using namespace quill::archive;

namespace {

// Reserves zlib's worst-case size, then cuts the buffer to the length compress2 reports back
// through `size`. Level 9 gives a header of 78 DA instead of the encoder's 78 9C, so the decoder
// cannot depend on its own encoder's header.
Bytes zlib_of(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  out.resize(size);
  return out;
}

} // namespace

TEST(CompressedJson, RoundTripKeepsMemberOrderAndStartsWithLevelSixHeader) {
  const json::value v = *json::parse(R"({"b":[true,null],"a":1,"c":-0.0})");
  auto bytes = compressed_json_encode(v);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 2u);
  EXPECT_EQ((*bytes)[0], 0x78);
  EXPECT_EQ((*bytes)[1], 0x9C);
  auto back = compressed_json_decode(*bytes);
  ASSERT_TRUE(back);
  // The text comparison pins the member order and the sign of -0.0; archive_json_equal below
  // ignores member order and could not show a reordering.
  EXPECT_EQ(json::write_compact(*back), R"({"b":[true,null],"a":1,"c":-0.0})");
  EXPECT_TRUE(archive_json_equal(*back, v));
}

TEST(CompressedJson, DecodesAnyZlibStreamAndIgnoresBytesAfterIt) {
  Bytes one = zlib_of(" 1 ");
  auto v = archive_decode_lap_payload(one);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::value(1));
  // Bytes behind the end of the zlib stream are ignored, while extra text inside the stream is an
  // error (see DamagedStreamsAndTrailingTextFail).
  one.push_back('x');
  one.push_back(0);
  EXPECT_EQ(*compressed_json_decode(one), json::value(1));
  // A large text grows the output buffer several times.
  std::string big = "[";
  // Gives 400001 characters that compress to very little, so the output size cannot be judged from
  // the input size.
  for (int i = 0; i < 200000; ++i)
    big += (i ? ",0" : "0");
  big += "]";
  auto large = compressed_json_decode(zlib_of(big));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->as_array().size(), 200000u);
}

// One scratch buffer for a session's rows in turn: each row reads as it does alone, whatever
// the streams before it left in the buffer (a long text, then a short one, a damaged one, and a
// text longer than any before).
TEST(CompressedJson, OneScratchServesStreamsOfEverySize) {
  const auto list_of = [](int n, std::string_view element) {
    std::string text = "[";
    for (int i = 0; i < n; ++i)
      text.append(i ? "," : "").append(element);
    return text + "]";
  };
  Bytes damaged = zlib_of(R"({"a":1})");
  // The last byte belongs to the Adler-32 checksum: the data still inflates in full, and only the
  // final check fails.
  damaged.back() ^= 0x01;
  const Bytes streams[] = {zlib_of(list_of(50000, "1.5")),     zlib_of(" 1 "),
                           zlib_of(R"({"b":[true,null]})"),   damaged,
                           zlib_of(list_of(20, "\"x\"")),     zlib_of(list_of(400000, "-7")),
                           zlib_of("2")};
  // Declared outside the loop on purpose: " 1 " is decoded over some 200000 characters left from
  // the first list, and the stream after the damaged one must still succeed.
  std::string scratch;
  for (const Bytes& b : streams) {
    const auto alone = compressed_json_decode(b);
    const auto shared = compressed_json_decode(b, scratch);
    ASSERT_EQ(alone.has_value(), shared.has_value());
    if (alone) {
      EXPECT_EQ(*shared, *alone);
    } else {
      EXPECT_EQ(shared.error(), alone.error());
    }
  }
}

TEST(CompressedJson, DamagedStreamsAndTrailingTextFail) {
  Bytes good = zlib_of(R"({"a":1})");
  Bytes bad_check = good;
  bad_check.back() ^= 0x01;
  // Drops three of the four checksum bytes. The text is complete by then, but the stream never
  // reaches its end and must not be accepted.
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes bad_header = good;
  bad_header[0] = 0x00;
  for (const Bytes& b : {Bytes{}, bad_check, truncated, bad_header, Bytes{'Q', 'S', 'L'}}) {
    auto v = compressed_json_decode(b);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), texts::kCorruptDeflate);
  }
  // The stream itself is intact and the JSON parser refuses the text. Only the difference from the
  // corruption error is fixed here, not the wording.
  auto trailing = compressed_json_decode(zlib_of(R"({"a":1} x)"));
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error(), texts::kCorruptDeflate);
}

TEST(LapPayload, PrefixDecidesTheDecoder) {
  // Exactly "QSLS" + version 1 goes to the block decoder; anything else is CompressedJson.
  Bytes block(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end());
  auto as_block = archive_decode_lap_payload(block);
  ASSERT_FALSE(as_block);
  EXPECT_EQ(as_block.error(), "Invalid local telemetry block; archive was not replaced");
  // Byte 4 holds the version. With 2 there, or with only seven of the eight prefix bytes, the
  // payload goes to the zlib path and fails as a corrupt stream.
  Bytes version2 = block;
  version2[4] = 2;
  version2.push_back(0);
  Bytes seven(block.begin(), block.begin() + 7);
  for (const Bytes& b : {version2, seven}) {
    auto v = archive_decode_lap_payload(b);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), texts::kCorruptDeflate);
  }
}

TEST(LapPayload, TelemetryBlocksRoundTrip) {
  // Mixes whole numbers, fractions, a negative zero, a null cell and an extra member, each of
  // which the block format must bring back exactly.
  const json::value full = *json::parse(
      R"({"version":1,"columns":["t","v"],"rows":[[0,0.5],[1,-0.0],[2,null]],"extra":"x"})");
  auto block = archive_telemetry_block_encode(full);
  ASSERT_TRUE(block) << block.error();
  ASSERT_TRUE(
      std::equal(kTelemetryBlockPrefix.begin(), kTelemetryBlockPrefix.end(), block->begin()));
  auto back = archive_decode_lap_payload(*block);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(archive_json_equal(*back, full));
}

TEST(ArchiveJsonEqual, StructuralWithExactNumbers) {
  // Numbers match only in the same kind and sign, so 1 differs from 1.0 and 0.0 from -0.0. Object
  // members may come in any order, array elements may not. {"a":null} against {"b":null} has equal
  // sizes, so a missing member must not pass for a null one.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"0.0", "-0.0", false},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":null})", R"({"b":null})", false},
      {"\"x\"", "\"x\"", true},
      {"true", "1", false},
      {"null", "null", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(archive_json_equal(*json::parse(c.a), *json::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
}
