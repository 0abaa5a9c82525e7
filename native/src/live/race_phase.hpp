// The one race-phase rule shared by timing, sessions, live analysis and the engine, and the value
// readers every live analysis uses.
#pragma once

#include "core/json.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quill::live {

// "loading", "menu", "paused", "grid", "running" or "finished".
using RacePhase = std::string_view;

RacePhase live_race_phase(const json::value& sample);

// A JSON number as a double (true 1, false 0); anything else, texts included, NaN. Inline:
// the engine reads lists of numbers with it on every sample.
inline double json_number(const json::value* v) {
  if (!v) return std::nan("");
  switch (v->kind()) {
  case json::kind::double_:
    return v->get_double();
  case json::kind::int64:
    return static_cast<double>(v->get_int64());
  case json::kind::uint64:
    return static_cast<double>(v->get_uint64());
  case json::kind::bool_:
    return v->get_bool() ? 1.0 : 0.0;
  default:
    return std::nan("");
  }
}

// The first of `names` in `object` whose member reads as a whole number.
std::optional<std::int64_t> json_first_int(const json::value* object,
                                           std::initializer_list<std::string_view> names);

// x truncated toward zero and clamped to the 64-bit range; NaN gives 0.
std::int64_t live_trunc_i64(double x);

// Seconds from `before` to `after` (packet counter when both carry one); possibly NaN.
double live_packet_elapsed(const json::value& before, const json::value& after);
// The same, kept only while the race runs and when plausible; 0 otherwise.
double live_sample_elapsed(const json::value& before, const json::value& after);

} // namespace quill::live
