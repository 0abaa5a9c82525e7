/*
 * Runs one table of byte strings through strip_text and trim_unicode_white_space, which agree in
 * every row but the one with 0x1c and 0x1f: strip_text removes those two, trim_unicode_white_space
 * keeps them.
 */
#include "core/strip_text.hpp"

#include <gtest/gtest.h>

using namespace quill;

TEST(StripText, BothWhiteSpaceSets) {
  struct Case {
    std::string_view in, strip, unicode;
  };
  // Some literals are split after an escape because a hex escape takes in every hex digit that
  // follows: "\x1ca" would be one escape.
  const Case cases[] = {
      {"  a b  ", "a b", "a b"},
      {"\t\n\v\f\r x \r\n", "x", "x"},
      {"\x1c"
       "a"
       "\x1f",
       "a",
       "\x1c"
       "a"
       "\x1f"},
      {"\xc2\xa0"
       "a"
       "\xc2\x85",
       "a", "a"}, // U+00A0, U+0085
      {"\xe3\x80\x80"
       "a"
       "\xe2\x80\xaf",
       "a", "a"}, // U+3000, U+202F
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"}, // U+200B is no white space
      {"a\xc3\xa9", "a\xc3\xa9", "a\xc3\xa9"},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {" \xa0", "\xa0", "\xa0"}, // a stray continuation byte is kept
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::strip_text(c.in), c.strip) << c.in;
    EXPECT_EQ(core::trim_unicode_white_space(c.in), c.unicode) << c.in;
  }
}
