/*
 * Checks Base64 encoding and decoding in the standard and the URL-safe unpadded kind. Known texts
 * run in both directions, malformed texts must fail with an exact message, and generated bytes
 * must survive a round trip. The error strings are part of what is tested, so rewording one in the
 * decoder breaks these tests.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using quill::core::base64_decode;
using quill::core::base64_encode;
using quill::core::Base64Kind;

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // A case without padding makes find return npos, and substr then keeps the whole text, so "Zm9v"
  // is its own unpadded form while "Zg==" becomes "Zg".
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(as_text(*back), plain);
    // The URL-safe kind drops the padding.
    std::string nopad = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(base64_encode(plain, Base64Kind::UrlSafeNoPad), nopad);
    auto back2 = base64_decode(nopad, Base64Kind::UrlSafeNoPad);
    ASSERT_TRUE(back2) << nopad;
    EXPECT_EQ(as_text(*back2), plain);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // The 24 bits split into the six-bit groups 62, 63, 62, 63, so the text holds nothing but the
  // two symbols on which the alphabets disagree.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Kind::UrlSafeNoPad), "-_-_");
  EXPECT_EQ(base64_decode("-_-_").error(), "Invalid symbol 45, offset 0.");
  EXPECT_EQ(base64_decode("+/+/", Base64Kind::UrlSafeNoPad).error(),
            "Invalid symbol 43, offset 0.");
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
  // One byte fills two symbols and leaves four spare bits, which must be zero: 'g' is 32 (100000)
  // and passes, 'h' is 33 (100001) and is refused. In "Zm9=" two bits are spare, and '9' is 61
  // (111101).
  const std::pair<std::string, std::string> standard[] = {
      {"A", "Invalid input length: 1"},
      {"AAAAA===", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm.v", "Invalid symbol 46, offset 2."},
      {std::string("Zm\x80v", 4), "Invalid symbol 128, offset 2."},
  };
  for (const auto& [text, error] : standard) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  EXPECT_EQ(base64_decode("Zg==", Base64Kind::UrlSafeNoPad).error(), "Invalid padding");
  EXPECT_EQ(base64_decode("Zh", Base64Kind::UrlSafeNoPad).error(),
            "Invalid last symbol 104, offset 1.");
}

TEST(Base64, RandomBytesRoundTripInBothKinds) {
  std::mt19937 rng(7);
  // Lengths 0 to 199 cover the empty input and each remainder modulo 3, hence each amount of
  // padding.
  for (int n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(rng());
    for (auto kind : {Base64Kind::Standard, Base64Kind::UrlSafeNoPad}) {
      auto back = base64_decode(base64_encode(bytes, kind), kind);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, bytes);
    }
  }
}

} // namespace
