// The sample, motion and track map payloads of the live events.
#include "presentation/presentation.hpp"

#include "engine/recording.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>

namespace quill::presentation {

namespace {

// Copies the values whatever their type. A missing member is written as null, so the payload has
// the same names for every sample.
void copy_members(json::object& to, const json::value& from,
                  std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    to.emplace(name, read::member(from, name));
}

// Unlike copy_members, puts each value through the numeric rule, so anything that does not read as
// a finite number becomes null.
void number_members(json::object& to, const json::value& from,
                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    to.emplace(name, read::number(from, name));
}

} // namespace

// Builds the nested objects first and then moves them into the outer one. `state` supplies what
// the engine has worked out, while `sample` and its extras supply the moment's raw readings.
json::value presentation_sample_payload(const json::value& state, const json::value& sample,
                                        const json::value& track, const json::value& progress,
                                        const json::value& pit, const json::value& row) {
  const json::value& extras = read::member(sample, "extras");

  json::object dynamics;
  dynamics.reserve(8);
  // The height is reported here under its own name; the other two coordinates, pos_x and pos_z, go
  // to the top level of the payload at the end.
  dynamics.emplace("altitude_m", read::member(sample, "pos_y"));
  number_members(dynamics, extras,
                 {"velocity_x", "velocity_z", "yaw_rate", "steering_rate_deg_s", "clutch_pct",
                  "clutch_engagement_pct", "gearbox_rpm"});

  json::object indicators;
  indicators.reserve(8);
  copy_members(indicators, extras,
               {"tcs_active", "asm_active", "handbrake_active", "lights_active", "high_beam_active",
                "rev_limiter_active", "has_turbo", "on_track"});

  json::object race;
  race.reserve(8);
  race.emplace("state", read::member(state, "race_state"));
  auto total_laps = live::json_first_int(&extras, {"total_laps"});
  race.emplace("total_laps", total_laps ? json::value(*total_laps) : json::value(nullptr));
  copy_members(race, state, {"grid_position", "grid_size"});
  number_members(race, extras,
                 {"time_of_day_s", "theoretical_vmax_kph", "rpm_alert_min", "rpm_alert_max"});

  json::object gforce;
  gforce.reserve(7);
  gforce.emplace("lat", read::member(state, "lat_g"));
  gforce.emplace("lon", read::member(state, "lon_g"));
  gforce.emplace("vertical", read::number(extras, "vertical_g"));
  // Tests the lateral_g reading in the extras, not the "lat" value above, which comes from the
  // engine state. The two can differ, so "lat" may hold a number while this is false.
  gforce.emplace("available", std::isfinite(sessions::json_to_f64(json::get(extras, "lateral_g"))));
  copy_members(gforce, state, {"peak_lat_3s", "peak_brake_3s", "peak_accel_3s"});

  json::object o;
  // 17 members are placed one by one and 11 are copied from the sample, which makes the 28.
  o.reserve(28);
  o.emplace("steering_available", sessions::json_truthy(json::get(extras, "steering_available")));
  o.emplace("packet_format", read::member(extras, "packet_format"));
  o.emplace("wheel_rotation_rad", read::number(extras, "wheel_rotation_rad"));
  o.emplace("analysis_channels", engine::recording_sample_channels(sample));
  o.emplace("race", std::move(race));
  o.emplace("dynamics", std::move(dynamics));
  o.emplace("indicators", std::move(indicators));
  o.emplace("track_name", track);
  o.emplace("current_lap_time_s", read::member(state, "current_lap_time_s"));
  o.emplace("progress_ratio", progress);
  o.emplace("gforce", std::move(gforce));
  o.emplace("pit_stop", pit);
  // These are the same builders that presentation_dispatch calls for the single metrics, so a
  // metric asked for alone agrees with the one inside this payload for the same inputs.
  o.emplace("tyres", presentation_chassis_metrics(sample));
  o.emplace("fuel", presentation_fuel_metrics(state, sample));
  o.emplace("course", presentation_course_metrics(sample));
  o.emplace("car", presentation_car_info(sample, row));
  o.emplace("engine_aux", presentation_engine_metrics(sample));
  copy_members(o, sample,
               {"session_id", "lap_number", "lap_distance_m", "speed_kph", "rpm", "throttle",
                "brake", "gear", "steering", "pos_x", "pos_z"});
  return o;
}

// Starts from 11 fixed members and then lays the members of `delta` and `prediction` over them.
// Either may be null or another type, in which case it adds nothing.
json::value presentation_motion_payload(const json::value& state, const json::value& sample,
                                        const json::value& progress, const json::value& delta,
                                        const json::value& prediction) {
  const json::value& extras = read::member(sample, "extras");
  const json::object* delta_obj = delta.if_object();
  // Merged after `delta`, so its value stays when both carry the same name. The merge replaces
  // whole members: an "engine" object in either one would take the place of the one built here,
  // not be combined with it.
  const json::object* prediction_obj = prediction.if_object();

  json::object o;
  // An upper bound: names that occur more than once share one place, so the finished object may be
  // smaller.
  o.reserve(11 + (delta_obj ? delta_obj->size() : 0) +
            (prediction_obj ? prediction_obj->size() : 0));
  copy_members(o, sample, {"session_id", "lap_number"});
  o.emplace("race_state", read::member(state, "race_state"));
  o.emplace("is_partial", read::member(state, "ignore_first_lap_completion"));
  o.emplace("current_lap_time_s", read::member(state, "current_lap_time_s"));
  o.emplace("progress_ratio", progress);
  copy_members(o, sample, {"throttle", "brake"});
  o.emplace("clutch_pct", read::number(extras, "clutch_pct"));

  // Mixes three sources: the current speed, revs and gear from the sample, the alert limit from
  // the extras and the maxima from the engine state.
  json::object engine;
  engine.reserve(6);
  copy_members(engine, sample, {"speed_kph", "rpm", "gear"});
  engine.emplace("rpm_alert_max", read::number(extras, "rpm_alert_max"));
  copy_members(engine, state, {"max_speed_kph", "max_rpm"});
  o.emplace("engine", std::move(engine));

  json::object gforce;
  gforce.reserve(3);
  gforce.emplace("lat", read::member(state, "lat_g"));
  gforce.emplace("lon", read::member(state, "lon_g"));
  gforce.emplace("vertical", read::number(extras, "vertical_g"));
  o.emplace("gforce", std::move(gforce));

  // A name already present keeps its place and takes the newer value.
  for (const json::object* merged : {delta_obj, prediction_obj})
    if (merged)
      for (const auto& m : *merged)
        o[m.key()] = m.value();
  return o;
}

json::value presentation_signature_payload(const json::value& reference) {
  const json::array* list = nullptr;
  // Any "path" array is chosen over "points", even when it turns out to hold no usable point; the
  // result is then null and "points" is not tried.
  if (const json::array* path = json::get_array(reference, "path"))
    list = path;
  else
    list = json::get_array(reference, "points");
  if (!list) return nullptr;

  json::array points;
  points.reserve(list->size());
  // These zeros never reach the payload: the first usable point overwrites all four, and without
  // one the function returns null.
  double min_x = 0, max_x = 0, min_z = 0, max_z = 0;
  for (const json::value& element : *list) {
    const json::array* pair = element.if_array();
    // Elements that are not arrays of at least two values are skipped without failing the outline.
    // Values after the second are ignored.
    if (!pair || pair->size() < 2) continue;
    double x = sessions::json_to_f64((*pair)[0]);
    double z = sessions::json_to_f64((*pair)[1]);
    // One unusable coordinate drops the whole point, which also keeps NaN and infinity out of the
    // extent.
    if (!std::isfinite(x) || !std::isfinite(z)) continue;
    // The first point seeds the extent. With points (120, 40) and (150, 10), min_x becomes 120 and
    // min_z 10; starting from zero would wrongly stretch both to 0.
    if (points.empty()) {
      min_x = max_x = x;
      min_z = max_z = z;
    } else {
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_z = std::min(min_z, z);
      max_z = std::max(max_z, z);
    }
    points.push_back(json::array{x, z});
  }
  // Must come before the points are moved into the payload, and it ensures that the computed
  // extent below belongs to at least one point.
  if (points.empty()) return nullptr;

  json::object o;
  o.reserve(5);
  o.emplace("path", std::move(points));
  // The reference's own extent wins whenever it is present, even when it does not read.
  auto bound = [&](std::string_view name, double computed) {
    const json::value* own = json::get(reference, name);
    // A reference with min_x of -5 keeps -5 even if the points start at 120. Each bound is decided
    // on its own, so given and computed bounds can stand side by side.
    o.emplace(name, own ? json::num(sessions::json_to_f64(*own)) : json::value(computed));
  };
  bound("min_x", min_x);
  bound("max_x", max_x);
  bound("min_z", min_z);
  bound("max_z", max_z);
  return o;
}

} // namespace quill::presentation
