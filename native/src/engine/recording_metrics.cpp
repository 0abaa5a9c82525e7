// A completed lap summed up: fuel and refuel, the largest lateral g, the active times of the
// traction-control, lock and spin flags, the lap's channel list and the metric sources.
#include "engine/recording.hpp"

#include "engine/recording_detail.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace quill::engine {

namespace {

double fuel_level(const json::value& sample) {
  return sessions::json_to_f64(extras_member(sample, "fuel_level"));
}

bool fuel_level_valid(double level) { return std::isfinite(level) && level >= 0.0; }

// The low 32 bits of a counter already known to be finite, after truncation toward zero; fmod is
// exact, so this holds for counters beyond any integer type too.
std::uint32_t counter_low_bits(double counter) {
  double r = std::fmod(std::trunc(counter), 4294967296.0);
  if (r < 0.0) r += 4294967296.0;
  return static_cast<std::uint32_t>(r);
}

struct FuelSummary {
  json::value used, start, end, has_refuel;
};

FuelSummary summarise_fuel(std::span<const json::value> samples, double threshold) {
  const double first = fuel_level(samples.front());
  const double last = fuel_level(samples.back());
  bool all_valid = true;
  bool refuelled = false;
  std::optional<double> lowest;
  if (std::isfinite(first)) lowest = first;
  for (const json::value& sample : samples) {
    const double level = fuel_level(sample);
    if (!fuel_level_valid(level)) all_valid = false;
    if (!std::isfinite(level)) continue;
    if (!lowest) {
      // The first readable level after an unreadable start only sets the baseline.
      lowest = level;
      continue;
    }
    if (level - *lowest >= threshold) refuelled = true;
    lowest = std::min(*lowest, level);
  }
  FuelSummary out;
  out.used = (all_valid && !refuelled && first >= last) ? json::value(first - last) : nullptr;
  out.start = std::isfinite(first) ? json::value(first) : nullptr;
  out.end = std::isfinite(last) ? json::value(last) : nullptr;
  out.has_refuel = all_valid ? json::value(refuelled) : nullptr;
  return out;
}

json::value largest_lateral_g(std::span<const json::value> channels) {
  std::optional<double> largest;
  for (const json::value& c : channels) {
    const json::value* g = json::get(c, "lateral_g");
    if (!g || !g->is_number()) continue;
    const double magnitude = std::fabs(*json::as_number(*g));
    if (!largest || magnitude > *largest) largest = magnitude;
  }
  return largest ? json::value(*largest) : json::value(nullptr);
}

}  // namespace

std::expected<json::value, std::string> recording_flag_active_seconds(
    std::span<const json::value> samples, std::span<const std::string> channel_set,
    std::string_view name) {
  if (!std::binary_search(channel_set.begin(), channel_set.end(), name)) return nullptr;
  double total = 0.0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const json::value& a = samples[i - 1];
    const json::value& b = samples[i];
    if (sessions::json_truthy(extras_member(b, "trace_break"))) continue;
    if (sessions::json_truthy(extras_member(a, "pit_active"))) continue;
    if (sessions::json_truthy(extras_member(b, "pit_active"))) continue;
    if (!sessions::json_truthy(extras_member(a, name))) continue;
    double dt;
    const json::value* id_a = extras_member(a, "packet_id");
    const json::value* id_b = extras_member(b, "packet_id");
    if (id_a && id_b) {
      const double ca = sessions::json_to_f64(*id_a);
      const double cb = sessions::json_to_f64(*id_b);
      if (!std::isfinite(ca) || !std::isfinite(cb))
        return std::unexpected(std::string("Invalid packet counter"));
      dt = static_cast<double>(static_cast<std::uint32_t>(counter_low_bits(cb) -
                                                          counter_low_bits(ca))) /
           60.0;
    } else {
      dt = sessions::sample_seconds_between(b, a);
    }
    if (dt > 0.0 && dt <= 0.5 && !sessions::json_truthy(extras_member(a, "paused"))) total += dt;
  }
  return json::value(total);
}

std::expected<json::object, std::string> recording_analysis_channels(
    std::span<const json::value> samples, std::span<const json::value> channels,
    double refuel_threshold) {
  if (samples.empty()) return std::unexpected(std::string("No samples"));
  const std::vector<std::string> channel_set = recording_member_name_set(channels);
  json::value lateral_g_max = largest_lateral_g(channels);
  FuelSummary fuel = summarise_fuel(samples, refuel_threshold);

  json::value active[3];
  const char* const flags[3] = {"tcs_active", "wheel_lock_estimated", "wheel_spin_estimated"};
  for (int k = 0; k < 3; ++k) {
    auto seconds = recording_flag_active_seconds(samples, channel_set, flags[k]);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    active[k] = std::move(*seconds);
  }

  json::object out;
  out.reserve(10);
  out.emplace("fuel_used_l", std::move(fuel.used));
  out.emplace("fuel_start_l", std::move(fuel.start));
  out.emplace("fuel_end_l", std::move(fuel.end));
  out.emplace("has_refuel", std::move(fuel.has_refuel));
  out.emplace("lateral_g_max", std::move(lateral_g_max));
  out.emplace("tcs_active_s", std::move(active[0]));
  out.emplace("wheel_lock_s", std::move(active[1]));
  out.emplace("wheel_spin_s", std::move(active[2]));
  json::array names;
  names.reserve(channel_set.size());
  for (const std::string& n : channel_set) names.emplace_back(n);
  out.emplace("channels", std::move(names));
  const bool has_brake_output =
      std::binary_search(channel_set.begin(), channel_set.end(), "brake_output_pct");
  json::object sources;
  sources.emplace("lateral_g", "velocity_derivative_60hz");
  sources.emplace("slip", "wheel_speed_ratio");
  sources.emplace("wheel_lock", "estimated");
  sources.emplace("tcs_active", "packet_flag");
  sources.emplace("brake_output_pct", has_brake_output ? "packet_0x13d_live_only" : "unavailable");
  sources.emplace("abs", "unavailable");
  sources.emplace("surface", "unavailable");
  out.emplace("metric_sources", std::move(sources));
  return out;
}

}  // namespace quill::engine
