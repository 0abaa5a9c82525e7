// Pieces shared by the recording module's files: reading a sample's extras member, picking a
// fixed set of members out of an object in one pass, and collecting member names of many objects
// into one ascending set.
//
// A lap holds thousands of samples whose extras hold a hundred members or more, far more memory
// than the processor caches: a hashed lookup there mostly waits for memory, while one walk over
// an object's members reads them in storage order. So the lap-wide passes walk each object once
// and match its names against a small index that stays in cache.
#pragma once

#include "core/json.hpp"
#include "engine/recording.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quill::engine {

// The sample's extras member `key`; nullptr when the sample or its extras is not an object or
// lacks the member.
inline const json::value* extras_member(const json::value& sample, std::string_view key) {
  const json::object* extras = json::get_object(sample, "extras");
  return extras ? extras->if_contains(key) : nullptr;
}
const json::value* extras_member(const json::value&&, std::string_view key) = delete;

// `recording_packet_elapsed` of a and b for callers that already hold both extras "packet_id"
// members (nullptr when absent).
double packet_elapsed_between(const json::value* packet_id_a, const json::value* packet_id_b,
                              const json::value& a, const json::value& b);

// Whether two member names are equal, compared inline: the names are short, and a lap's passes
// compare millions of them, where a library call per comparison costs more than the comparison.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  const auto half = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8); // the last eight bytes, overlapping the loop's
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// A fixed list of names, found by length and first and last character; built once per table.
class NameIndex {
public:
  explicit NameIndex(std::initializer_list<std::string_view> names)
      : NameIndex(std::vector<std::string_view>(names)) {}
  explicit NameIndex(const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
      slots_[slot(names[i])].emplace_back(names[i], static_cast<int>(i));
  }

  // The position of `key` in the list, or -1.
  int find(std::string_view key) const {
    if (key.empty()) return -1;
    for (const auto& [name, i] : slots_[slot(key)])
      if (same_name(name, key)) return i;
    return -1;
  }

private:
  static std::size_t slot(std::string_view key) {
    if (key.empty()) return 0;
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() * 131 + first * 31 + last) % kSlots;
  }
  static constexpr std::size_t kSlots = 509;
  std::vector<std::pair<std::string_view, int>> slots_[kSlots];
};

// The members of `o` named in `index`, by position in the index (nullptr when absent), found in
// one walk over `o`.
template <std::size_t N>
void pick_members(const json::object& o, const NameIndex& index,
                  std::array<const json::value*, N>& out) {
  out.fill(nullptr);
  for (const auto& member : o) {
    const int i = index.find(member.key());
    if (i >= 0 && static_cast<std::size_t>(i) < N)
      out[static_cast<std::size_t>(i)] = &member.value();
  }
}

// ---- The channel rules over a sample's extras, read in one walk ------------------------------

// The channel table's size; the positions below follow the table in `channel_extras_index`.
constexpr std::size_t kChannelCount = 53;
constexpr std::size_t kTraceBreak = 10;
constexpr std::size_t kSteeringAvailable = kChannelCount;
constexpr std::size_t kBrakeOutputAvailable = kChannelCount + 1;
constexpr std::size_t kBrakeOutputPct = kChannelCount + 2;
constexpr std::size_t kPacketIdExtra = kChannelCount + 3;
constexpr std::size_t kLapElapsedExtra = kChannelCount + 4;
constexpr std::size_t kChannelExtras = kChannelCount + 5;

// The extras members the channel rules read, by position in `channel_extras_index`.
using ChannelExtras = std::array<const json::value*, kChannelExtras>;

// The channel table followed by "steering_available", "brake_output_available" and
// "brake_output_pct", then "packet_id" and "lap_elapsed_s", which the table's time rule reads: the
// table builder finds them in the same walk over the extras.
const NameIndex& channel_extras_index();

// Whether an extras member becomes a channel: only JSON numbers and booleans are copied.
inline bool is_channel_value(const json::value* v) { return v && (v->is_number() || v->is_bool()); }

// The channels a trace-break sample goes without: lateral_g, longitudinal_g, vertical_g, yaw_rate.
constexpr bool is_motion_estimate(std::size_t channel) {
  return channel == 0 || channel == 1 || channel == 2 || channel == 9;
}

// Whether the sample's channel object drops its motion estimates (its extras "trace_break" is
// truthy).
bool drops_motion_estimates(const ChannelExtras& found);

// The sample's "steering" member when the steering rule admits it into the channel object.
const json::value* admitted_steering(const ChannelExtras& found, const json::value* steering);

// The "brake_output_pct" channel when the brake rule admits it.
std::optional<double> admitted_brake_output(const ChannelExtras& found);

// Every member a `SampleChannels` object can hold, by channel number: the channel table, then
// "steering" and "brake_output_pct"; and where each goes among them in ascending byte order.
constexpr std::size_t kSteeringChannel = kChannelCount;
constexpr std::size_t kBrakeOutputChannel = kChannelCount + 1;
constexpr std::size_t kPossibleChannels = kChannelCount + 2;
static_assert(kPossibleChannels <= 64, "one bit per channel");

struct ChannelLayout {
  std::array<std::string, kPossibleChannels> sorted_names;
  std::array<std::size_t, kPossibleChannels> column_of;  // by channel, its place in sorted_names
  std::array<std::size_t, kPossibleChannels> channel_at; // by place, the channel
};

const ChannelLayout& channel_layout();

// Calls `visit(channel, value)` for every member that the sample's `SampleChannels` object holds,
// without making the object: `found` is the sample's extras picked by `channel_extras_index` (all
// nullptr when it has no extras object), `steering` the sample's own "steering" member.
template <class Visit>
void for_each_sample_channel(const ChannelExtras& found, const json::value* steering,
                             Visit&& visit) {
  const bool drops = drops_motion_estimates(found);
  for (std::size_t k = 0; k < kChannelCount; ++k)
    if (is_channel_value(found[k]) && !(drops && is_motion_estimate(k))) visit(k, *found[k]);
  if (const json::value* s = admitted_steering(found, steering)) visit(kSteeringChannel, *s);
  if (const auto pct = admitted_brake_output(found)) visit(kBrakeOutputChannel, json::value(*pct));
}

class NameSetCollector {
public:
  // True when `o` has exactly the member names of the previous object checked, in the same order
  // (its names are then already collected); otherwise `o` becomes the previous object.
  bool repeats_previous(const json::object& o) {
    if (previous_ && previous_->size() == o.size()) {
      auto a = previous_->begin();
      auto b = o.begin();
      while (b != o.end() && same_name(a->key(), b->key()))
        ++a, ++b;
      if (b == o.end()) return true;
    }
    previous_ = &o;
    return false;
  }

  // The viewed text must outlive the collector (it is a key of an input object).
  void insert(std::string_view name) { names_.insert(name); }

  // The collected names in ascending byte order.
  std::vector<std::string> take() const {
    std::vector<std::string> out(names_.begin(), names_.end());
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  const json::object* previous_ = nullptr;
  std::unordered_set<std::string_view> names_;
};

// The member-name set of the values value_at(0) .. value_at(n - 1) (each a `const json::value*`,
// nullptr or a non-object contributing nothing), collected from their name sequence. When
// `repeats` is given, element i of it tells whether value i is an object listing exactly the names
// of the object before it, in the same order, so that a later pass can reuse what it worked out
// for that object.
template <class ValueAt>
std::vector<std::string> collect_name_set(std::size_t n, ValueAt value_at,
                                          std::vector<char>* repeats = nullptr) {
  NameSetCollector names;
  if (repeats) repeats->assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const json::value* v = value_at(i);
    const json::object* o = v ? v->if_object() : nullptr;
    if (!o) continue;
    if (names.repeats_previous(*o)) {
      if (repeats) (*repeats)[i] = 1;
      continue;
    }
    recording_member_names(std::span<const json::value>(v, 1),
                           [&](std::string_view name) { names.insert(name); });
  }
  return names.take();
}

} // namespace quill::engine
