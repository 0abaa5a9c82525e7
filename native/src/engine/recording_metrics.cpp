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

// The order is shared: `sample_facts` stores these flags in slots 0 to 2, and `lap_metrics` writes
// the same slots out as "tcs_active_s", "wheel_lock_s" and "wheel_spin_s". Reordering the names
// alone would swap the reported times.
constexpr const char* kFlagChannels[3] = {"tcs_active", "wheel_lock_estimated",
                                          "wheel_spin_estimated"};

// What the lap sums read of one sample's extras, gathered in one walk over them.
struct SampleFacts {
  // Points into the caller's samples, so the facts must not outlive them. It stays null when the
  // sample has no extras object.
  const json::value* packet_id = nullptr;
  double fuel_level = 0.0;
  bool trace_break = false;
  bool pit_active = false;
  bool paused = false;
  bool flags[3] = {false, false, false};
};

// Entry i describes sample i, including samples without extras; `active_seconds` relies on this
// when it indexes both spans together.
std::vector<SampleFacts> sample_facts(std::span<const json::value> samples) {
  // A name's position here is its slot in `found`, which the numbered reads below depend on; the
  // three flags start at slot 5.
  static const NameIndex index{"packet_id", "fuel_level",     "trace_break",    "pit_active",
                               "paused",    kFlagChannels[0], kFlagChannels[1], kFlagChannels[2]};
  std::vector<SampleFacts> facts(samples.size());
  std::array<const json::value*, 8> found;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A sample without extras skips the lookup, so without this reset it would inherit the
    // previous sample's members.
    found.fill(nullptr);
    if (const json::object* extras = json::get_object(samples[i], "extras"))
      pick_members(*extras, index, found);
    SampleFacts& f = facts[i];
    f.packet_id = found[0];
    f.fuel_level = sessions::json_to_f64(found[1]);
    f.trace_break = sessions::json_truthy(found[2]);
    f.pit_active = sessions::json_truthy(found[3]);
    f.paused = sessions::json_truthy(found[4]);
    for (int k = 0; k < 3; ++k)
      f.flags[k] = sessions::json_truthy(found[5 + k]);
  }
  return facts;
}

// An empty tank (0) is a valid level; NaN, infinities and negative levels are not.
bool fuel_level_valid(double level) { return std::isfinite(level) && level >= 0.0; }

// The low 32 bits of a counter already known to be finite, after truncation toward zero; fmod is
// exact, so this holds for counters beyond any integer type too.
std::uint32_t counter_low_bits(double counter) {
  double r = std::fmod(std::trunc(counter), 4294967296.0);
  // fmod keeps the sign of its first argument, and converting a negative double to an unsigned
  // type is undefined. A counter of -1 becomes 4294967295 here.
  if (r < 0.0) r += 4294967296.0;
  return static_cast<std::uint32_t>(r);
}

// Each member is JSON null when the lap's levels cannot support a figure.
struct FuelSummary {
  json::value used, start, end, has_refuel;
};

// Needs at least one sample, because it reads the front and the back; both public callers that
// lead here refuse an empty lap first.
FuelSummary summarise_fuel(std::span<const SampleFacts> samples, double threshold) {
  const double first = samples.front().fuel_level;
  const double last = samples.back().fuel_level;
  bool all_valid = true;
  bool refuelled = false;
  std::optional<double> lowest;
  if (std::isfinite(first)) lowest = first;
  for (const SampleFacts& sample : samples) {
    const double level = sample.fuel_level;
    if (!fuel_level_valid(level)) all_valid = false;
    if (!std::isfinite(level)) continue;
    if (!lowest) {
      // The first readable level after an unreadable start only sets the baseline.
      lowest = level;
      continue;
    }
    // The rise is measured from the lowest level so far, not from the previous sample, so a refuel
    // spread over many small steps still adds up. With a threshold of 2, the levels 30, 28, 29,
    // 30.5 count as a refuel, since 30.5 - 28 = 2.5.
    if (level - *lowest >= threshold) refuelled = true;
    lowest = std::min(*lowest, level);
  }
  FuelSummary out;
  // One invalid level anywhere makes both the usage and the refuel answer null, while start and
  // end depend only on their own sample. A lap from 40 to 37.5 without a refuel gives 2.5.
  out.used = (all_valid && !refuelled && first >= last) ? json::value(first - last) : nullptr;
  out.start = std::isfinite(first) ? json::value(first) : nullptr;
  out.end = std::isfinite(last) ? json::value(last) : nullptr;
  out.has_refuel = all_valid ? json::value(refuelled) : nullptr;
  return out;
}

// Compares magnitudes, so -1.8 beats 1.5 and is reported as 1.8. The result is null when no
// channel object holds a number.
json::value largest_lateral_g(std::span<const json::value> channels) {
  std::optional<double> largest;
  for (const json::value& c : channels) {
    const json::value* g = json::get(c, "lateral_g");
    if (!g || !g->is_number()) continue;
    const double magnitude = std::fabs(*json::as_number(*g));
    if (!largest || magnitude > *largest) largest = magnitude;
  }
  return largest ? json::num(*largest) : json::value(nullptr);
}

// The active time of flag `k` over the pairs of consecutive samples.
std::expected<double, std::string> active_seconds(std::span<const json::value> samples,
                                                  std::span<const SampleFacts> facts, int k) {
  double total = 0.0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const SampleFacts& a = facts[i - 1];
    const SampleFacts& b = facts[i];
    // The interval belongs to its earlier sample: the flag must be set in `a`, whatever `b` says.
    // A trace break on `b` separates it from `a`, and an interval touching the pit at either end
    // is left out.
    if (b.trace_break || a.pit_active || b.pit_active || !a.flags[k]) continue;
    double dt;
    if (a.packet_id && b.packet_id) {
      const double ca = sessions::json_to_f64(*a.packet_id);
      const double cb = sessions::json_to_f64(*b.packet_id);
      // One unreadable counter fails the whole sum instead of skipping the interval, but only for
      // intervals that passed the test above.
      if (!std::isfinite(ca) || !std::isfinite(cb))
        return std::unexpected(std::string("Invalid packet counter"));
      // The unsigned subtraction survives a counter wrap: from 4294967295 to 2 is 3 counts, or
      // 0.05 s. A counter that steps back by one gives a huge difference, which the limit below
      // drops.
      dt = static_cast<double>(
               static_cast<std::uint32_t>(counter_low_bits(cb) - counter_low_bits(ca))) /
           60.0;
    } else {
      dt = sessions::sample_seconds_between(samples[i], samples[i - 1]);
    }
    // Longer intervals are dropped whole, not shortened to the limit: 30 counts (0.5 s) still add
    // up, 31 do not. A NaN also fails these comparisons.
    if (dt > 0.0 && dt <= 0.5 && !a.paused) total += dt;
  }
  return total;
}

// `set` must be in ascending order, or the binary search can miss names that are present.
bool in_set(std::span<const std::string> set, std::string_view name) {
  return std::binary_search(set.begin(), set.end(), name);
}

} // namespace

std::expected<json::value, std::string>
recording_flag_active_seconds(std::span<const json::value> samples,
                              std::span<const std::string> channel_set, std::string_view name) {
  // Null means the lap lacks the channel; 0 means it has the channel but no active time was
  // counted.
  if (!in_set(channel_set, name)) return nullptr;
  std::vector<SampleFacts> facts = sample_facts(samples);
  // Slot 0 of this local copy is overwritten with the requested flag, so `active_seconds` can time
  // a name outside `kFlagChannels`.
  for (std::size_t i = 0; i < samples.size(); ++i)
    facts[i].flags[0] = sessions::json_truthy(extras_member(samples[i], name));
  auto seconds = active_seconds(samples, facts, 0);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  return json::num(*seconds);
}

namespace {

// The lap's metrics once its channel set and largest lateral g are known.
std::expected<json::object, std::string> lap_metrics(std::span<const json::value> samples,
                                                     const std::vector<std::string>& channel_set,
                                                     json::value lateral_g_max,
                                                     double refuel_threshold) {
  const std::vector<SampleFacts> facts = sample_facts(samples);
  FuelSummary fuel = summarise_fuel(facts, refuel_threshold);

  json::value active[3];
  for (int k = 0; k < 3; ++k) {
    if (!in_set(channel_set, kFlagChannels[k])) continue; // stays null
    auto seconds = active_seconds(samples, facts, k);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    active[k] = json::num(*seconds);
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
  for (const std::string& n : channel_set)
    names.emplace_back(n);
  out.emplace("channels", std::move(names));
  // Only the brake output source depends on the lap; the other sources are fixed texts.
  const bool has_brake_output = in_set(channel_set, "brake_output_pct");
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

} // namespace

std::expected<json::object, std::string>
recording_analysis_channels(std::span<const json::value> samples,
                            std::span<const json::value> channels, double refuel_threshold) {
  if (samples.empty()) return std::unexpected(std::string("No samples"));
  return lap_metrics(samples, recording_member_name_set(channels), largest_lateral_g(channels),
                     refuel_threshold);
}

std::expected<json::object, std::string>
recording_analysis_from_samples(std::span<const json::value> samples, double refuel_threshold) {
  if (samples.empty()) return std::unexpected(std::string("No samples"));
  // A channel's number is its bit position, so numbers must stay below 64.
  std::uint64_t present = 0; // one bit per channel that some sample has
  std::optional<double> largest;
  ChannelExtras found;
  for (const json::value& sample : samples) {
    const json::object* extras = json::get_object(sample, "extras");
    if (!extras) continue; // its channel object is empty
    pick_members(*extras, channel_extras_index(), found);
    for_each_sample_channel(found, json::get(sample, "steering"),
                            [&](std::size_t channel, const json::value& value) {
                              present |= std::uint64_t{1} << channel;
                              // A boolean "lateral_g" is a channel but not a g figure.
                              if (channel == 0 && value.is_number()) {
                                const double magnitude = std::fabs(*json::as_number(value));
                                if (!largest || magnitude > *largest) largest = magnitude;
                              }
                            });
  }
  // Walking the channels in sorted-name order yields the ascending set that `in_set` needs;
  // `channel_at` turns each sorted place back into its bit number.
  const ChannelLayout& layout = channel_layout();
  std::vector<std::string> channel_set;
  for (std::size_t c = 0; c < kPossibleChannels; ++c)
    if (present >> layout.channel_at[c] & 1) channel_set.push_back(layout.sorted_names[c]);
  return lap_metrics(samples, channel_set, largest ? json::num(*largest) : json::value(nullptr),
                     refuel_threshold);
}

} // namespace quill::engine
