// Race resume: consistency tests first (any failure refuses), then proof of continuity.
#include "live/race_resume.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"
#include "timing/tracks.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace quill::live {

namespace {

const json::value* extras_of(const json::value& sample) { return json::get(sample, "extras"); }
const json::value* extras_of(const json::value&&) = delete;

// The first name that reads as a whole number wins, even with 0, which the caller then treats as
// an unknown car.
std::optional<std::int64_t> car_of(const json::value& sample) {
  return json_first_int(extras_of(sample), {"car_id", "car_code", "vehicle_id", "model_id"});
}

const json::value* extra(const json::value& sample, std::string_view name) {
  const json::value* e = extras_of(sample);
  return e ? json::get(*e, name) : nullptr;
}
const json::value* extra(const json::value&&, std::string_view name) = delete;

// A lap record that moved the wrong way refuses the resume; an unreadable one is passed over.
bool lap_record_consistent(double before, double after, bool best, bool same_lap) {
  // No positive earlier record means there is nothing to contradict.
  if (!std::isfinite(before) || !std::isfinite(after) || before <= 0) return true;
  // A record that existed before cannot vanish within the same race.
  if (after <= 0) return false;
  // A best lap may only improve: 90.5 to 90.4 passes, 90.6 refuses. The last lap must match while
  // the lap number is unchanged and may differ once a new lap has begun.
  if (best) return !(after > before + 0.001);
  return !(same_lap && std::fabs(after - before) > 0.001);
}

}  // namespace

bool live_can_resume_race(const json::value& state, const json::value& before,
                          const json::value& after, double now) {
  const auto car_before = car_of(before);
  const auto car_after = car_of(after);
  const bool cars_known = car_before && car_after && *car_before > 0 && *car_after > 0;
  if (cars_known && *car_before != *car_after) return false;

  const double lap_before = json_number(json::get(before, "lap_number"));
  const double lap_after = json_number(json::get(after, "lap_number"));
  const bool same_lap = lap_after == lap_before;
  // Only the same lap or the next one is accepted; an unreadable lap is NaN, equals nothing and
  // refuses.
  if (!same_lap && !(lap_after == lap_before + 1)) return false;

  const json::value hint_before = timing::track_hint_from_fields(extras_of(before));
  const json::value hint_after = timing::track_hint_from_fields(extras_of(after));
  // Hints are compared only when both samples yield one, so an unknown track does not refuse.
  if (hint_before.is_string() && hint_after.is_string() && hint_before != hint_after) return false;

  const auto total_before = json_first_int(extras_of(before), {"total_laps"});
  const auto total_after = json_first_int(extras_of(after), {"total_laps"});
  if (total_before && total_after && *total_before != *total_after) return false;

  if (!lap_record_consistent(sessions::json_to_f64(extra(before, "best_lap_time_s")),
                             sessions::json_to_f64(extra(after, "best_lap_time_s")), true,
                             same_lap) ||
      !lap_record_consistent(sessions::json_to_f64(extra(before, "last_lap_time_s")),
                             sessions::json_to_f64(extra(after, "last_lap_time_s")), false,
                             same_lap))
    return false;

  const json::value* started = json::get(state, "interruption_started_monotonic");
  // A break shorter than 4 seconds on the same lap is proof enough without packets. An unreadable
  // start gives NaN, fails the test and leaves the decision to the counters.
  if (same_lap && started && !started->is_null() && now - json_number(started) < 4) return true;

  const auto packet_before = json_first_int(extras_of(before), {"packet_id"});
  const auto packet_after = json_first_int(extras_of(after), {"packet_id"});
  if (cars_known && packet_before && packet_after) {
    // Only the low 32 bits count, so the signed difference survives a wrap: 4294967290 to 14 is
    // +20 and resumes, the reverse is -20 and refuses. Equal counters prove nothing and end in
    // refusal.
    const auto low_before = static_cast<std::uint32_t>(*packet_before);
    const auto low_after = static_cast<std::uint32_t>(*packet_after);
    if (low_before != low_after)
      return static_cast<std::int32_t>(low_after - low_before) > 0;
  }
  return false;
}

}  // namespace quill::live
