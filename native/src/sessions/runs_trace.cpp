// Lap trace and driving summary.
#include "sessions/runs.hpp"

#include "engine/recording.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill::sessions {

namespace {

// A number, true 1 or false 0; nothing for any other kind.
std::optional<double> number_or_bool(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->get_bool() ? 1.0 : 0.0;
  return json::as_number(*v);
}

// Negative and NaN readings fail the comparison and become 0, so they cannot affect the maximum
// speed.
double speed_reading(const json::value& sample) {
  const double v = number_or_bool(json::get(sample, "speed_kph")).value_or(0.0);
  return v > 0.0 ? v : 0.0;
}

// A pedal reading in percent; an unreadable pedal counts as fully pressed.
double pedal_reading(const json::value& sample, std::string_view key) {
  const auto v = number_or_bool(json::get(sample, key));
  // NaN has to be caught before `clamp`, which would hand it through and spoil the averages.
  if (!v || std::isnan(*v)) return 100.0;
  return std::clamp(*v, 0.0, 100.0);
}

const json::value& copy_of(const json::value& sample, std::string_view key) {
  static const json::value kNull;
  const json::value* v = json::get(sample, key);
  return v ? *v : kNull;
}
// Rejects temporaries, because the returned reference may point into the sample.
const json::value& copy_of(const json::value&&, std::string_view key) = delete;

} // namespace

// Walks the samples once, counting samples and transitions, and turns the counts into percentages
// at the end. The percentages are shares of samples, not of time.
DrivingSummary lap_driving_summary(std::span<const json::value> samples) {
  DrivingSummary s;
  const std::size_t n = samples.size();
  // Returns before the divisions by the sample count. The text matches what zero counts would
  // produce below.
  if (n == 0) {
    s.events_summary = "0F \u00B7 0B \u00B7 0BZ";
    return s;
  }
  // The readings are kept for `exact_sum` after the loop, and the brake loop step also looks back
  // at the previous reading.
  std::vector<double> throttle(n), brake(n);
  std::size_t coast = 0, full_throttle = 0, brake_on = 0;
  std::int64_t previous_gear = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const json::value& sample = samples[i];
    s.vmax_kph = std::max(s.vmax_kph, speed_reading(sample));
    throttle[i] = pedal_reading(sample, "throttle");
    brake[i] = pedal_reading(sample, "brake");
    // An unreadable pedal reads as 100, so such a sample never counts as coasting.
    if (throttle[i] < 3.0 && brake[i] < 3.0) ++coast;
    if (throttle[i] >= 95.0) ++full_throttle;
    if (brake[i] >= 10.0) ++brake_on;
    // A zone starts where the brake reaches 10 from below, or on the first sample if it is already
    // there. Readings 0, 20, 30, 5, 15 give two zones and three braking samples.
    if (brake[i] >= 10.0 && (i == 0 || brake[i - 1] < 10.0)) ++s.brake_zones;

    const std::int64_t gear = json_int_or_zero(json::get(sample, "gear"));
    // Both gears must be 1 or higher, so changes into or out of 0 are not shifts: 2, 3, 0, 4
    // counts only the step from 2 to 3.
    if (i > 0 && gear != previous_gear && previous_gear >= 1 && gear >= 1) {
      ++s.gear_shifts;
      if (gear > previous_gear)
        ++s.upshifts;
      else
        ++s.downshifts;
    }
    // Updated even when the gear is 0, so shifts are judged between neighbouring samples and not
    // across a gap.
    previous_gear = gear;
  }
  const double count = static_cast<double>(n);
  s.avg_throttle = exact_sum(throttle) / count;
  s.avg_brake = exact_sum(brake) / count;
  s.coast_pct = static_cast<double>(coast) / count * 100.0;
  s.full_throttle_pct = static_cast<double>(full_throttle) / count * 100.0;
  s.brake_on_pct = static_cast<double>(brake_on) / count * 100.0;
  s.events_summary = std::to_string(s.upshifts) + "F \u00B7 " + std::to_string(s.downshifts) +
                     "B \u00B7 " + std::to_string(s.brake_zones) + "BZ";
  return s;
}

namespace {

// `channel_of(j)` gives the channel object of sample j, or nullptr for none.
template <class ChannelOf>
json::array trace_points(std::span<const json::value> samples, std::span<const std::size_t> breaks,
                         ChannelOf&& channel_of) {
  const std::size_t n = samples.size();
  json::array points;
  if (n == 0) return points;
  // Rounds (n - 1) / 599 up, which limits the evenly spaced points to 600 including the last: n =
  // 3000 gives step 6, so 500 points plus sample 2999. Points kept for breaks come on top.
  const std::size_t step = std::max<std::size_t>(1, (n - 1 + 598) / 599);
  // Both sides of a break are kept, so every break shows as two adjacent points.
  std::vector<bool> keep(n, false);
  // A break is the index of the first sample after it. Index 0 has no sample before it, index `n`
  // keeps just the last sample, and larger ones are ignored.
  for (std::size_t b : breaks) {
    if (b < n) keep[b] = true;
    if (b >= 1 && b - 1 < n) keep[b - 1] = true;
  }
  // The first sample's time stamp is the origin of every point without an elapsed time; it is
  // read once rather than once per point.
  const auto first_time = parse_sample_timestamp(json::get(samples[0], "timestamp"));
  for (std::size_t j = 0; j < n; ++j) {
    if (!(j % step == 0 || j == n - 1 || keep[j])) continue;
    const json::value& sample = samples[j];

    // The sample's own elapsed time wins whenever the key is present. Otherwise the distance from
    // the first time stamp is used, and NaN if either stamp cannot be parsed.
    double t = 0.0;
    const json::object* extras = json::get_object(sample, "extras");
    if (const json::value* elapsed = extras ? extras->if_contains("lap_elapsed_s") : nullptr)
      t = json_to_f64(*elapsed);
    else if (const auto time = parse_sample_timestamp(json::get(sample, "timestamp"));
             time && first_time)
      t = instant_seconds_between(*time, *first_time);
    else
      t = std::numeric_limits<double>::quiet_NaN();
    // Positive infinity becomes null. Negative times and NaN fail `t > 0` and become 0.
    json::value time_s =
        std::isinf(t) && t > 0 ? json::value(nullptr) : json::value(t > 0 ? t : 0.0);

    json::value gear = nullptr;
    if (const auto g = number_or_bool(json::get(sample, "gear"))) gear = *g;

    // Asked for kept samples only, after the skip above, so no channels are built for dropped
    // ones.
    const json::object* ch = channel_of(j);
    json::object point;
    point.reserve(8 + (ch ? ch->size() : 0));
    point["x"] = copy_of(sample, "pos_x");
    point["z"] = copy_of(sample, "pos_z");
    point["speed"] = copy_of(sample, "speed_kph");
    point["throttle"] = copy_of(sample, "throttle");
    point["brake"] = copy_of(sample, "brake");
    point["time_s"] = std::move(time_s);
    point["gear"] = std::move(gear);
    point["rpm"] = copy_of(sample, "rpm");
    // Channels are written last, so one that shares a name with a field above replaces its value.
    if (ch)
      for (const auto& m : *ch)
        point[m.key()] = m.value();
    points.emplace_back(std::move(point));
  }
  return points;
}

} // namespace

json::array lap_trace_points(std::span<const json::value> samples,
                             std::span<const std::size_t> breaks,
                             std::span<const json::value> channels) {
  // Channels match samples by index. A list that is too short, or an entry that is not an object,
  // adds nothing to the point.
  return trace_points(samples, breaks, [&](std::size_t j) -> const json::object* {
    return j < channels.size() ? channels[j].if_object() : nullptr;
  });
}

json::array lap_trace_points(std::span<const json::value> samples,
                             std::span<const std::size_t> breaks) {
  // Lives outside the lambda so that the returned pointer stays valid after the call. Each call
  // overwrites it, which works because `trace_points` copies the channels before asking for the
  // next sample.
  json::object made;
  return trace_points(samples, breaks, [&](std::size_t j) -> const json::object* {
    made = engine::recording_sample_channels(samples[j]);
    return &made;
  });
}

} // namespace quill::sessions
