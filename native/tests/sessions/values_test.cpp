/*
 * Checks how JSON values turn into numbers, truth values, sums and instants for the sessions code.
 * Most tests walk a table of inputs written as JSON or timestamp text, run one conversion per row
 * and name the failing input in the message. Instants are compared as a day count plus nanoseconds
 * within that day, built by a small helper from kMay1 and offsets to it. The tests of local time
 * depend on the process-wide TZ variable, so they change it through a guard object that restores
 * it when its scope ends.
 */
#include "sessions/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quill;
using quill::sessions::Instant;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kNs = 1'000'000'000;
// 2024-05-01 in days since the Unix epoch.
constexpr std::int64_t kMay1 = 19844;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::value parse(const char* text) { return *json::parse(text); }

// Days may be negative, while the time of day counts forward from midnight: half a second before
// the epoch is day -1 at 23:59:59.5, not a negative nanosecond count.
Instant at(std::int64_t days, std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t ns = 0) {
  return Instant{days, ((h * 60 + m) * 60 + s) * kNs + ns};
}

json::value sample_at(const char* stamp) {
  json::object o;
  o["timestamp"] = stamp;
  return o;
}

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
public:
  explicit ScopedTz(const char* zone) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid afterwards.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone rules it has loaded; tzset makes it read TZ again.
    tzset();
  }
  // Unsetting differs from restoring an empty text, which is why the old value is optional. The
  // second tzset keeps the test's zone from leaking into later tests.
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> old_;
};

} // namespace

TEST(JsonToF64, ReadsNumbersTextsAndBooleans) {
  struct Case {
    const char* json;
    double expected; // NaN: expect NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows pin the limits of the text grammar. 18446744073709551615 rounds up to 2^64 as a
  // double, 0.000001e400 is 1e394 and still overflows to infinity, and a zero mantissa stays zero
  // whatever its exponent. Surrounding spaces, hex and a bare exponent give NaN, but a point with
  // digits on just one side is accepted.
  const Case cases[] = {
      {"12", 12.0},
      {"-3", -3.0},
      {"2.5", 2.5},
      {"18446744073709551615", 1.8446744073709552e19},
      {"true", 1.0},
      {"false", 0.0},
      {"\"1e3\"", 1000.0},
      {"\"+.5\"", 0.5},
      {"\"12.\"", 12.0},
      {"\"-12.5E-1\"", -1.25},
      {"\"-Infinity\"", -kInf},
      {"\"inF\"", kInf},
      {"\"+infinity\"", kInf},
      {"\"1e400\"", kInf},
      {"\"-1e400\"", -kInf},
      {"\"0.000001e400\"", kInf},
      {"\"1e-400\"", 0.0},
      {"\"4.9e-324\"", 4.9e-324},
      {"\"0e999999999999\"", 0.0},
      {"\"NaN\"", nan},
      {"\" 1\"", nan},
      {"\"1 \"", nan},
      {"\"1,5\"", nan},
      {"\"\"", nan},
      {"\"+\"", nan},
      {"\".\"", nan},
      {"\"e5\"", nan},
      {"\"1e\"", nan},
      {"\"1e+\"", nan},
      {"\"0x10\"", nan},
      {"\"nan(1)\"", nan},
      {"\"--1\"", nan},
      {"null", nan},
      {"[1]", nan},
      {"{}", nan},
  };
  for (const auto& c : cases) {
    const double got = sessions::json_to_f64(parse(c.json));
    // NaN compares unequal even to itself, so those rows need isnan instead of EXPECT_EQ.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << c.json << " gave " << got;
    else
      EXPECT_EQ(got, c.expected) << c.json;
  }
  // Underflow keeps the sign. Negative zero equals 0.0, so only the sign bit can show it.
  EXPECT_TRUE(std::signbit(sessions::json_to_f64(parse("\"-1e-400\""))));
  // The cast passes a null pointer, meaning an absent value, rather than a JSON null.
  EXPECT_TRUE(std::isnan(sessions::json_to_f64(static_cast<const json::value*>(nullptr))));
}

TEST(JsonTruthy, FollowsTheKindTable) {
  struct Case {
    const char* json;
    bool expected;
  };
  // Texts and containers are judged by whether they are empty, not by what they hold: "false",
  // "0", [0] and an object holding a null are all truthy. Numbers are falsy at zero of either
  // sign.
  const Case cases[] = {
      {"null", false}, {"true", true},  {"false", false},    {"0", false},
      {"0.0", false},  {"-0.0", false}, {"3", true},         {"-1", true},
      {"0.1", true},   {"\"\"", false}, {"\"false\"", true}, {"\"0\"", true},
      {"[]", false},   {"[0]", true},   {"{}", false},       {"{\"a\":null}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sessions::json_truthy(parse(c.json)), c.expected) << c.json;
  EXPECT_FALSE(sessions::json_truthy(static_cast<const json::value*>(nullptr)));
}

TEST(NumberReaders, TreatNotTruthyAsZero) {
  struct Case {
    const char* json;
    double number; // NaN: expect NaN
    std::int64_t integer;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values that are not truthy become 0 before any conversion, so [] gives 0 while [0], being
  // truthy, reaches the conversion and gives NaN. The integer reader truncates toward zero (-7.9
  // gives -7), turns NaN into 0 and clamps out-of-range values to the int64 limits.
  const Case cases[] = {
      {"null", 0.0, 0},
      {"false", 0.0, 0},
      {"0", 0.0, 0},
      {"\"\"", 0.0, 0},
      {"[]", 0.0, 0},
      {"{}", 0.0, 0},
      {"\"12.5\"", 12.5, 12},
      {"\"abc\"", nan, 0},
      {"true", 1.0, 1},
      {"[0]", nan, 0},
      {"\"7\"", 7.0, 7},
      {"7.9", 7.9, 7},
      {"-7.9", -7.9, -7},
      {"1e300", 1e300, std::numeric_limits<std::int64_t>::max()},
      {"-1e300", -1e300, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<std::int64_t>::max()},
      {"\"-Infinity\"", -kInf, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const json::value v = parse(c.json);
    const double n = sessions::json_number_or_zero(&v);
    if (std::isnan(c.number))
      EXPECT_TRUE(std::isnan(n)) << c.json;
    else
      EXPECT_EQ(n, c.number) << c.json;
    EXPECT_EQ(sessions::json_int_or_zero(&v), c.integer) << c.json;
  }
  EXPECT_EQ(sessions::json_number_or_zero(nullptr), 0.0);
  EXPECT_EQ(sessions::json_int_or_zero(nullptr), 0);
}

TEST(ExactSum, IsErrorFree) {
  // Adding 0.1 ten times in order gives 0.9999999999999999; the correctly rounded exact sum is
  // 1.0.
  const std::vector<double> tenths(10, 0.1);
  EXPECT_EQ(sessions::exact_sum(tenths), 1.0);
  // Plain addition loses the 1.0 beside 1e100 and would end at 0.
  const std::vector<double> cancel{1e100, 1.0, -1e100};
  EXPECT_EQ(sessions::exact_sum(cancel), 1.0);
  const std::vector<double> mixed{0.1, 0.2, 0.3, -0.6};
  // The exact sum of these binary fractions; adding in order would give 1.1102230246251565e-16.
  EXPECT_EQ(sessions::exact_sum(mixed), 2.7755575615628914e-17);
  const std::vector<double> none;
  EXPECT_EQ(sessions::exact_sum(none), 0.0);
  // The empty sum is negative zero, which the equality check above cannot tell from 0.0.
  EXPECT_TRUE(std::signbit(sessions::exact_sum(none)));
  const std::vector<double> one{2.5};
  EXPECT_EQ(sessions::exact_sum(one), 2.5);
  const std::vector<double> inf{kInf};
  EXPECT_EQ(sessions::exact_sum(inf), kInf);
  const std::vector<double> inf_and_one{kInf, 1.0};
  // A lone infinity passes through, but next to a finite number the result is NaN, unlike ordinary
  // addition.
  EXPECT_TRUE(std::isnan(sessions::exact_sum(inf_and_one)));
  const std::vector<double> with_nan{1.0, std::numeric_limits<double>::quiet_NaN(), 2.0};
  EXPECT_TRUE(std::isnan(sessions::exact_sum(with_nan)));
}

TEST(ParseSampleTimestamp, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    Instant expected;
  };
  // An offset is subtracted to reach UTC and may move the day: 01:30+02:00 is 23:30 the day
  // before, and 22:30-03:30 is 02:00 the day after. Without an offset the text reads as UTC, and a
  // bare date is midnight. Fraction digits past the ninth are cut off, not rounded.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456Z", at(kMay1, 10, 0, 0, 123'456'000)},
      {"2024-05-01T12:00:00+02:00", at(kMay1, 10, 0, 0)},
      {"2024-05-01T01:30:00+02:00", at(kMay1 - 1, 23, 30, 0)},
      {"2024-05-01T22:30:00-03:30", at(kMay1 + 1, 2, 0, 0)},
      {"2024-05-01t10:00:00z", at(kMay1, 10, 0, 0)},
      {"2024-05-01 10:00:00Z", at(kMay1, 10, 0, 0)},
      {"2024-05-01T10:00:00", at(kMay1, 10, 0, 0)},
      {"2024-05-01T10:00:00.5", at(kMay1, 10, 0, 0, 500'000'000)},
      {"2024-05-01", at(kMay1, 0, 0, 0)},
      {"2024-05-01T10:00:00.1234567891Z", at(kMay1, 10, 0, 0, 123'456'789)},
      {"2024-05-01T10:00:00.123456789999999Z", at(kMay1, 10, 0, 0, 123'456'789)},
      {"1970-01-01T00:00:00Z", at(0, 0, 0, 0)},
      {"1969-12-31T23:59:59.5Z", at(-1, 23, 59, 59, 500'000'000)},
      {"2024-02-29T00:00:00Z", at(kMay1 - 62, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    const json::value v(c.text);
    auto got = sessions::parse_sample_timestamp(&v);
    // The assertion leaves the test on an error, so the dereference below it is reached only with
    // a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ParseSampleTimestamp, ExplainsRejections) {
  struct Case {
    const char* json; // nullptr: absent member
    const char* error;
  };
  // The message depends on how far reading gets. An impossible day in a bare date is out of range,
  // as with 2024-04-31, yet 2024-02-30T10:00:00 reports trailing input, as does a bad hour or
  // offset after a good date.
  const Case cases[] = {
      {nullptr, "Missing timestamp"},
      {"17", "Missing timestamp"},
      {"null", "Missing timestamp"},
      {"true", "Missing timestamp"},
      {"[\"2024-05-01\"]", "Missing timestamp"},
      {"\"\"", "premature end of input"},
      {"\"2024-05\"", "premature end of input"},
      {"\"2024-05-0\"", "premature end of input"},
      {"\"2024-05-01T10:00:00+25:00\"", "trailing input"},
      {"\"2024-05-01T10:00\"", "trailing input"},
      {"\"2024-05-01T10:00:00.\"", "trailing input"},
      {"\"2024-05-01T25:00:00\"", "trailing input"},
      {"\"2024-05-01Z\"", "trailing input"},
      {"\"2024-02-30T10:00:00\"", "trailing input"},
      {"\"abc\"", "input contains invalid characters"},
      {"\"2024/05/01\"", "input contains invalid characters"},
      {"\" 2024-05-01\"", "input contains invalid characters"},
      {"\"2024-13-01\"", "input is out of range"},
      {"\"2024-00-01\"", "input is out of range"},
      {"\"2024-04-31\"", "input is out of range"},
      {"\"2023-02-29\"", "input is out of range"},
  };
  for (const auto& c : cases) {
    // The optional keeps an absent member, passed as a null pointer, apart from a present JSON
    // null, although both give the same message.
    std::optional<json::value> v;
    if (c.json) v = parse(c.json);
    auto got = sessions::parse_sample_timestamp(v ? &*v : nullptr);
    ASSERT_FALSE(got.has_value()) << (c.json ? c.json : "absent");
    EXPECT_EQ(got.error(), c.error) << (c.json ? c.json : "absent");
  }
}

TEST(SampleSeconds, CountsWholeMicroseconds) {
  // The 1.9 µs part is cut to 1 µs, not rounded to 2.
  EXPECT_EQ(sessions::sample_timestamp_seconds(sample_at("1970-01-01T00:00:01.0000019Z")),
            1.000001);
  EXPECT_EQ(sessions::sample_timestamp_seconds(sample_at("2024-05-01T10:00:00Z")),
            static_cast<double>(kMay1 * 86400 + 36000));
  EXPECT_TRUE(std::isnan(sessions::sample_timestamp_seconds(json::object{})));
  EXPECT_TRUE(std::isnan(sessions::sample_timestamp_seconds(json::value(5))));

  const auto a = sample_at("2024-05-01T10:00:01.250000Z");
  const auto b = sample_at("2024-05-01T12:00:00+02:00");
  // The result is the first stamp minus the second; 12:00+02:00 is 10:00 UTC, so 1.25 s remain.
  EXPECT_EQ(sessions::sample_seconds_between(a, b), 1.25);
  EXPECT_EQ(sessions::sample_seconds_between(b, a), -1.25);
  EXPECT_EQ(sessions::sample_seconds_between(a, a), 0.0);
  EXPECT_TRUE(std::isnan(sessions::sample_seconds_between(a, json::object{})));
  EXPECT_TRUE(std::isnan(sessions::sample_seconds_between(json::object{}, a)));

  // A 1.5 µs difference truncates toward zero both ways.
  const auto c = sample_at("2024-05-01T10:00:00.0000015Z");
  const auto d = sample_at("2024-05-01T10:00:00Z");
  EXPECT_EQ(sessions::sample_seconds_between(c, d), 0.000001);
  // Rounding down instead of toward zero would give -0.000002 here.
  EXPECT_EQ(sessions::sample_seconds_between(d, c), -0.000001);
  // Across midnight and a year.
  EXPECT_EQ(sessions::sample_seconds_between(sample_at("2025-01-01T00:00:00Z"),
                                             sample_at("2024-12-31T23:59:59.5Z")),
            0.5);
  // The span is 3652424 days. Its nanoseconds would not fit a signed 64-bit integer, though its
  // microseconds do.
  EXPECT_EQ(sessions::sample_seconds_between(sample_at("0000-01-01"), sample_at("9999-12-31")),
            -315569433600.0);
}

TEST(ParseTimestampText, OffsetsAreAbsoluteAndDateOnlyIsRefused) {
  // Berlin is two hours ahead of UTC in May, so a Z stamp wrongly read as local time would come
  // out at 08:00.
  ScopedTz tz("Europe/Berlin");
  EXPECT_EQ(sessions::parse_timestamp_text("2024-05-01T10:00:00Z"), at(kMay1, 10, 0, 0));
  EXPECT_EQ(sessions::parse_timestamp_text("2024-05-01T12:00:00+02:00"), at(kMay1, 10, 0, 0));
  // Unlike parse_sample_timestamp, this reader needs a time of day.
  EXPECT_EQ(sessions::parse_timestamp_text("2024-05-01"), std::nullopt);
  EXPECT_EQ(sessions::parse_timestamp_text(""), std::nullopt);
  EXPECT_EQ(sessions::parse_timestamp_text("2024-05-01T10:00:00 "), std::nullopt);
  EXPECT_EQ(sessions::parse_timestamp_text("2024-02-30T10:00:00"), std::nullopt);
}

TEST(ParseTimestampText, ReadsLocalTimeAcrossDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* text;
    std::optional<Instant> expected;
  };
  // Europe/Berlin: 2024-03-31 02:00-03:00 does not exist; 2024-10-27 02:00-03:00 occurs twice.
  constexpr std::int64_t kMar31 = kMay1 - 31;
  constexpr std::int64_t kOct27 = kMay1 + 179;
  // Local times inside the spring gap give no instant. Times in the repeated autumn hour take the
  // second pass, at UTC+1: 02:30 becomes 01:30 UTC, where the first pass would be 00:30. The edges
  // pin both changes: 01:59:59 on October 27 is still UTC+2 and lands on the previous UTC day. The
  // zone names need the system's time zone database.
  const Case cases[] = {
      {"Europe/Berlin", "2024-05-01T12:00:00", at(kMay1, 10, 0, 0)},
      {"Europe/Berlin", "2024-01-15T12:00:00.25", at(kMay1 - 107, 11, 0, 0, 250'000'000)},
      {"Europe/Berlin", "2024-03-31T01:59:59", at(kMar31, 0, 59, 59)},
      {"Europe/Berlin", "2024-03-31T02:00:00", std::nullopt},
      {"Europe/Berlin", "2024-03-31T02:30:00", std::nullopt},
      {"Europe/Berlin", "2024-03-31T02:59:59.999", std::nullopt},
      {"Europe/Berlin", "2024-03-31T03:00:00", at(kMar31, 1, 0, 0)},
      {"Europe/Berlin", "2024-10-27T01:59:59", at(kOct27 - 1, 23, 59, 59)},
      {"Europe/Berlin", "2024-10-27T02:00:00", at(kOct27, 1, 0, 0)},
      {"Europe/Berlin", "2024-10-27T02:30:00", at(kOct27, 1, 30, 0)},
      {"Europe/Berlin", "2024-10-27T03:00:00", at(kOct27, 2, 0, 0)},
      {"UTC", "2024-03-31T02:30:00", at(kMar31, 2, 30, 0)},
      {"America/New_York", "2024-05-01T06:00:00", at(kMay1, 10, 0, 0)},
  };
  for (const auto& c : cases) {
    // The guard dies at the end of each round, so every row starts from the original TZ.
    ScopedTz tz(c.zone);
    EXPECT_EQ(sessions::parse_timestamp_text(c.text), c.expected) << c.zone << " " << c.text;
  }
}
