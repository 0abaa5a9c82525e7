// The pit-stop detector's state machine and the "pit_update" operation.
#include "live/pit.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"
#include "timing/timing_support.hpp"

#include <algorithm>
#include <cmath>

namespace quill::live {

namespace {

using json::object;
using json::value;
using namespace pit_detail;

// Limits on the gap between neighbouring samples, in seconds and in packets. Beyond either one the
// pair is not compared and the detector resets.
constexpr double kMaxStepS = 0.5;
constexpr double kMaxPacketStep = 30.0;
// At or below this speed the car counts as standing; above it, as moving.
constexpr double kMovingKph = 1.0;
constexpr double kAnchorDriftM = 2.0;
// Slack added to the distance the car could have driven, so small position errors are not taken
// for a relocation.
constexpr double kMinTravelM = 10.0;
constexpr double kLoadingWindowS = 30.0;
constexpr double kExitTimeoutS = 120.0;
constexpr double kEntryTimeoutS = 120.0;
constexpr double kExitConfirmS = 0.5;
constexpr double kSuddenStopFromKph = 30.0;
constexpr double kStandingForStopS = 1.0;

bool is_active(const value& sample) {
  const value* extras = json::get(sample, "extras");
  const value* on_track = extras ? json::get(*extras, "on_track") : nullptr;
  // Needs a real boolean true; a missing or differently typed flag makes the sample inactive.
  if (!on_track || !on_track->is_bool() || !on_track->get_bool()) return false;
  if (extras && sessions::json_truthy(json::get(*extras, "paused"))) return false;
  double lap = extras ? number_at(*extras, "raw_lap_number") : NAN;
  // The raw lap number is preferred and the plain one is a fallback. If neither is finite, a NaN
  // fails the comparison below.
  if (!std::isfinite(lap)) lap = number_at(sample, "lap_number");
  return lap > 0.0;
}

double packet_id(const value& sample) {
  const value* extras = json::get(sample, "extras");
  return extras ? number_at(*extras, "packet_id") : NAN;
}

// A missing member equals a null one, so two samples without a session id count as the same
// session.
bool same_member(const value& a, const value& b, std::string_view key) {
  const value* x = json::get(a, key);
  const value* y = json::get(b, key);
  return (x ? *x : value()) == (y ? *y : value());
}

// Whether the sample may be compared with the one before it at all; `dt` is the seconds from
// `prev` to it.
bool passes_continuity(const value& sample, const value& prev, double dt) {
  if (prev.is_null()) return false;
  // Written as a negated range so that a NaN time step is refused too.
  if (!(dt > 0.0 && dt <= kMaxStepS)) return false;
  double packet = packet_id(sample);
  double prev_packet = packet_id(prev);
  if (std::isfinite(packet) && std::isfinite(prev_packet)) {
    // The counter is 32 bits wide; the step is taken after wrap-around.
    double step = std::fmod(std::trunc(packet) - std::trunc(prev_packet), 4294967296.0);
    // std::fmod keeps the sign of its first argument, so a wrapped counter gives a negative step.
    // Going from 4294967295 to 2 gives -4294967293, which becomes 3 and is accepted; a repeated
    // packet gives 0 and is refused.
    if (step < 0.0) step += 4294967296.0;
    if (!(step >= 1.0 && step <= kMaxPacketStep)) return false;
  }
  if (!same_member(sample, prev, "session_id")) return false;
  double lap = number_at(sample, "lap_number");
  double prev_lap = number_at(prev, "lap_number");
  // The lap may stay or advance by one. A step back, a skipped lap or a NaN breaks continuity.
  if (!(prev_lap <= lap && lap <= prev_lap + 1.0)) return false;
  double car = pit_first_finite_extra(sample, {"car_id", "car_code"});
  double prev_car = pit_first_finite_extra(prev, {"car_id", "car_code"});
  if (std::isfinite(car) && std::isfinite(prev_car) && car != prev_car) return false;
  return is_active(sample);
}

// The common way out when samples cannot be compared: it ends the loading window and hands any
// stop in progress to pit_finish_stop.
value reset_path(object& section, const value& sample) {
  section.insert_or_assign("loading_until", 0.0);
  return pit_finish_stop(section, sample, true);
}

bool status_is(const object* record, std::string_view status) {
  if (!record) return false;
  const value* s = record->if_contains("status");
  return s && s->is_string() && s->get_string() == status;
}

// Handles a car that drives, and also a standing car found too far from its anchor. Without a
// current stop it clears the service window and reports no event; with one, it either finishes the
// stop or marks it as exiting.
value moving_step(object& section, const value& sample, double v, bool relocation) {
  if (!record_at(section, "current")) {
    // An entry only suggested by a sudden stop is given up once the car drives on.
    if (v > kMovingKph && !sample_at(section, "entry_candidate").is_null() &&
        !sessions::json_truthy(section.if_contains("entry_marker_seen"))) {
      section.insert_or_assign("entry_candidate", nullptr);
      section.insert_or_assign("entry_source", nullptr);
    }
    clear_service_window(section);
    return value();
  }
  // Normal driving off goes on to the exiting state. A standing car that drifted, or one that was
  // relocated, has no such drive to follow, so its stop ends here.
  if (v <= kMovingKph || relocation) return pit_finish_stop(section, sample, true);
  pit_mark_exiting(section, sample);
  return pit_service_confidence(record_at(section, "current"));
}

// The step proper, with the sample before this one (null or an object); the section's
// "previous" member is already in its place and is not read here.
value detect_with_previous(object& section, const value& sample, const value& prev) {
  double dt = prev.is_null() ? NAN : seconds_from(prev, sample);
  if (!passes_continuity(sample, prev, dt)) return reset_path(section, sample);
  double v = number_at(sample, "speed_kph");
  double x = number_at(sample, "pos_x");
  double z = number_at(sample, "pos_z");
  // The distance and speed tests below need all three values, so a gap in any of them is treated
  // like broken continuity.
  if (!std::isfinite(v) || !std::isfinite(x) || !std::isfinite(z))
    return reset_path(section, sample);

  double prev_v = number_at(prev, "speed_kph");
  double fastest = std::isnan(prev_v) ? v : std::max(v, prev_v);
  // At 72 km/h a step of 0.1 s covers 2 m, so up to 12 m passes as driving. The faster of the two
  // speeds is used so that braking does not look like a jump.
  double allowed = std::max(dt * fastest / 3.6 + kMinTravelM, kMinTravelM);
  // pit_planar_distance(prev, sample), with this sample's coordinates already at hand.
  double dx = number_at(prev, "pos_x") - x;
  double dz = number_at(prev, "pos_z") - z;
  bool relocation = std::sqrt(dx * dx + dz * dz) > allowed;
  const value* extras = json::get(sample, "extras");
  bool loading = extras && sessions::json_truthy(json::get(*extras, "loading"));
  // Only a loading screen explains a jump in position.
  if (relocation && !loading) return reset_path(section, sample);
  if (loading)
    section.insert_or_assign("loading_until",
                             json::num(sessions::sample_timestamp_seconds(sample) + kLoadingWindowS));

  // An exiting stop is handled wholly in this block, which returns on every path, so no new entry
  // or evidence is considered until it closes. The first relocation while moving sets the exit
  // marker, and the car must then keep moving for 0.5 s.
  if (status_is(record_at(section, "current"), "exiting")) {
    const value& exit_started = sample_at(section, "exit_started");
    if (!exit_started.is_null() && seconds_from(exit_started, sample) > kExitTimeoutS)
      return pit_finish_stop(section, sample, true);
    if (v > kMovingKph && relocation && sample_at(section, "exit_marker").is_null())
      section.insert_or_assign("exit_marker", sample);
    // Fetched after the possible write above, so a marker set by this very sample is seen.
    const value& marker = sample_at(section, "exit_marker");
    if (marker.is_null()) return value();
    if (v <= kMovingKph) {
      // Standing again cancels the marker; a later relocation has to set a new one.
      section.insert_or_assign("exit_marker", nullptr);
      return value();
    }
    if (seconds_from(marker, sample) >= kExitConfirmS) {
      // A copy, because marker refers into the section that pit_finish_stop is given to change.
      // The stop is closed with the marker sample, not with the later one that confirmed it.
      value closing = marker;
      return pit_finish_stop(section, closing, false);
    }
    return value();
  }

  if (!record_at(section, "current")) {
    const value& candidate = sample_at(section, "entry_candidate");
    // An entry that led to no stop within the limit is dropped, so that it cannot be attached to a
    // much later one.
    if (!candidate.is_null() && seconds_from(candidate, sample) > kEntryTimeoutS) {
      section.insert_or_assign("entry_candidate", nullptr);
      section.insert_or_assign("entry_marker_seen", false);
      section.insert_or_assign("entry_source", nullptr);
    }
    if (relocation) {
      // A candidate from an earlier sudden stop is kept, since it lies closer to the real entry;
      // the relocation then only confirms it.
      if (sample_at(section, "entry_candidate").is_null()) {
        section.insert_or_assign("entry_candidate", sample);
        section.insert_or_assign("entry_source", "loading_relocation");
      }
      // Once set, this keeps moving_step from discarding the candidate when the car drives on.
      section.insert_or_assign("entry_marker_seen", true);
    } else if (sample_at(section, "entry_candidate").is_null() && v <= kMovingKph &&
               prev_v >= kSuddenStopFromKph && number_at(sample, "throttle") <= 1.0 &&
               number_at(sample, "brake") <= 1.0) {
      // Reached when speed falls from at least 30 to at most 1 km/h between two neighbouring
      // samples with both pedals nearly released, for example 80 to 0.
      section.insert_or_assign("entry_candidate", sample);
      section.insert_or_assign("entry_source", "telemetry_freeze_before_loading");
    }
  }

  if (v > kMovingKph) return moving_step(section, sample, v, relocation);

  // The anchor is where the standing period began. More than 2 m away the car no longer stands in
  // the same place, whatever its speed says.
  if (!sample_at(section, "anchor").is_null() &&
      pit_planar_distance(sample_at(section, "anchor"), sample) > kAnchorDriftM)
    return moving_step(section, sample, v, relocation);
  // The first standing sample becomes its own anchor, so the standing time starts at zero.
  if (sample_at(section, "anchor").is_null()) section.insert_or_assign("anchor", sample);
  double stationary = seconds_from(sample_at(section, "anchor"), sample);
  double now = sessions::sample_timestamp_seconds(sample);
  // Both trackers run before the ages are taken, so a time they write in this step is already
  // counted.
  pit_track_fuel(section, sample, prev);
  pit_track_tyres(section, sample, prev, now, stationary);
  double refuel_age = now - number_at(section, "refuel_since");
  double tyre_age = now - number_at(section, "tyre_reset_at");

  bool event_due = false;
  // A stop opens only after 1 s of standing and with fuel or tyre evidence that is old enough. A
  // NaN age fails its comparison, so one kind of evidence suffices.
  if (stationary >= kStandingForStopS &&
      (refuel_age >= kEvidenceAgeS || tyre_age >= kEvidenceAgeS) &&
      !record_at(section, "current")) {
    pit_open_stop(section, sample);
    event_due = true;
  }
  // Tested again rather than in an else branch, so a stop opened just above receives its evidence
  // in the same step. Both causes together still yield one event.
  if (record_at(section, "current") && pit_apply_evidence(section, refuel_age, tyre_age))
    event_due = true;
  return event_due ? pit_service_confidence(record_at(section, "current")) : value();
}

} // namespace

value pit_detect_step(object& section, const value& sample) {
  value* kept = section.if_contains("previous");
  if (!kept || !kept->is_object()) {
    // With nothing to compare against, the step takes the reset path, so the first sample only
    // sets the baseline.
    section.insert_or_assign("previous", sample);
    return detect_with_previous(section, sample, value());
  }
  // The previous sample is taken out for the step (its member stays, null, in its place) and then
  // overwritten with this one, reusing its memory: consecutive samples share their shape, so this
  // saves a deep copy and a teardown per sample.
  value prev = std::move(*kept);
  value event = detect_with_previous(section, sample, prev);
  json::assign_reusing(prev, sample);
  // Put back only after the step, so the next call finds this sample as its predecessor.
  section.insert_or_assign("previous", std::move(prev));
  return event;
}

std::expected<value, std::string> pit_update_section(value& state, const value& sample) {
  object* section = state.if_object();
  if (!section) return std::unexpected(std::string("Missing pit state"));
  // A sample that is no object carries nothing the detector could read: it counts as missing.
  static const value kMissing;
  // The null also becomes the stored previous sample, so the sample after it has no predecessor
  // and resets the detector as well.
  return pit_detect_step(*section, sample.is_object() ? sample : kMissing);
}

json::Result pit_dispatch(const value& request) {
  static const value kMissing;
  const value* state = json::get(request, "state");
  const value* sample = json::get(request, "sample");
  // A copy is updated and returned, so the caller must send it with the next sample. Unlike a live
  // operation, a missing or null state is an error here.
  value section = state ? *state : value();
  auto event = pit_update_section(section, sample ? *sample : kMissing);
  if (!event) return std::unexpected(std::move(event.error()));
  object answer;
  answer["state"] = std::move(section);
  answer["event"] = std::move(*event);
  return answer;
}

} // namespace quill::live
