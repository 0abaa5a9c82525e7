// Per-sample analysis channels and the member-name sets a lap's channel list is made of.
#include "engine/recording.hpp"

#include "engine/recording_detail.hpp"
#include "sessions/values.hpp"

namespace quill::engine {

const std::vector<std::string>& recording_channel_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> t = {"lateral_g",
                                  "longitudinal_g",
                                  "vertical_g",
                                  "slip",
                                  "tcs_active",
                                  "wheel_lock_estimated",
                                  "wheel_spin_estimated",
                                  "fuel_level",
                                  "body_height_m",
                                  "yaw_rate",
                                  "trace_break",
                                  "pit_active",
                                  "body_slip_deg",
                                  "suggested_gear",
                                  "throttle_output_pct",
                                  "tcs_cut_pct",
                                  "abs_release_pct",
                                  "sway_raw",
                                  "heave_raw",
                                  "surge_raw",
                                  "energy_recovery_raw",
                                  "wheelbase_m",
                                  "wheel_steering_rad_fl",
                                  "wheel_steering_rad_fr",
                                  "asm_active",
                                  "handbrake_active",
                                  "rev_limiter_active",
                                  "race_position",
                                  "time_of_day_s"};
    for (const char* base : {"surface_code", "torque_vector_raw", "slip", "wheel_speed_mps",
                             "suspension_mm", "tyre_temp"})
      for (const char* wheel : {"fl", "fr", "rl", "rr"})
        t.push_back(std::string(base) + "_" + wheel);
    return t;
  }();
  return names;
}

namespace {

// The channel table followed by the three members that only the rules read.
constexpr std::size_t kChannelCount = 53;
constexpr std::size_t kTraceBreak = 10;
constexpr std::size_t kSteeringAvailable = kChannelCount;
constexpr std::size_t kBrakeOutputAvailable = kChannelCount + 1;
constexpr std::size_t kBrakeOutputPct = kChannelCount + 2;

const NameIndex& extras_index() {
  static const NameIndex index = [] {
    std::vector<std::string_view> names(recording_channel_names().begin(),
                                        recording_channel_names().end());
    names.insert(names.end(), {"steering_available", "brake_output_available", "brake_output_pct"});
    return NameIndex(names);
  }();
  return index;
}

} // namespace

json::object recording_sample_channels(const json::value& sample,
                                       boost::json::storage_ptr storage) {
  json::object out(std::move(storage));
  const json::object* extras = json::get_object(sample, "extras");
  if (!extras) return out;
  std::array<const json::value*, kChannelCount + 3> found;
  pick_members(*extras, extras_index(), found);
  const auto& names = recording_channel_names();
  out.reserve(kChannelCount + 2);
  for (std::size_t i = 0; i < kChannelCount; ++i) {
    const json::value* v = found[i];
    if (v && (v->is_number() || v->is_bool())) out.emplace(names[i], *v);
  }
  // The g and yaw estimates are derived across the gap that a trace break marks, so they would
  // show a spike that never happened.
  if (sessions::json_truthy(found[kTraceBreak]))
    for (const char* name : {"lateral_g", "longitudinal_g", "vertical_g", "yaw_rate"})
      json::erase_swap_last(out, name);
  if (sessions::json_truthy(found[kSteeringAvailable])) {
    const json::value* steering = json::get(sample, "steering");
    if (steering && (steering->is_number() || steering->is_bool()))
      out.emplace("steering", *steering);
  }
  if (sessions::json_truthy(found[kBrakeOutputAvailable])) {
    const double pct = sessions::json_to_f64(found[kBrakeOutputPct]);
    if (pct >= 0.0 && pct <= 100.0) out.emplace("brake_output_pct", pct);
  }
  return out;
}

std::vector<std::string> recording_member_name_set(std::span<const json::value> objects) {
  return collect_name_set(objects.size(), [&](std::size_t i) { return &objects[i]; });
}

} // namespace quill::engine
