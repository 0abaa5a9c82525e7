// The two checks that both decoding paths apply to a finished sample.
#include "intake/decoder.hpp"

#include <cmath>

namespace quill::intake {
namespace {

// Judges a finished sample by its own values and by its step from the previous accepted one. Range
// checks fail on a member that is missing or not a number, while the continuity comparison reads
// such a member as NaN. The GT7 builder runs plausibility first, then continuity in marking mode,
// which flags a jump but still accepts.
bool number_within(const json::object& sample, std::string_view key, double lo, double hi) {
  const json::value* v = sample.if_contains(key);
  if (!v || !v->is_number()) return false;
  const double d = number_or_nan(v);
  return d >= lo && d <= hi;
}

bool finite_number(const json::object& sample, std::string_view key) {
  const json::value* v = sample.if_contains(key);
  return v && v->is_number() && std::isfinite(number_or_nan(v));
}

} // namespace

bool decoder_sample_plausible(const json::object& sample, bool limit_lifted) {
  if (!finite_number(sample, "lap_distance_m")) return false;
  const double lap_distance = number_or_nan(sample.if_contains("lap_distance_m"));
  if (!(lap_distance >= 0) || (!limit_lifted && lap_distance > 20000)) return false;
  return number_within(sample, "speed_kph", 0, 500) && number_within(sample, "rpm", 0, 20000) &&
         number_within(sample, "throttle", 0, 100) && number_within(sample, "brake", 0, 100) &&
         number_within(sample, "gear", -1, 16) && finite_number(sample, "pos_x") &&
         finite_number(sample, "pos_y") && finite_number(sample, "pos_z");
}

bool decoder_position_continuity(json::object& sample, const json::value* previous,
                                 bool marking_mode) {
  if (!previous || previous->is_null()) return true;
  auto now = [&](std::string_view key) { return number_or_nan(sample.if_contains(key)); };
  auto before = [&](std::string_view key) { return number_or_nan(json::get(*previous, key)); };
  const double d =
      std::hypot(std::hypot(now("pos_x") - before("pos_x"), now("pos_y") - before("pos_y")),
                 now("pos_z") - before("pos_z"));
  if (marking_mode) {
    // A NaN distance, from a missing coordinate, is not above 150 and so counts as no jump.
    if (d > 150) {
      json::value& extras = sample["extras"];
      if (!extras.is_object()) extras = json::object();
      extras.as_object()["position_discontinuity"] = true;
    }
    return true;
  }
  if (d > 150) return false;
  if (std::fabs(now("speed_kph") - before("speed_kph")) > 35) return false;
  const json::value* lap = sample.if_contains("lap_number");
  const json::value* prev_lap = json::get(*previous, "lap_number");
  const json::value null_value;
  // Two missing lap numbers compare equal as null. Within one lap the distance may slip back 5 m:
  // after 1200, 1195 passes and 1194 is refused.
  if ((lap ? *lap : null_value) == (prev_lap ? *prev_lap : null_value))
    return now("lap_distance_m") + 5 >= before("lap_distance_m");
  // After lap 7, lap 6 or any later lap passes and lap 5 is refused; a number missing on one side
  // gives NaN and is refused.
  return now("lap_number") >= before("lap_number") - 1;
}

} // namespace quill::intake
