/*
 * Tests the JSON layer and, briefly, the operation dispatcher. The writer tests fix how doubles,
 * escapes and containers are spelled and how long output is cut into pieces. The parser tests set
 * the lenient reader beside the strict one and beside the reader that hands chosen members back as
 * text, mostly by writing results with write_compact and comparing strings. Others check that
 * lookups point into the document instead of a copy, and that fingerprints follow the written
 * text. Because so many checks go through write_compact, a change in its spelling shows up across
 * the tests.
 */
#include "core/dispatch.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace quill;

TEST(JsonWriter, DoubleForms) {
  struct Case {
    double d;
    const char* plain;
    const char* canonical;
  };
  // The two styles part in two places. 0.00001 stays in fixed form in the plain style but is
  // already 1e-05 in canonical text, and a one-digit exponent is padded in canonical text alone,
  // as in 1e-6 against 1e-06. At the upper end both switch at 1e16.
  const Case cases[] = {
      {1.0, "1.0", "1.0"},           {100.0, "100.0", "100.0"},
      {0.5, "0.5", "0.5"},           {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"}, {1e-6, "1e-6", "1e-06"},
      {1.5e-7, "1.5e-7", "1.5e-07"}, {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "1e+16"},      {1.5e16, "1.5e+16", "1.5e+16"},
      {1e100, "1e+100", "1e+100"},   {5e-324, "5e-324", "5e-324"},
      {-0.0, "-0.0", "-0.0"},        {0.0, "0.0", "0.0"},
      {123.456, "123.456", "123.456"}, {7000.0, "7000.0", "7000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_double(c.d, json::DoubleStyle::Plain), c.plain) << c.d;
    EXPECT_EQ(json::format_double(c.d, json::DoubleStyle::Canonical), c.canonical) << c.d;
  }
}

// The writer's doubles against a spelling made another way: to_chars' fixed form in the plain
// range (".0" added to a whole value) and its scientific form outside it (exponent digits
// trimmed, or padded to two for canonical text). Random bit patterns, lap-like decimals, whole
// values and the values around both thresholds.
TEST(JsonWriter, DoublesReadAsToCharsSpellsThem) {
  // An independent model of the writer: it lets to_chars find the shortest digits and decides for
  // itself between fixed and scientific form. If a threshold in the writer changes on purpose, it
  // has to change here too.
  const auto expected = [](double d, json::DoubleStyle style) -> std::string {
    if (!std::isfinite(d)) return "null";
    // The shortest scientific form of a double takes at most 24 characters, and the fixed form is
    // reached only for exponents from -5 to 15, so the buffer cannot run out.
    char buf[400];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
    const auto e = s.find('e');
    // The exponent still carries its sign and leading zeros, as in "+16" or "-05"; stoi accepts
    // both and gives 16 and -5.
    const int exp = std::stoi(std::string(s.substr(e + 1)));
    const bool plain = style == json::DoubleStyle::Plain;
    // For 0.00001 the exponent is -5: the plain limit lets it through to the fixed form, while the
    // canonical limit of -4 sends it to "1e-05". 1e15 stays fixed and 1e16 does not.
    if (exp < (plain ? -5 : -4) || exp > 15) {
      std::string mantissa(s.substr(0, e));
      const int a = exp < 0 ? -exp : exp;
      std::string digits = std::to_string(a);
      if (!plain && digits.size() < 2) digits.insert(0, "0");
      return mantissa + 'e' + (exp < 0 ? '-' : '+') + digits;
    }
    // This overwrites the buffer that s looks into, so s must not be read after this point.
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, fixed.ptr);
    // A whole value such as 100 has no point in fixed form; adding ".0" keeps it recognisable as a
    // double when it is read back.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                1e-5,
                                1e-6,
                                9.99999e-6,
                                1e-4,
                                9.9999e-5,
                                1e15,
                                9.999999999999998e15,
                                1e16,
                                123456789012345.6,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min()};
  // The fixed seed makes each run see the same values, so a failure can be repeated.
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 200'000; ++i) {
    const std::uint64_t bits = random();
    values.push_back(std::bit_cast<double>(bits));
    values.push_back(static_cast<double>(bits % 10'000'000) / 1000.0); // lap times, speeds
    // A remainder of 0 is negated to -0.0, so the signed zero can turn up here as well.
    values.push_back(-static_cast<double>(bits % 100'000));            // whole values
    // These lie below 0.001 and fall on both sides of 1e-5 and 1e-4, where the two styles change
    // form.
    values.push_back(static_cast<double>(bits % 1'000'000) * 1e-9);    // small fractions
  }
  for (double d : values)
    for (auto style : {json::DoubleStyle::Plain, json::DoubleStyle::Canonical}) {
      const std::string want = expected(d, style);
      // The failing value is shown in hexadecimal floating point, which gives its exact bits, and
      // the assertion stops at the first mismatch instead of flooding the output from some 800,000
      // values.
      ASSERT_EQ(json::format_double(d, style), want) << std::hexfloat << d;
      if (style == json::DoubleStyle::Plain) {
        // write_compact must use the plain style. Random bit patterns can also be NaN or infinite,
        // and then both sides are "null".
        ASSERT_EQ(json::write_compact(json::num(d)), want);
      }
    }
}

// Escapes within longer texts: the runs around them stay as they are.
TEST(JsonWriter, EscapesAmongPlainRuns) {
  // The text with a NUL byte is built with an explicit length, because a plain C string would end
  // at the NUL. Byte 0x7F is written as it is here, whereas canonical_json_text escapes it.
  const struct {
    std::string text;
    const char* written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\"", R"("\"")"},
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"tab\there\r\n\b\f", R"("tab\there\r\n\b\f")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(json::value(c.text)), c.written);
    // Using the same text as key and value shows that keys go through the same escaping.
    json::object o;
    o[c.text] = c.text;
    EXPECT_EQ(json::write_compact(o), std::string("{") + c.written + ":" + c.written + "}");
  }
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. With the largest uint64 beside it, both ends of the integer range are covered.
  EXPECT_EQ(json::write_compact(json::array{std::int64_t(-9223372036854775807 - 1),
                                            std::uint64_t(18446744073709551615ull), 0}),
            "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonWriter, CompactAndPrettyKeepOrderAndKinds) {
  auto v = json::parse(R"({"b":1,"a":[1.0,2,"x\u00e9\n"],"c":{},"d":[],"e":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), "{\"b\":1,\"a\":[1.0,2,\"x\xC3\xA9\\n\"],\"c\":{},\"d\":[],\"e\":null}");
  // Pretty output indents by two spaces for each level and keeps an empty list or object on one
  // line.
  EXPECT_EQ(json::write_pretty(*v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    2,\n    \"x\xC3\xA9\\n\"\n  ],\n  \"c\": {},\n"
            "  \"d\": [],\n  \"e\": null\n}");
  EXPECT_EQ(json::write_compact(json::num(std::numeric_limits<double>::quiet_NaN())), "null");
}

// The lenient reading builds the values the strict one does; of duplicate keys it keeps the
// last value in the first one's place, and a number beyond binary64 reads as an infinity.
TEST(JsonWriter, PiecesJoinToTheCompactTextAndCutBetweenValues) {
  json::object lap;
  // This string alone is longer than the two smallest piece sizes. As a value is never split, a
  // piece may grow well past the size asked for.
  lap["name"] = std::string(300, 'n');
  lap["points"] = json::array{1, 2.5, "a\"b", nullptr, json::object{{"x", true}}};
  json::array laps;
  for (int i = 0; i < 40; ++i)
    laps.push_back(lap);
  const json::value doc = json::object{{"runs", laps}, {"ts", 7}};
  const std::string whole = json::write_compact(doc);
  // The size is a lower limit for each piece but the last. Size 1 asks for a cut at nearly every
  // chance, while twice the whole length leaves room for one piece only, since an earlier piece
  // would have to be longer than the text itself.
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{1000}, whole.size() * 2}) {
    const auto pieces = json::write_compact_pieces(doc, piece);
    std::string joined;
    for (const auto& p : pieces)
      joined += p;
    EXPECT_EQ(joined, whole) << piece;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_GE(pieces[i].size(), piece) << piece << " piece " << i;
    // Cut between members and elements only: each piece but the first starts where a value may.
    for (std::size_t i = 1; i < pieces.size(); ++i)
      EXPECT_TRUE(std::string_view(",]}").find(pieces[i].front()) != std::string_view::npos)
          << pieces[i].substr(0, 8);
  }
  // A lone scalar has no place to cut and comes back as a single piece.
  EXPECT_EQ(json::write_compact_pieces(json::value(3), 64), std::vector<std::string>{"3"});
}

TEST(JsonParse, LenientReadsAsStrictAndKeepsTheLastOfDuplicates) {
  // Builds one large document that mixes fractions, integers, escapes, literals and nested empty
  // containers over 500 points, so the two readers are compared on more than tiny inputs.
  std::string lap = R"({"lap_number":3,"trace_points":[)";
  for (int i = 0; i < 500; ++i)
    lap += (i ? "," : "") + std::string(R"({"x":)") + std::to_string(i * 0.1) +
           R"(,"speed":1.0000000000000002,"gear":)" + std::to_string(i % 7) +
           R"(,"name":"p\u00e9\n\"q\"","on":true,"none":null,"n":[[],{},[1,[2,{"a":[]}]]]})";
  // The largest uint64 and the smallest int64 would lose digits if a reader passed them through a
  // double.
  lap += R"(],"u":18446744073709551615,"i":-9223372036854775808,"e":{}})";
  const std::string texts[] = {
      lap,
      "[]",
      "{}",
      "[[[[{}]]]]",
      R"({"a":{"b":{"c":[1,2.5,-0.0,1e-7]}}})",
      R"("x\\y\/z\ud83d\ude00")",
      "0",
      "-1.5e300",
      R"([1,"two",null,false])",
  };
  for (const std::string& text : texts) {
    auto lenient = json::parse(text);
    auto strict = json::parse_strict(text);
    ASSERT_TRUE(lenient) << lenient.error();
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_EQ(json::write_compact(*lenient), json::write_compact(*strict)) << text;
  }
  // The second "a" replaces the value 1 by 3 but stays ahead of "b", and the same rule applies to
  // "c" one level down.
  auto dup = json::parse(R"({"a":1,"b":{"c":1,"c":[2]},"a":3,"d":4})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::write_compact(*dup), R"({"a":3,"b":{"c":[2]},"d":4})");
  auto huge = json::parse("[1e400,-1e400]");
  ASSERT_TRUE(huge);
  EXPECT_EQ(json::write_compact(*huge), "[null,null]");
  // The written text shows null for an infinity and for a real null alike, so the value itself has
  // to be examined.
  EXPECT_TRUE(std::isinf(huge->as_array()[0].as_double()));
  for (const char* bad : {"", "[1,", "{\"a\"}", "[1] x", "{\"a\":1,}", "nul"}) {
    auto lenient = json::parse(bad);
    auto strict = json::parse_strict(bad);
    EXPECT_FALSE(lenient) << bad;
    // The messages are compared once both readers have refused, and they must be identical, so a
    // new wording belongs in both.
    if (!lenient && !strict) {
      EXPECT_EQ(lenient.error(), strict.error()) << bad;
    }
  }
}

// The members read as text are the text write_compact writes of what parse reads, and the rest
// of the value is parse's with an empty list or object in their place; a duplicate key inside
// them (or a named member twice) answers nothing, and a text parse refuses is refused alike.
TEST(JsonParse, TextMembersReadAsTheValueParseMakesIsWritten) {
  // The order matters: texts[i] in the result belongs to names[i].
  const std::string_view names[] = {"trace_points", "channels", "metric_sources"};
  // The 300 brackets are never closed, so parse has to refuse this text whatever depth it allows.
  std::string deep = R"({"trace_points":)";
  for (int i = 0; i < 300; ++i)
    deep += "[";
  std::string long_trace = R"({"lap_number":3,"trace_points":[)";
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Random bits may form a NaN or an infinity, which write_compact turns into null, so the
    // generated text remains valid JSON.
    const double d = std::bit_cast<double>(random());
    long_trace += std::string(i ? "," : "") + R"({"x":)" + json::write_compact(json::num(d)) +
                  R"(,"t":)" + std::to_string(i) + "." + std::to_string(random() % 1000) +
                  R"(,"gear":)" + std::to_string(static_cast<int>(random() % 7) - 1) + "}";
  }
  long_trace += R"(],"channels":[{"rpm":7000.5}]})";
  const struct {
    std::string text;
    bool duplicate;
  } cases[] = {
      {R"({"a":1,"trace_points":[{"x":1.0,"y":-0.0,"z":1e-7,"w":1E3,"s":"q\"\\\n\u00e9\u0001/",
        "n":null,"b":true,"f":false,"i":-5,"u":18446744073709551615,"big":1e400,
        "d":123456789012345678901234567890,"e":0.1e1},[],{},[[1,2],[3]]],
        "channels":{"rpm":[7000.5,1e16],"k":{}},"metric_sources":"text","z":[1,2]})",
       false},
      {R"([{"trace_points":[1]}])", false},
      {R"({"x":{"trace_points":[1,2]},"channels":[{"trace_points":{}}]})", false},
      {R"({"trace_points":null,"channels":3.5,"metric_sources":{"fuel":"game"}})", false},
      {R"({"trace_points":[],"channels":{},"metric_sources":[]})", false},
      {R"({"a":1,"trace_points":[1],"a":2})", false},
      {R"({"trace_points":[{"a":1},{"a":2,"b":{"a":3}}],"channels":[{"a":1,"b":2}]})", false},
      {R"({"tr\u0061ce_points":[1, 2 ,3] , "channels" : [ ] })", false},
      {"  {\"trace_points\":[1]}\n", false},
      {long_trace, false},
      {R"({"trace_points":[{"a":1,"a":2}]})", true},
      {R"({"trace_points":[{"\u0041":1,"A":2}]})", true},
      {R"({"channels":[1],"channels":[2]})", true},
      {R"({"channels":5,"channels":[2]})", true},
      {R"({"metric_sources":{"x":{"y":1,"z":2,"y":3}}})", true},
      {R"({"trace_points":[1,2}})", false},
      {R"({"trace_points":[1]} x)", false},
      {R"({"trace_points":[1)", false},
      {"", false},
      {deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto read = json::parse_with_text_members(c.text, names);
    const auto parsed = json::parse(c.text);
    // There are two layers of failure. An error in the outer result means the text is not
    // acceptable JSON; a good outer result with an empty inner one means a duplicate was met and
    // the caller has to take another way.
    if (c.duplicate) {
      ASSERT_TRUE(read);
      EXPECT_FALSE(*read);
      continue;
    }
    if (!parsed) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), parsed.error());
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    const json::TextMembers& members = **read;
    ASSERT_EQ(members.texts.size(), 3u);
    // A separate copy is edited into the expected remainder, so parsed stays as it was read.
    json::value expected = *parsed;
    for (std::size_t i = 0; i < 3; ++i) {
      json::value* member = expected.is_object() ? expected.as_object().if_contains(names[i])
                                                 : nullptr;
      // Just lists and objects are taken out as text. A named member holding null, 3.5 or "text"
      // stays in the value, and its slot in texts is empty.
      if (member && (member->is_array() || member->is_object())) {
        ASSERT_TRUE(members.texts[i]) << names[i];
        // The comparison has to come before the next statement, which empties the member.
        EXPECT_EQ(*members.texts[i], json::write_compact(*member)) << names[i];
        *member = member->is_array() ? json::value(json::array()) : json::value(json::object());
      } else {
        EXPECT_FALSE(members.texts[i]) << names[i];
      }
    }
    EXPECT_EQ(json::write_compact(members.v), json::write_compact(expected));
  }
}

TEST(JsonParse, StrictRefusesDuplicateKeysAtAnyDepth) {
  // The same text is accepted by the lenient reader, so the refusals below come from the strict
  // one alone.
  EXPECT_TRUE(json::parse(R"({"a":1,"a":2})"));
  EXPECT_EQ(json::parse_strict(R"({"a":1,"a":2})").error(), "duplicate key: a");
  EXPECT_EQ(json::parse_strict(R"([{"x":{"k":1,"k":1}}])").error(), "duplicate key: k");
  auto ok = json::parse_strict(R"({"a":{"b":[1,2.5,"s",true,null]},"c":18446744073709551615})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write_compact(*ok), R"({"a":{"b":[1,2.5,"s",true,null]},"c":18446744073709551615})");
  EXPECT_FALSE(json::parse_strict("{\"a\":"));
  EXPECT_FALSE(json::parse("nope"));
}

TEST(JsonParse, StrictLimitsOfManifestReading) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // These two lines fix the limit exactly: 127 nested lists are read and 128 are refused.
  EXPECT_TRUE(json::parse_strict(nested(127)));
  EXPECT_FALSE(json::parse_strict(nested(128)));
  EXPECT_TRUE(json::parse(nested(200))); // the lenient reader keeps its own depth

  const auto escaped = json::parse_strict(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().starts_with("duplicate key"));
  // Letter case makes keys different, and in the next line each object has its own set of keys, so
  // "a" may return in a sibling or a nested object.
  EXPECT_TRUE(json::parse_strict(R"({"a":1,"A":2})"));
  EXPECT_TRUE(json::parse_strict(R"([{"a":1},{"a":1,"b":{"a":2}}])"));

  EXPECT_EQ(json::parse_strict("1e400").error(), "number out of range");
  EXPECT_EQ(json::parse_strict("[-1e400]").error(), "number out of range");
  EXPECT_TRUE(json::parse("1e400")); // existing readers keep their reading
  // This is 2^64, one more than the largest uint64. An integer that fits no integer type becomes a
  // double instead of an error, unlike 1e400, which no finite double can hold.
  const auto big = json::parse_strict("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_double());
  // The spelling decides the kind, not the value: 2 is an integer, while 2.0 and 2e0 are doubles.
  EXPECT_TRUE(json::parse_strict("2")->is_int64());
  EXPECT_TRUE(json::parse_strict("2.0")->is_double());
  EXPECT_TRUE(json::parse_strict("2e0")->is_double());
  EXPECT_TRUE(json::parse_strict("-1")->is_int64());
  EXPECT_TRUE(json::parse_strict(" {\"b\":1,\"a\":2} \r\n\t"));
  EXPECT_FALSE(json::parse_strict("{} {}"));
  EXPECT_EQ(json::parse_strict(R"({"b":1,"a":2})")->as_object().begin()->key(), "b");
}

TEST(JsonObject, BothKindsOfRemoval) {
  // The auto return type yields an object of its own, not a reference into the parse result, which
  // is gone when the lambda returns. Each removal therefore starts from fresh data.
  auto make = [] { return json::parse(R"({"a":1,"b":2,"c":3,"d":4})")->as_object(); };
  auto swapped = make();
  EXPECT_TRUE(json::erase_swap_last(swapped, "b"));
  // The last member moves into the gap, so d now stands where b was. That spares shifting the
  // later members but changes the order; erase_keep_order leaves c before d.
  EXPECT_EQ(json::write_compact(swapped), R"({"a":1,"d":4,"c":3})");
  auto kept = make();
  EXPECT_TRUE(json::erase_keep_order(kept, "b"));
  EXPECT_EQ(json::write_compact(kept), R"({"a":1,"c":3,"d":4})");
  EXPECT_FALSE(json::erase_keep_order(kept, "zz"));
}

// The readers that answer a pointer, reference or view refuse anything that would make a
// temporary value: an object, a list or a value returned by a call would leave the answer
// pointing into a copy that is gone at the end of the statement.
#define QUILL_READER_TAKES(reader)                                                                 \
  template <class Arg> constexpr bool reader##_takes = requires(Arg && a) {                        \
    json::reader(static_cast<Arg&&>(a), "k");                                                      \
  };
// Each use defines a constant such as get_takes<Arg>, which is true when the call compiles. The
// cast to Arg&& keeps the kind of argument: json::value& is tried as a named object, plain
// json::value as a temporary.
QUILL_READER_TAKES(get)
QUILL_READER_TAKES(member_or_null)
QUILL_READER_TAKES(get_string)
QUILL_READER_TAKES(get_object)
QUILL_READER_TAKES(get_array)
QUILL_READER_TAKES(get_int)
#undef QUILL_READER_TAKES

// How many of the five view readers take an argument of type Arg.
template <class Arg>
constexpr int view_readers_taking =
    int{get_takes<Arg>} + int{member_or_null_takes<Arg>} + int{get_string_takes<Arg>} +
    int{get_object_takes<Arg>} + int{get_array_takes<Arg>};
// These checks run at compile time, so a reader that starts to accept a temporary stops the build
// instead of failing a test.
static_assert(view_readers_taking<json::value&> == 5);
static_assert(view_readers_taking<const json::value&> == 5);
static_assert(view_readers_taking<json::object&> == 5);
static_assert(view_readers_taking<const json::object&> == 5);
static_assert(view_readers_taking<json::value> == 0);
// A const temporary is listed separately because it would still bind to an overload taking a const
// reference, even where the non-const temporary is refused.
static_assert(view_readers_taking<const json::value> == 0);
static_assert(view_readers_taking<json::object> == 0);
static_assert(view_readers_taking<const json::object> == 0);
// A named list or string is refused as well, although it is no temporary itself: the json::value
// made from it for the call would be one.
static_assert(view_readers_taking<json::array&> == 0);
static_assert(view_readers_taking<json::string&> == 0);
static_assert(view_readers_taking<std::string_view> == 0);
// Readers that answer a copy take anything.
static_assert(get_int_takes<json::value> && get_int_takes<json::object>);

TEST(JsonObject, ReadersOfAnObjectAnswerIntoTheObjectItself) {
  json::value holder = json::parse(R"({"n":1,"s":"text","o":{"x":2},"a":[3]})").value();
  json::object& obj = holder.as_object();
  // The const reference selects the read-only overloads, while obj reaches the writable ones; both
  // name the same object inside holder, which must outlive the pointers taken below.
  const json::object& fixed = obj;
  // Addresses are compared, not values, since an equal copy would pass a comparison by value.
  EXPECT_EQ(json::get(obj, "n"), obj.if_contains("n"));
  EXPECT_EQ(json::get(fixed, "n"), obj.if_contains("n"));
  EXPECT_EQ(&json::member_or_null(fixed, "s"), obj.if_contains("s"));
  // Equal data pointers show that the view looks at the stored characters.
  EXPECT_EQ(json::get_string(fixed, "s")->data(), obj.at("s").as_string().data());
  EXPECT_EQ(json::get_object(fixed, "o"), &obj.at("o").as_object());
  EXPECT_EQ(json::get_array(fixed, "a"), &obj.at("a").as_array());
  EXPECT_EQ(json::get_int(fixed, "n"), 1);
  // An integer may be read as a number, 1 becoming 1.0, but it is not taken for a boolean, as the
  // next line shows.
  EXPECT_EQ(json::get_number(fixed, "n"), 1.0);
  EXPECT_EQ(json::get_bool(fixed, "n"), std::nullopt);
  // The value readers of the same document agree with the object readers.
  EXPECT_EQ(json::get(holder, "o"), json::get(fixed, "o"));
  EXPECT_EQ(json::get_string(holder, "s")->data(), json::get_string(fixed, "s")->data());
  // Absent or of another kind.
  EXPECT_EQ(json::get(fixed, "zz"), nullptr);
  // This reader returns a reference, so for an absent key it answers a null value where get
  // answers a null pointer.
  EXPECT_TRUE(json::member_or_null(fixed, "zz").is_null());
  EXPECT_EQ(json::get_string(fixed, "n"), std::nullopt);
  EXPECT_EQ(json::get_object(fixed, "a"), nullptr);
  EXPECT_EQ(json::get_array(fixed, "o"), nullptr);
  EXPECT_TRUE(json::copy_member(fixed, "zz").is_null());
  EXPECT_EQ(json::copy_member(fixed, "o"), obj.at("o"));
  // The writable lookup changes the object in place.
  *json::get(obj, "n") = 5;
  EXPECT_EQ(obj.at("n"), 5);
}

TEST(Dispatcher, OperationNamesAndInfo) {
  auto run = [](const char* text) { return core::core_dispatch_op(*json::parse(text)); };
  // An unknown member beside "op" is ignored and does not make the request fail.
  auto info = run(R"({"op":"info","extra":1})");
  ASSERT_TRUE(info);
  // The counts are exact, so adding a member to the info answer or a capability to its list means
  // updating them here.
  EXPECT_EQ(info->as_object().size(), 11u);
  EXPECT_EQ(json::get_array(*info, "capabilities")->size(), 23u);
  // A request that is no object, has no "op" or holds something other than a string there gets one
  // and the same error.
  for (const char* bad : {R"({"op":5})", R"({"op":{}})", R"({"op":[]})", R"("info")", R"({})"})
    EXPECT_EQ(run(bad).error(), "Missing operation") << bad;
  // Names are matched exactly: neither letter case nor a trailing space is forgiven.
  for (const char* unknown : {R"({"op":"INFO"})", R"({"op":"info "})", R"({"op":"nope"})"})
    EXPECT_EQ(run(unknown).error(), "Unknown operation") << unknown;
}

TEST(JsonParse, DoublesRoundTripExactlyAndWholeTextIsRequired) {
  // The texts include the smallest normal double and the largest finite one, where careless
  // rounding would underflow or overflow.
  for (const char* text : {"15.686274509803921", "0.1", "2.2250738585072014e-308",
                           "[1.7976931348623157e308,-0.0,123456.789e-3]"}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    auto again = json::parse(json::write_compact(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << text;
  }
  // The round trip above would also pass if the reader made the same rounding error twice;
  // comparing with the compiler's own reading of the literal rules that out.
  EXPECT_EQ(json::parse("15.686274509803921")->as_double(), 15.686274509803921);
  for (const char* bad : {"1 2", "{} x", "[1]]", "", "   "})
    EXPECT_FALSE(json::parse(bad)) << bad;
  EXPECT_TRUE(json::parse("  {\"a\":1}  \n"));
}

// A kept text serves wherever a value's fingerprint is the one it was written from, so values
// written as different texts never share one, values written alike always do, and a text gives
// the fingerprint of the value parse makes of it without making that value.
TEST(JsonFingerprint, TellsApartWhatIsWrittenApartAndReadsAsTheParsedValue) {
  // The pairs are close on purpose. ["ab","c"] and ["a","bc"] hold the same characters in a row,
  // so the borders between strings must count; 18446744073709551615 and -1 share the same 64 bits,
  // so sign or kind must count too.
  const struct {
    const char* a;
    const char* b;
  } apart[] = {
      {"10", "10.0"},
      {"1", "\"1\""},
      {"0.0", "-0.0"},
      {"null", "false"},
      {"[]", "{}"},
      {"[1,[2]]", "[[1],2]"},
      {"[[1,2]]", "[[1],2]"},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
      {R"({"a":1})", R"({"b":1})"},
      {R"({"a":{}})", R"({"a":[]})"},
      {R"([{"x":1.5,"y":[]}])", R"([{"x":1.5,"y":[null]}])"},
      {R"(["ab","c"])", R"(["a","bc"])"},
      {R"("12345678x")", R"("12345678y")"},
      {"[1,2,3]", "[1,2]"},
      {"0.1", "0.10000000000000002"},
      {"18446744073709551615", "-1"},
  };
  for (const auto& c : apart) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    const json::value a = *json::parse(c.a), b = *json::parse(c.b);
    EXPECT_NE(json::fingerprint(a), json::fingerprint(b));
    // Writing a value and parsing it again must not move its fingerprint, or a kept text would no
    // longer be found.
    EXPECT_EQ(json::fingerprint(a), json::fingerprint(*json::parse(json::write_compact(a))));
    EXPECT_EQ(json::fingerprint_text(c.a), json::fingerprint(a));
    EXPECT_EQ(json::fingerprint_text(c.b), json::fingerprint(b));
  }
  // Texts the parser hands over in parts (escapes, long numbers), spaced texts and numbers that
  // read exactly only from their whole text.
  for (const char* text :
       {R"({"k\"ey":"a\\b\u00e9\n","n":[15.686274509803921,2.2250738585072014e-308,1e400]})",
        " [ 1 , { \"a\" : null } , true ] ", "123456789012345678901", "-9223372036854775808",
        R"("a long text with an escape only at its end, past the parser's first part\t")"}) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    // The direct reading of the text has to reach the same fingerprint as the parsed value,
    // whatever the spacing, escapes or length of its numbers.
    EXPECT_EQ(json::fingerprint_text(text), json::fingerprint(*v));
  }
  for (const char* bad : {"[1,", "{} x", "", "[1]]"})
    EXPECT_EQ(json::fingerprint_text(bad), std::nullopt) << bad;
  // Values written as one text share a fingerprint, with the text's own: an unsigned integer a
  // signed one holds, and a double that is not finite (written as null).
  const struct {
    // Built in code because parse would not make these kinds: it reads 5 as a signed integer, and
    // JSON has no spelling for NaN.
    json::value v;
    const char* text;
  } alike[] = {
      {json::value(std::uint64_t{5}), "5"},
      {json::array{std::uint64_t{9'223'372'036'854'775'807u}}, "[9223372036854775807]"},
      {json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json::object{{"x", -std::numeric_limits<double>::infinity()}}, R"({"x":null})"},
  };
  for (const auto& c : alike) {
    SCOPED_TRACE(c.text);
    // Confirms first that the value really is written as this text, on which the two fingerprint
    // checks rest.
    EXPECT_EQ(json::write_compact(c.v), c.text);
    EXPECT_EQ(json::fingerprint(c.v), json::fingerprint(*json::parse(c.text)));
    EXPECT_EQ(json::fingerprint_text(c.text), json::fingerprint(c.v));
  }
}
