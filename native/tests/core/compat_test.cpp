/*
 * Pins the exact text produced by the core's compatibility helpers: canonical JSON, plain value
 * text, case folding, rounding to three decimals and alphanumeric filtering. One table pairs a
 * callable with its expected string, and a single loop runs them. A second test reads the embedded
 * folding table directly, checks its shape and counts, then sends its keys back through
 * casefold_text. Bytes outside ASCII are spelled as hex escapes, so the expectations do not depend
 * on the encoding of the source.
 */
#include "core/compat.hpp"
#include "core/embedded.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace quill;

namespace {

// Dereferences the result unchecked, so it is meant for well-formed literals; a case about refused
// text has to call json::parse itself.
json::value parse(const char* text) { return *json::parse(text); }

// Compares the rounded double as text because a numeric comparison would take -0.0 for 0.0, and
// the -0.0004 case depends on that sign.
std::string round3_text(double d) {
  return json::format_double(core::round3_via_text(d), json::DoubleStyle::Plain);
}

} // namespace

TEST(CompatTextForms, EdgeCases) {
  // The call is stored rather than its result, so each helper runs inside the loop, and the label
  // names the failing row.
  struct Case {
    const char* what;
    std::function<std::string()> actual;
    std::string expected;
  };
  using core::canonical_json_text;
  // The flag given to canonical_json_text decides whether keys are sorted, at every depth.
  // Canonical text puts a space after commas and colons and escapes what lies outside ASCII.
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give d83d
  // and lower ten bits 0x200 give de00. Plain text cannot be read back without doubt, as null and
  // the string "None" both come out as None.
  const Case cases[] = {
      // canonical_json_text: numbers
      {"canonical 1e-05", [] { return canonical_json_text(json::value(0.00001), false); }, "1e-05"},
      {"canonical 1e+16", [] { return canonical_json_text(json::value(1e16), false); }, "1e+16"},
      {"canonical -0.0", [] { return canonical_json_text(json::value(-0.0), false); }, "-0.0"},
      {"canonical 0.0001", [] { return canonical_json_text(json::value(0.0001), false); },
       "0.0001"},
      {"canonical int 10", [] { return canonical_json_text(json::value(10), false); }, "10"},
      {"canonical double 10", [] { return canonical_json_text(json::value(10.0), false); }, "10.0"},
      {"canonical -7", [] { return canonical_json_text(json::value(-7), false); }, "-7"},
      // canonical_json_text: strings
      {"canonical U+00E9", [] { return canonical_json_text(parse(R"("\u00e9")"), false); },
       R"("\u00e9")"},
      {"canonical U+1F600",
       [] { return canonical_json_text(json::value("\xF0\x9F\x98\x80"), false); },
       R"("\ud83d\ude00")"},
      {"canonical U+007F, tab, U+0001",
       [] { return canonical_json_text(json::value(json::string("\x7f\t\x01")), false); },
       R"("\u007f\t\u0001")"},
      {"canonical quote, backslash, slash",
       [] { return canonical_json_text(json::value("a\"b\\c/d\n\r\b\f"), false); },
       R"("a\"b\\c/d\n\r\b\f")"},
      {"canonical stray byte", [] { return canonical_json_text(json::value("x\xFFy"), false); },
       R"("x\ufffdy")"},
      // canonical_json_text: containers and key order
      {"canonical order kept", [] { return canonical_json_text(parse(R"({"b":1,"a":2})"), false); },
       R"({"b": 1, "a": 2})"},
      {"canonical keys sorted", [] { return canonical_json_text(parse(R"({"b":1,"a":2})"), true); },
       R"({"a": 2, "b": 1})"},
      {"canonical sorted at depth",
       [] { return canonical_json_text(parse(R"([{"b":[{"z":1,"y":2}],"a":{}},[]])"), true); },
       R"([{"a": {}, "b": [{"y": 2, "z": 1}]}, []])"},
      {"canonical non-ASCII key sorted last",
       [] { return canonical_json_text(parse(R"({"\u00e9":1,"z":true,"A":null})"), true); },
       R"({"A": null, "z": true, "\u00e9": 1})"},
      // plain_value_text
      {"plain null", [] { return core::plain_value_text(json::value(nullptr)); }, "None"},
      {"plain text None", [] { return core::plain_value_text(json::value("None")); }, "None"},
      {"plain booleans",
       [] { return core::plain_value_text(true) + core::plain_value_text(false); }, "TrueFalse"},
      {"plain text raw", [] { return core::plain_value_text(json::value("a\"\xC3\xA9")); },
       "a\"\xC3\xA9"},
      {"plain array", [] { return core::plain_value_text(parse("[1,2]")); }, "[1,2]"},
      {"plain nested", [] { return core::plain_value_text(parse(R"({"k":["\u00e9",1.0]})")); },
       "{\"k\":[\"\xC3\xA9\",1.0]}"},
      {"plain 0.00001", [] { return core::plain_value_text(json::value(0.00001)); }, "0.00001"},
      {"plain 1e-6", [] { return core::plain_value_text(json::value(1e-6)); }, "1e-6"},
      {"plain 1e+16", [] { return core::plain_value_text(json::value(1e16)); }, "1e+16"},
      {"plain 0.0", [] { return core::plain_value_text(json::value(0.0)); }, "0.0"},
      // casefold_text
      {"casefold U+00DF", [] { return core::casefold_text("\xC3\x9F"); }, "ss"},
      {"casefold U+0130", [] { return core::casefold_text("\xC4\xB0"); }, "i\xCC\x87"},
      {"casefold U+03C2", [] { return core::casefold_text("\xCF\x82"); }, "\xCF\x83"},
      {"casefold U+00B5", [] { return core::casefold_text("\xC2\xB5"); }, "\xCE\xBC"},
      {"casefold U+1C89 unchanged", [] { return core::casefold_text("\xE1\xB2\x89"); },
       "\xE1\xB2\x89"},
      {"casefold U+10400", [] { return core::casefold_text("\xF0\x90\x90\x80"); },
       "\xF0\x90\x90\xA8"},
      {"casefold mixed, untrimmed",
       [] {
         // The literal is split because a hex escape takes as many hex digits as follow it:
         // without the break, the E would be read as part of \x9F.
         return core::casefold_text(" Stra\xC3\x9F"
                                    "E \xFF");
       },
       " strasse \xFF"},
      // round3_via_text
      {"round3 0.0625 tie to even", [] { return round3_text(0.0625); }, "0.062"},
      // The double nearest 2.0005 is 2.000500000000000167, above the tie; 1.0005's lies below.
      {"round3 2.0005 above tie", [] { return round3_text(2.0005); }, "2.001"},
      {"round3 1.0005 below tie", [] { return round3_text(1.0005); }, "1.0"},
      {"round3 1.23456", [] { return round3_text(1.23456); }, "1.235"},
      {"round3 -0.0004", [] { return round3_text(-0.0004); }, "-0.0"},
      {"round3 1e300", [] { return round3_text(1e300); }, "1e+300"},
      // keep_alphanumeric
      {"alnum U+00AA U+00B2, not U+00B7",
       [] { return core::keep_alphanumeric("\xC2\xAA\xC2\xB7\xC2\xB2"); }, "\xC2\xAA\xC2\xB2"},
      {"alnum drops blanks, hyphens, apostrophes",
       [] { return core::keep_alphanumeric("Tsukuba Circuit - Driver's 2"); },
       "TsukubaCircuitDrivers2"},
      {"alnum CJK and diacritics",
       [] { return core::keep_alphanumeric("\xE9\x88\xB4\xE9\xB9\xBF Caf\xC3\xA9!\xE2\x85\xA2"); },
       "\xE9\x88\xB4\xE9\xB9\xBF"
       "Caf\xC3\xA9\xE2\x85\xA2"},
      {"alnum stray bytes dropped", [] { return core::keep_alphanumeric("a\xFF\xC3"); }, "a"},
  };
  // A mismatch does not stop the loop, so one run reports each failing row.
  for (const auto& c : cases)
    EXPECT_EQ(c.actual(), c.expected) << c.what;

  // NaN never equals itself, so it needs isnan, while the infinities can be compared directly. All
  // three must pass through the rounding unchanged.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(core::round3_via_text(nan)));
  EXPECT_EQ(core::round3_via_text(inf), inf);
  EXPECT_EQ(core::round3_via_text(-inf), -inf);
}

// The built-in folding is Unicode's full folding (status C and F): 1,530 entries, 88 of them to
// two characters and 16 to three, stored as ASCII with keys in code point order.
TEST(CompatTextForms, CasefoldTableCounts) {
  auto file = core::embedded_file("casefold.json");
  ASSERT_TRUE(file);
  for (unsigned char c : *file)
    ASSERT_LT(c, 0x80);
  auto table = json::parse(*file);
  ASSERT_TRUE(table && table->is_object());
  // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. For C3
  // 9F, the first byte counts and 9F does not, giving 1.
  auto code_points = [](std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
      n += (c & 0xC0) != 0x80;
    return n;
  };
  std::size_t two = 0, three = 0;
  std::string previous;
  for (const auto& m : table->get_object()) {
    ASSERT_EQ(code_points(m.key()), 1u) << m.key();
    // An empty string marks the first round, which works because a key has just been shown to hold
    // one character. Comparing bytes is enough here, since UTF-8 sorts bytewise in code point
    // order and std::string compares its characters as unsigned bytes.
    if (!previous.empty()) {
      EXPECT_LT(previous, std::string(m.key()));
    }
    previous = m.key();
    auto n = code_points(m.value().as_string());
    // The comparison adds 0 or 1, so the counters tally the foldings that grow to two or three
    // characters.
    two += n == 2;
    three += n == 3;
  }
  EXPECT_EQ(table->get_object().size(), 1530u);
  EXPECT_EQ(two, 88u);
  EXPECT_EQ(three, 16u);
  // Every entry is reachable through casefold_text.
  for (const auto& m : table->get_object())
    ASSERT_EQ(core::casefold_text(m.key()), std::string(m.value().as_string())) << m.key();
}
