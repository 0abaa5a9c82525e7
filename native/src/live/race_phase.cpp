/*
 * Derives the race phase of a sample and the racing time between two samples. The phase comes from
 * tests in a fixed order where the first match wins, so loading, menu and pause override whatever
 * the lap counters say. live_sample_elapsed checks the phase of both samples before it takes the
 * step from live_packet_elapsed, which prefers packet counters to time stamps. Nothing is kept
 * between calls.
 */
#include "live/race_phase.hpp"

#include "core/integer_text.hpp"
#include "core/strip_text.hpp"
#include "sessions/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quill::live {

namespace {

const json::value* extras_of(const json::value& sample) { return json::get(sample, "extras"); }
// The result points into the argument, so a temporary is refused at compile time.
const json::value* extras_of(const json::value&&) = delete;

} // namespace

std::int64_t live_trunc_i64(double x) {
  if (std::isnan(x)) return 0;
  constexpr double kLimit = 9223372036854775808.0; // 2^63
  // 2^63 is exact as a double while INT64_MAX is not, and casting a value outside the range would
  // be undefined.
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

namespace {

// One member read as a whole number: a text holding a decimal integer (blanks around it allowed)
// or a finite JSON number, truncated; nothing otherwise.
std::optional<std::int64_t> whole_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const json::string& s = v->get_string();
    return core::parse_signed_integer(core::trim_unicode_white_space(std::string_view(s.data(), s.size())));
  }
  double x = json_number(v);
  if (std::isfinite(x)) return live_trunc_i64(x);
  return std::nullopt;
}

} // namespace

std::optional<std::int64_t> json_first_int(const json::value* object,
                                           std::initializer_list<std::string_view> names) {
  if (!object || !object->is_object()) return std::nullopt;
  const json::object& o = object->get_object();
  for (std::string_view name : names)
    if (auto n = whole_number(o.if_contains(name))) return n;
  return std::nullopt;
}

RacePhase live_race_phase(const json::value& sample) {
  // The rule runs several times for every sample: members are looked up on the objects directly.
  const json::object* s = sample.if_object();
  const json::value* extras_value = s ? s->if_contains("extras") : nullptr;
  const json::object* extras = extras_value ? extras_value->if_object() : nullptr;
  auto member = [&](std::string_view name) -> const json::value* {
    return extras ? extras->if_contains(name) : nullptr;
  };
  if (sessions::json_truthy(member("loading")) && !sessions::json_truthy(member("game_transition")))
    return "loading";
  if (const json::value* on_track = member("on_track");
      on_track && on_track->is_bool() && !on_track->get_bool())
    return "menu";
  if (sessions::json_truthy(member("paused"))) return "paused";
  std::int64_t lap = 0;
  // The raw counter wins when readable, even at 0. If neither lap can be read, NaN becomes 0 and
  // the phase is "grid".
  if (auto raw = whole_number(member("raw_lap_number")))
    lap = *raw;
  else
    lap = live_trunc_i64(json_number(s ? s->if_contains("lap_number") : nullptr));
  if (lap <= 0) return "grid";
  auto total = whole_number(member("total_laps"));
  // With 5 laps in total, lap 5 is still running and lap 6 is finished. A total of 0 or none never
  // finishes the race.
  if (total && *total > 0 && *total < lap) return "finished";
  return "running";
}

double live_packet_elapsed(const json::value& before, const json::value& after) {
  auto pb = json_first_int(extras_of(before), {"packet_id"});
  auto pa = json_first_int(extras_of(after), {"packet_id"});
  // From 4294967290 to 14 the difference is 20 packets, or a third of a second. A counter that
  // steps back gives a huge value, which live_sample_elapsed discards.
  if (pb && pa) {
    // The counter is 32 bits wide and wraps; the difference is taken modulo 2^32.
    std::uint32_t diff = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*pa)) -
                         static_cast<std::uint32_t>(static_cast<std::uint64_t>(*pb));
    return static_cast<double>(diff) / 60.0;
  }
  return sessions::sample_seconds_between(after, before);
}

double live_sample_elapsed(const json::value& before, const json::value& after) {
  if (live_race_phase(before) != "running") return 0.0;
  RacePhase after_phase = live_race_phase(after);
  // A step into "finished" still counts, so the time up to the finish is not lost.
  if (after_phase != "running" && after_phase != "finished") return 0.0;
  double v = live_packet_elapsed(before, after);
  // NaN fails both comparisons and gives 0; the upper limit equals 30 packets.
  if (v > 0.0 && v <= 0.5) return v;
  return 0.0;
}

} // namespace quill::live
