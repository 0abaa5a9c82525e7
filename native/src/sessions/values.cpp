#include "sessions/values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

namespace quill::sessions {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

// Strict decimal text: [sign] (inf|infinity|nan | digits[.digits] [e[sign]digits]).
// The grammar is checked here because from_chars accepts forms ("nan(x)", hex with flags, no "+")
// that differ from the ones this system reads.
double decimal_text_to_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(s, "nan")) return kNaN;

  // The power of ten of the leading non-zero digit, so that an out-of-range result can be told
  // apart as overflow or underflow.
  std::optional<std::int64_t> lead_power;
  std::size_t i = 0;
  std::int64_t integer_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (!lead_power && s[i] != '0') lead_power = -integer_digits; // fixed up below
    ++integer_digits;
    ++i;
  }
  if (lead_power) *lead_power += integer_digits - 1;
  std::int64_t fraction_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++fraction_digits;
      if (!lead_power && s[i] != '0') lead_power = -fraction_digits;
      ++i;
    }
  }
  if (integer_digits + fraction_digits == 0) return kNaN;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return kNaN;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return kNaN;

  double out = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    out = lead_power && *lead_power + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return kNaN;
  }
  return negative ? -out : out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

enum class ParseError { None, Premature, Trailing, Invalid, OutOfRange };

const char* parse_error_text(ParseError e) {
  switch (e) {
  case ParseError::Premature:
    return "premature end of input";
  case ParseError::Trailing:
    return "trailing input";
  case ParseError::Invalid:
    return "input contains invalid characters";
  case ParseError::OutOfRange:
    return "input is out of range";
  case ParseError::None:
    break;
  }
  return "";
}

// A left-to-right reader over the fixed layouts; it records the first failure.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  ParseError error = ParseError::None;

  bool at_end() const { return i >= s.size(); }

  bool fail(ParseError e) {
    if (error == ParseError::None) error = e;
    return false;
  }

  bool digits(std::size_t count, std::int64_t& out) {
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (at_end()) return fail(ParseError::Premature);
      if (!is_digit(s[i])) return fail(ParseError::Invalid);
      out = out * 10 + (s[i] - '0');
      ++i;
    }
    return true;
  }

  bool literal(char c) {
    if (at_end()) return fail(ParseError::Premature);
    if (s[i] != c) return fail(ParseError::Invalid);
    ++i;
    return true;
  }
};

struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
};

// "YYYY-MM-DD"; the month and day ranges are checked as they are read, the calendar later.
bool read_date(Cursor& c, Fields& f) {
  if (!c.digits(4, f.year) || !c.literal('-') || !c.digits(2, f.month)) return false;
  if (f.month < 1 || f.month > 12) return c.fail(ParseError::OutOfRange);
  if (!c.literal('-') || !c.digits(2, f.day)) return false;
  if (f.day < 1 || f.day > 31) return c.fail(ParseError::OutOfRange);
  return true;
}

bool calendar_date_exists(const Fields& f) {
  return f.day <= static_cast<std::int64_t>(days_in_month(f.year, static_cast<unsigned>(f.month)));
}

// "THH:MM:SS" with an optional fraction of at least one digit; the first nine digits count.
bool read_time(Cursor& c, Fields& f) {
  if (c.at_end()) return c.fail(ParseError::Premature);
  const char sep = c.s[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return c.fail(ParseError::Invalid);
  ++c.i;
  if (!c.digits(2, f.hour) || !c.literal(':') || !c.digits(2, f.minute) || !c.literal(':') ||
      !c.digits(2, f.second))
    return false;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return c.fail(ParseError::OutOfRange);
  f.nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    std::size_t count = 0;
    while (!c.at_end() && is_digit(c.s[c.i])) {
      if (count < 9) f.nanos = f.nanos * 10 + (c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) return c.fail(c.at_end() ? ParseError::Premature : ParseError::Invalid);
    for (std::size_t k = count; k < 9; ++k)
      f.nanos *= 10;
  }
  return true;
}

Instant instant_from(const Fields& f, std::int64_t offset_seconds) {
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  std::int64_t nanos =
      ((f.hour * 60 + f.minute) * 60 + f.second - offset_seconds) * kNanosPerSecond + f.nanos;
  std::int64_t day_shift = nanos / kNanosPerDay;
  nanos %= kNanosPerDay;
  if (nanos < 0) {
    nanos += kNanosPerDay;
    --day_shift;
  }
  return Instant{days + day_shift, nanos};
}

// RFC 3339: date, time, then "Z" or a numeric offset of at most 23:59.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!read_date(c, f) || !read_time(c, f) || c.at_end()) return std::nullopt;
  std::int64_t offset = 0;
  const char z = text[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    std::int64_t oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end() || !calendar_date_exists(f)) return std::nullopt;
  return instant_from(f, offset);
}

// Date and time without an offset; the fields are returned for the caller to place in a zone.
std::optional<Fields> parse_naive_date_time(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!read_date(c, f) || !read_time(c, f) || !c.at_end() || !calendar_date_exists(f))
    return std::nullopt;
  return f;
}

// "%Y-%m-%d" alone, with the reason of a failure.
std::expected<Instant, ParseError> parse_date_only(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!read_date(c, f)) return std::unexpected(c.error);
  if (!c.at_end()) return std::unexpected(ParseError::Trailing);
  if (!calendar_date_exists(f)) return std::unexpected(ParseError::OutOfRange);
  return instant_from(f, 0);
}

std::int64_t unix_micros(const Instant& t) {
  return t.days * kSecondsPerDay * 1'000'000 + t.nanos_of_day / 1000;
}

// The UTC offset in effect at `t` in the local zone, or nothing when the C library cannot say.
std::optional<std::int64_t> local_offset_at(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(tm.tm_gmtoff);
}

} // namespace

double json_to_f64(const json::value& v) {
  switch (v.kind()) {
  case json::kind::double_:
    return v.get_double();
  case json::kind::int64:
    return static_cast<double>(v.get_int64());
  case json::kind::uint64:
    return static_cast<double>(v.get_uint64());
  case json::kind::string:
    return decimal_text_to_f64(std::string_view(v.get_string()));
  case json::kind::bool_:
    return v.get_bool() ? 1.0 : 0.0;
  default:
    return kNaN;
  }
}

double json_to_f64(const json::value* v) { return v ? json_to_f64(*v) : kNaN; }

bool json_truthy(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null:
    return false;
  case json::kind::bool_:
    return v.get_bool();
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
    // NaN compares unequal to zero, so it is truthy.
    return json_to_f64(v) != 0.0;
  case json::kind::string:
    return !v.get_string().empty();
  case json::kind::array:
    return !v.get_array().empty();
  case json::kind::object:
    return !v.get_object().empty();
  }
  return false;
}

bool json_truthy(const json::value* v) { return v && json_truthy(*v); }

double json_number_or_zero(const json::value* v) { return json_truthy(v) ? json_to_f64(*v) : 0.0; }

std::int64_t json_int_or_zero(const json::value* v) {
  const double d = std::trunc(json_number_or_zero(v));
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

double exact_sum(std::span<const double> values) {
  // Shewchuk's partials: each stays exact, so rounding happens only in the final addition.
  std::vector<double> partials;
  for (double x : values) {
    std::size_t w = 0;
    for (std::size_t k = 0; k < partials.size(); ++k) {
      const double y = partials[k];
      const bool y_bigger = std::fabs(y) > std::fabs(x);
      const double big = y_bigger ? y : x;
      const double small = y_bigger ? x : y;
      const double hi = x + y;
      const double lo = small - (hi - big);
      if (lo != 0.0 || std::isnan(lo)) partials[w++] = lo;
      x = hi;
    }
    partials.resize(w);
    partials.push_back(x);
  }
  double total = -0.0;
  for (double p : partials)
    total += p;
  return total;
}

std::expected<Instant, std::string> parse_sample_timestamp(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::unexpected(std::string("Missing timestamp"));
  const std::string_view text(v->get_string());
  if (auto t = parse_rfc3339(text)) return *t;
  if (auto f = parse_naive_date_time(text)) return instant_from(*f, 0);
  auto d = parse_date_only(text);
  if (d) return *d;
  return std::unexpected(std::string(parse_error_text(d.error())));
}

double sample_timestamp_seconds(const json::value& sample) {
  auto t = parse_sample_timestamp(json::get(sample, "timestamp"));
  if (!t) return kNaN;
  return static_cast<double>(unix_micros(*t)) / 1'000'000.0;
}

double sample_seconds_between(const json::value& a, const json::value& b) {
  auto ta = parse_sample_timestamp(json::get(a, "timestamp"));
  auto tb = parse_sample_timestamp(json::get(b, "timestamp"));
  if (!ta || !tb) return kNaN;
  return instant_seconds_between(*ta, *tb);
}

double instant_seconds_between(const Instant& a, const Instant& b) {
  // Whole days and nanoseconds of the difference, both of one sign, so that dropping the
  // sub-microsecond rest truncates toward zero.
  std::int64_t days = a.days - b.days;
  std::int64_t nanos = a.nanos_of_day - b.nanos_of_day;
  if (days > 0 && nanos < 0) {
    --days;
    nanos += kNanosPerDay;
  } else if (days < 0 && nanos > 0) {
    ++days;
    nanos -= kNanosPerDay;
  }
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay * 1'000'000, &micros) ||
      __builtin_add_overflow(micros, nanos / 1000, &micros))
    return kNaN;
  return static_cast<double>(micros) / 1'000'000.0;
}

std::optional<Instant> parse_timestamp_text(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return t;
  auto f = parse_naive_date_time(text);
  if (!f) return std::nullopt;

  // The wall time read as if it were UTC; the real instant is this minus the zone's offset.
  const Instant wall = instant_from(*f, 0);
  const std::int64_t wall_seconds =
      wall.days * kSecondsPerDay + wall.nanos_of_day / kNanosPerSecond;
  const std::int64_t sub_second = wall.nanos_of_day % kNanosPerSecond;

  // Offsets in effect around this wall time; a zone changes its offset at most once a day, so the
  // offsets a day before and after cover both sides of any transition. Each candidate offset
  // counts only when the zone really uses it at the instant it gives; of two, the later wins.
  tzset();
  std::optional<std::int64_t> best;
  for (std::int64_t probe :
       {wall_seconds - kSecondsPerDay, wall_seconds, wall_seconds + kSecondsPerDay}) {
    const auto offset = local_offset_at(static_cast<std::time_t>(probe));
    if (!offset) continue;
    const std::int64_t candidate = wall_seconds - *offset;
    const auto actual = local_offset_at(static_cast<std::time_t>(candidate));
    if (!actual || *actual != *offset) continue;
    if (!best || candidate > *best) best = candidate;
  }
  if (!best) return std::nullopt;
  std::int64_t days = *best / kSecondsPerDay;
  std::int64_t sod = *best % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  return Instant{days, sod * kNanosPerSecond + sub_second};
}

} // namespace quill::sessions
