// Per-sample analysis channels and the member-name sets a lap's channel list is made of.
#include "engine/recording.hpp"

#include "engine/recording_detail.hpp"
#include "sessions/values.hpp"

#include <algorithm>

namespace quill::engine {

// The order of this table is a contract. Positions in it are the channel numbers, and
// recording_detail.hpp hard-codes some of them: 10 for trace_break, and 0, 1, 2 and 9 for the
// motion estimates. Inserting or moving a name means updating those constants and kChannelCount.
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
    // The wheel runs fastest, so surface_code_fl is channel 29, surface_code_fr 30 and slip_fl 37;
    // 29 + 6 x 4 gives the 53 of kChannelCount. The plain "slip" at position 3 is a separate
    // channel.
    for (const char* base : {"surface_code", "torque_vector_raw", "slip", "wheel_speed_mps",
                             "suspension_mm", "tyre_temp"})
      for (const char* wheel : {"fl", "fr", "rl", "rr"})
        t.push_back(std::string(base) + "_" + wheel);
    return t;
  }();
  return names;
}

// The index stores views, not copies, of the channel names. They stay valid because the table they
// point into is static and never changes after it is built.
const NameIndex& channel_extras_index() {
  static const NameIndex index = [] {
    std::vector<std::string_view> names(recording_channel_names().begin(),
                                        recording_channel_names().end());
    // These follow the 53 channels in the order of kSteeringAvailable (53) to kLapElapsedExtra
    // (57), so both lists must change together. "steering" is missing because it is read from the
    // sample itself, not from its extras.
    names.insert(names.end(), {"steering_available", "brake_output_available", "brake_output_pct",
                               "packet_id", "lap_elapsed_s"});
    return NameIndex(names);
  }();
  return index;
}

bool drops_motion_estimates(const ChannelExtras& found) {
  return sessions::json_truthy(found[kTraceBreak]);
}

// Gives back a pointer into the sample, valid only as long as the sample is, or nullptr when the
// flag is not truthy or the value is neither a number nor a boolean.
const json::value* admitted_steering(const ChannelExtras& found, const json::value* steering) {
  return sessions::json_truthy(found[kSteeringAvailable]) && is_channel_value(steering) ? steering
                                                                                        : nullptr;
}

std::optional<double> admitted_brake_output(const ChannelExtras& found) {
  if (!sessions::json_truthy(found[kBrakeOutputAvailable])) return std::nullopt;
  const double pct = sessions::json_to_f64(found[kBrakeOutputPct]);
  // Both ends are admitted, so 100 passes and 100.5 does not. NaN fails both comparisons and is
  // left out as well.
  if (pct >= 0.0 && pct <= 100.0) return pct;
  return std::nullopt;
}

// Sorts channel numbers by name and keeps the result in both directions, so column_of and
// channel_at are inverses of each other. For example, "abs_release_pct" is channel 16 and sorts
// first, so channel_at[0] is 16 and column_of[16] is 0.
const ChannelLayout& channel_layout() {
  static const ChannelLayout layout = [] {
    std::array<std::string, kPossibleChannels> names;
    // The copy fills places 0 to 52 and leaves exactly two for the names below. A table longer
    // than kChannelCount would have its last names overwritten or run past the array.
    std::copy(recording_channel_names().begin(), recording_channel_names().end(), names.begin());
    names[kSteeringChannel] = "steering";
    names[kBrakeOutputChannel] = "brake_output_pct";
    ChannelLayout l;
    for (std::size_t k = 0; k < kPossibleChannels; ++k)
      l.channel_at[k] = k;
    std::sort(l.channel_at.begin(), l.channel_at.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    for (std::size_t c = 0; c < kPossibleChannels; ++c) {
      l.sorted_names[c] = names[l.channel_at[c]];
      l.column_of[l.channel_at[c]] = c;
    }
    return l;
  }();
  return layout;
}

namespace {

// Stores a number or boolean without the JSON library's general copy (scalars are built inline).
void emplace_scalar(json::object& out, std::string_view name, const json::value& v) {
  switch (v.kind()) {
  case json::kind::bool_:
    out.emplace(name, v.get_bool());
    break;
  case json::kind::int64:
    out.emplace(name, v.get_int64());
    break;
  case json::kind::uint64:
    out.emplace(name, v.get_uint64());
    break;
  case json::kind::double_:
    out.emplace(name, v.get_double());
    break;
  default:
    // Callers pass only values that is_channel_value or admitted_steering let through, so this
    // general copy is a fallback for other kinds.
    out.emplace(name, v);
    break;
  }
}

} // namespace

json::object recording_sample_channels(const json::value& sample,
                                       boost::json::storage_ptr storage) {
  json::object out(std::move(storage));
  const json::object* extras = json::get_object(sample, "extras");
  // Without extras there are no availability flags either, so a sample's own "steering" is not
  // copied.
  if (!extras) return out;
  ChannelExtras found;
  pick_members(*extras, channel_extras_index(), found);
  const auto& names = recording_channel_names();
  // Room for the 53 channels plus steering and brake output, so the object does not regrow while
  // it is filled.
  out.reserve(kChannelCount + 2);
  // Stops before the flag and helper members picked in the same walk, so a raw "brake_output_pct"
  // is never copied here; it enters only through the range check below. for_each_sample_channel
  // applies the same rules without building the object, so a change to either must be made in
  // both.
  for (std::size_t i = 0; i < kChannelCount; ++i)
    if (is_channel_value(found[i])) emplace_scalar(out, names[i], *found[i]);
  // The g and yaw estimates are derived across the gap that a trace break marks, so they would
  // show a spike that never happened.
  if (drops_motion_estimates(found))
    for (const char* name : {"lateral_g", "longitudinal_g", "vertical_g", "yaw_rate"})
      json::erase_swap_last(out, name);
  // Testing the flag first spares samples without steering the lookup of the member.
  if (sessions::json_truthy(found[kSteeringAvailable]))
    if (const json::value* steering = admitted_steering(found, json::get(sample, "steering")))
      emplace_scalar(out, "steering", *steering);
  if (const auto pct = admitted_brake_output(found)) out.emplace("brake_output_pct", *pct);
  return out;
}

std::vector<std::string> recording_member_name_set(std::span<const json::value> objects) {
  // An object that lists the same names in the same order as the one before it is skipped. The
  // names are held as views into the objects until the sorted copies are made.
  return collect_name_set(objects.size(), [&](std::size_t i) { return &objects[i]; });
}

} // namespace quill::engine
