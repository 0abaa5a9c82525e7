// The shared readings of JSON values and sample time stamps that every module uses, so that
// missing, zero, unreadable and true mean the same everywhere. Pure functions; none throws.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::sessions {

// A UTC instant with nanosecond resolution (days since the Unix epoch + nanoseconds of the day),
// wide enough for any four-digit year.
struct Instant {
  std::int64_t days = 0;
  std::int64_t nanos_of_day = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A value as a double: numbers, decimal texts ("1e3", "+.5", "-Infinity"), true 1, false 0;
// NaN for anything else. A null pointer (absent member) reads as null.
double json_to_f64(const json::value& v);
double json_to_f64(const json::value* v);

// Truth test: null false; booleans themselves; numbers unless 0; texts, arrays, objects unless
// empty. A null pointer (absent member) is false.
bool json_truthy(const json::value& v);
bool json_truthy(const json::value* v);

// 0.0 when not truthy, else json_to_f64; and the same truncated toward zero and saturated.
double json_number_or_zero(const json::value* v);
std::int64_t json_int_or_zero(const json::value* v);

// Error-free summation of a sequence of doubles.
double exact_sum(std::span<const double> values);

// A sample's "timestamp" member (nullptr when absent): RFC 3339, or date-time without offset
// read as UTC, or a date; else an error text ("Missing timestamp", "trailing input", ...).
std::expected<Instant, std::string> parse_sample_timestamp(const json::value* v);
// Unix seconds of a sample's "timestamp" (whole microseconds); NaN when unreadable.
double sample_timestamp_seconds(const json::value& sample);
// Seconds from b's time stamp to a's (a minus b), whole microseconds; NaN when unreadable.
double sample_seconds_between(const json::value& a, const json::value& b);

// The same for two instants already read: a minus b in whole microseconds, NaN on overflow.
double instant_seconds_between(const Instant& a, const Instant& b);
// A stored time text: RFC 3339, or a date-time without offset read in the local time zone.
std::optional<Instant> parse_timestamp_text(std::string_view text);

}  // namespace quill::sessions
