// The replay module's operations and the retiming of recorded samples.
#include "live/replay.hpp"

#include "live/race_phase.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

namespace quill::live {

namespace {

using json::array;
using json::object;
using json::value;

// The time of day is kept in nanoseconds, as a text fraction can have nine digits, while offsets
// are counted in microseconds, so format_shifted needs a day length in both units.
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// A wall-clock date-time as written in the text: days since 1970-01-01 and nanoseconds of the
// day, with the text's offset from UTC in minutes when it had one.
struct WallTime {
  std::int64_t days = 0;
  std::int64_t nanos = 0;
  // Empty when the text named no offset. The offset is carried along and written back, never
  // applied to days or nanos.
  std::optional<int> offset_minutes;
};

// Proleptic Gregorian day count with years that start in March, so the leap day falls at the end
// of a year and month lengths follow one formula. Whole 400-year eras hold 146097 days, and 719468
// moves the zero from 0000-03-01 to 1970-01-01. For 1970-01-01, y becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil through the same March-based eras. For z = 0, doe is 135080, yoe 369,
// doy 306 and mp 10, which gives day 1, month 1 and, with the year raised by one for January and
// February, 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Month must already be 1 to 12, because it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A small scanner over the time text with the reader's error texts.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  std::string error;

  // Keeps only the first reason, so a later failure can't hide where the text first went wrong;
  // returning false lets callers fail in one expression.
  bool fail(const char* why) {
    if (error.empty()) error = why;
    return false;
  }
  bool at_end() const { return i >= s.size(); }
  // Takes at most max_n digits and leaves any further ones unread, so in "2024-011" the third
  // digit of the month is refused by the following literal('-'). The caps of 4 and 2 used here
  // also keep `out` far from overflow.
  bool digits(int min_n, int max_n, int& out) {
    int n = 0;
    out = 0;
    while (n < max_n && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n >= min_n) return true;
    return fail(at_end() ? "premature end of input" : "input contains invalid characters");
  }
  // An `alt` of 0 means that no second spelling is accepted.
  bool literal(char c, char alt = 0) {
    if (at_end()) return fail("premature end of input");
    if (s[i] != c && (alt == 0 || s[i] != alt)) return fail("input contains invalid characters");
    ++i;
    return true;
  }
  // "." followed by at least one digit; digits past nanoseconds are read and dropped.
  bool fraction(std::int64_t& nanos) {
    // A missing fraction is valid and means 0; only a dot without digits fails.
    nanos = 0;
    if (at_end() || s[i] != '.') return true;
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n == 0)
      return fail(at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales a short fraction up to nanoseconds: ".25" reads 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (int k = n; k < 9; ++k)
      nanos *= 10;
    return true;
  }
};

// Date, "T" and time with optional fraction; `width` tells how many digits the fields take.
bool scan_date_time(Scanner& sc, bool strict_width, WallTime& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int w_min = strict_width ? 2 : 1;
  // The short-circuit chain stops at the first mismatch, which leaves the matching error in the
  // scanner. Strict width demands two digits per field and also admits a lowercase "t"; otherwise
  // one digit is enough, but the "T" must be a capital.
  if (!sc.digits(4, 4, year) || !sc.literal('-') || !sc.digits(w_min, 2, month) ||
      !sc.literal('-') || !sc.digits(w_min, 2, day) || !sc.literal('T', strict_width ? 't' : 0) ||
      !sc.digits(w_min, 2, hour) || !sc.literal(':') || !sc.digits(w_min, 2, minute) ||
      !sc.literal(':') || !sc.digits(w_min, 2, second))
    return false;
  std::int64_t nanos = 0;
  if (!sc.fraction(nanos)) return false;
  // The month is tested before days_in_month runs, since a month of 0 or 13 would index outside
  // its table. A second of 60 is refused, so leap seconds don't parse.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59)
    return sc.fail("input is out of range");
  out.days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  out.nanos = ((hour * 60LL + minute) * 60LL + second) * 1'000'000'000LL + nanos;
  return true;
}

// Strict form, in which an offset or "Z" is required. A text that ends after the time fails here
// and is then left to parse_local.
std::expected<WallTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner sc{text, 0, {}};
  WallTime t;
  if (!scan_date_time(sc, true, t)) return std::unexpected(sc.error);
  if (sc.at_end()) return std::unexpected(std::string("premature end of input"));
  if (sc.s[sc.i] == 'Z' || sc.s[sc.i] == 'z') {
    ++sc.i;
    t.offset_minutes = 0;
  } else {
    char sign = sc.s[sc.i];
    if (sign != '+' && sign != '-')
      return std::unexpected(std::string("input contains invalid characters"));
    ++sc.i;
    int oh = 0, om = 0;
    if (!sc.digits(2, 2, oh) || !sc.literal(':') || !sc.digits(2, 2, om))
      return std::unexpected(sc.error);
    if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
    // The sign covers hours and minutes together: "-01:30" becomes -90, and "-00:30" becomes -30.
    t.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!sc.at_end()) return std::unexpected(std::string("trailing input"));
  return t;
}

// Looser form without an offset. offset_minutes stays empty, so the shifted text is written
// without one too.
std::expected<WallTime, std::string> parse_local(std::string_view text) {
  Scanner sc{text, 0, {}};
  WallTime t;
  if (!scan_date_time(sc, false, t)) return std::unexpected(sc.error);
  if (!sc.at_end()) return std::unexpected(std::string("trailing input"));
  return t;
}

// offset_s in whole microseconds: nearest, ties to even, saturated; NaN gives 0.
std::int64_t offset_micros(double offset_s) {
  if (std::isnan(offset_s)) return 0;
  double us = offset_s * 1'000'000.0;
  // The largest int64 isn't representable as a double, and this literal rounds up to 2^63. Testing
  // with >= therefore catches each value that the cast below could not hold.
  if (us >= 9223372036854775807.0) return INT64_MAX;
  if (us <= -9223372036854775808.0) return INT64_MIN;
  // The default floating-point environment rounds to nearest with ties to even.
  return static_cast<std::int64_t>(std::nearbyint(us));
}

// Rounds towards minus infinity where C++ division truncates towards zero: -1 divided by a day
// gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Moves the wall time by whole days plus a rest that is never negative. An offset of -1
// microsecond becomes one day back and 86399999999 microseconds forward, so midnight turns into
// 23:59:59.999999 of the day before.
std::expected<std::string, std::string> format_shifted(WallTime t, std::int64_t micros) {
  std::int64_t day_shift = floor_div(micros, kMicrosPerDay);
  std::int64_t rest_ns = (micros - day_shift * kMicrosPerDay) * 1000;
  t.days += day_shift;
  t.nanos += rest_ns;
  // Both the time of day and the rest are shorter than a day, so one carry is enough.
  if (t.nanos >= kNanosPerDay) {
    t.nanos -= kNanosPerDay;
    t.days += 1;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(t.days, year, month, day);
  // Tested before printing, because the year field has four digits and the parsers read exactly
  // four.
  if (year < 0 || year > 9999) return std::unexpected(std::string("Sample time out of range"));
  std::int64_t secs = t.nanos / 1'000'000'000;
  std::int64_t sub_ns = t.nanos % 1'000'000'000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year),
                        month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Digits below a microsecond are cut off, not rounded. A fraction of 999 ns disappears, while
  // half a second is written as ".500000".
  if (sub_ns >= 1000) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(sub_ns / 1000));
    out += buf;
  }
  if (t.offset_minutes) {
    int off = *t.offset_minutes;
    // The sign is printed separately from the absolute value, since -30 / 60 is 0 and would lose
    // it. A "Z" in the input comes out as "+00:00".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60,
                  std::abs(off) % 60);
    out += buf;
  }
  return out;
}

double lap_elapsed_of(const value& sample) {
  const value* extras = json::get(sample, "extras");
  return json_number(extras ? json::get(*extras, "lap_elapsed_s") : nullptr);
}

json::Result replay_normalize(const value& request) {
  const array* samples = json::get_array(request, "samples");
  if (!samples) return std::unexpected(std::string("Missing replay samples"));
  auto retimed = replay_retime_lap_samples(*samples, json_number(json::get(request, "scale")));
  if (!retimed) return std::unexpected(retimed.error());
  return value(std::move(*retimed));
}

json::Result replay_observe(const value& request) {
  const value* state = json::get(request, "state");
  if (!state || !state->is_object()) return std::unexpected(std::string("Missing replay state"));
  ReplayObserveContext context;
  if (const value* first = json::get(request, "first_sample")) context.first_sample = *first;
  const value* count = json::get(request, "sample_count");
  // A count that is absent, negative or not an integer leaves sample_count at 0, which means an
  // empty lap buffer. Both integer kinds must be read through their own getter.
  if (replay_detail::is_non_negative_integer(count))
    context.sample_count =
        count->is_uint64() ? count->get_uint64() : static_cast<std::uint64_t>(count->get_int64());
  const value* sample = json::get(request, "sample");
  // A sample that is no object carries nothing to observe: it counts as missing.
  value observed = sample && sample->is_object() ? *sample : value();
  const value* limits = json::get(request, "limits");
  const value* now = json::get(request, "now");
  // The observer changes its state in place, so it works on a copy of the request's section. If it
  // fails, only the error is returned and no half-changed state gets out.
  object section = state->get_object();
  auto done = replay_observe_sample(section, context, observed, limits ? *limits : value(),
                                    now ? *now : value());
  if (!done) return std::unexpected(done.error());
  object answer;
  answer["state"] = std::move(section);
  answer["actions"] = std::move(context.actions);
  return answer;
}

} // namespace

std::expected<value, std::string> replay_retime_sample(value sample, const value& base,
                                                       double offset_s, const value& session_id) {
  const value* stamp = json::get(base, "timestamp");
  if (!stamp || !stamp->is_string()) return std::unexpected(std::string("Missing sample time"));
  std::string_view text = stamp->get_string();
  std::int64_t micros = offset_micros(offset_s);
  auto wall = parse_rfc3339(text);
  if (!wall) {
    // Texts without an offset get a second try. If both forms fail, the caller sees the error of
    // this second reading.
    wall = parse_local(text);
    if (!wall) return std::unexpected(wall.error());
  }
  auto shifted = format_shifted(*wall, micros);
  if (!shifted) return std::unexpected(shifted.error());

  object* fields = sample.if_object();
  if (!fields) return std::unexpected(std::string("Replay sample is not an object"));
  // Kinds are checked before the first write. Absent or null extras are allowed and become an
  // empty object below.
  value* extras = fields->if_contains("extras");
  if (extras && !extras->is_null() && !extras->is_object())
    return std::unexpected(std::string("Replay sample extras is not an object"));
  fields->insert_or_assign("session_id", session_id);
  fields->insert_or_assign("timestamp", std::move(*shifted));
  value& slot = (*fields)["extras"];
  if (!slot.is_object()) slot = object();
  // Stores the offset as given, while the timestamp carries it rounded to microseconds.
  slot.get_object().insert_or_assign("lap_elapsed_s", json::num(offset_s));
  return sample;
}

std::expected<array, std::string> replay_retime_lap_samples(array samples, double scale) {
  if (samples.empty()) return std::unexpected(std::string("Empty replay lap"));
  // A copy is needed because the loop rewrites the first sample too. If that sample had 0.5 s
  // elapsed at scale 1, its timestamp would move by 0.5 s, and every later sample would be shifted
  // from the moved time.
  const value base = samples.front();
  for (value& sample : samples) {
    // With scale 1.002, a sample at 45 s lands 45.09 s after the base. An unreadable elapsed time
    // gives NaN, which offset_micros turns into no shift.
    double offset = lap_elapsed_of(sample) * scale;
    const value* id = json::get(sample, "session_id");
    // Copied out first, since `id` points into the sample that is moved away in the next call.
    value session_id = id ? *id : value();
    auto retimed = replay_retime_sample(std::move(sample), base, offset, session_id);
    if (!retimed) return std::unexpected(retimed.error());
    sample = std::move(*retimed);
  }
  return samples;
}

json::Result replay_dispatch(const value& request) {
  // Any other "op", or none, goes to the observer.
  if (json::get_string(request, "op") == std::optional<std::string_view>("replay_normalize"))
    return replay_normalize(request);
  return replay_observe(request);
}

} // namespace quill::live
