// normalize_car_category against ICU's full upper-case mapping, over every code point in each
// place of a three-character category.
#include "core/strip_text.hpp"
#include "progression/categories.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <string>

using namespace quill;

namespace {

// Appends one code point as UTF-8: the lead byte takes the top bits and each following byte six
// more. U+00E9 becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9. Surrogates must be kept out by the
// caller.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The category the rule gives, computed with ICU: strip, full upper case (root locale), then
// exactly three bytes "GR" plus an ASCII digit or letter; empty for none.
std::string oracle(const std::string& text) {
  std::string_view stripped = core::strip_text(text);
  UErrorCode err = U_ZERO_ERROR;
  UChar utf16[32], upper[64];
  int32_t n16 = 0;
  u_strFromUTF8(utf16, 32, &n16, stripped.data(), static_cast<int32_t>(stripped.size()), &err);
  // "?" is no category, so an ICU failure shows up as a mismatch instead of passing for "none".
  if (U_FAILURE(err)) return "?";
  const int32_t nu = u_strToUpper(upper, 64, utf16, n16, "", &err);
  if (U_FAILURE(err)) return "?";
  char utf8[256];
  int32_t n8 = 0;
  u_strToUTF8(utf8, sizeof utf8, &n8, upper, nu, &err);
  if (U_FAILURE(err)) return "?";
  std::string result(utf8, static_cast<std::size_t>(n8));
  // The size is in bytes, so a sharp s, which grows to "GRSS", and a non-ASCII last letter both
  // drop out here.
  if (result.size() != 3 || !result.starts_with("GR")) return "";
  const char last = result[2];
  if (!((last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z'))) return "";
  return result;
}

} // namespace

TEST(NormalizeCarCategory, AgreesWithIcuFullUpperCaseEverywhere) {
  const std::string base = "gr3";
  int mismatches = 0;
  for (std::size_t place = 0; place < base.size(); ++place) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      // Surrogates are not characters and have no valid UTF-8 form.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::string text = base.substr(0, place);
      append_utf8(text, cp);
      text += base.substr(place + 1);
      const std::string expected = oracle(text);
      const json::value got = progression::normalize_car_category(json::string(text));
      // A null answer becomes the empty string, the oracle's sign for no category.
      const std::string actual = got.is_string() ? std::string(got.get_string()) : "";
      // The counter rises on each mismatch, but only the first ten are printed, so a broad failure
      // stays readable.
      if (actual != expected && ++mismatches <= 10)
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " in place " << place
                      << ": ICU " << expected << ", ours " << actual;
    }
  }
  EXPECT_EQ(mismatches, 0);
}
