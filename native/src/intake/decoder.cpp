// The "decode" operation and the decoding of datagrams that are not of a game length: a layout
// of eleven 32-bit floats, probed from built-in candidates and remembered per length.
#include "intake/decoder.hpp"

#include "core/base64.hpp"
#include "intake/packet.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace quill::intake {
namespace {

constexpr double kGoodEnough = 4.0;
constexpr std::size_t kDefaultMinLength = 48;

// The eleven fields in the order of a layout and of a probed sample.
constexpr std::array<std::string_view, 11> kFieldKeys = {
    "speed_kph", "rpm",   "throttle", "brake",          "gear",      "steering",
    "pos_x",     "pos_y", "pos_z",    "lap_distance_m", "lap_number"};
constexpr std::array<std::string_view, 11> kOffsetKeys = {
    "speed_kph_offset", "rpm_offset",   "throttle_offset", "brake_offset", "gear_offset",
    "steering_offset",  "pos_x_offset", "pos_y_offset",    "pos_z_offset", "lap_distance_m_offset",
    "lap_number_offset"};

struct ScoreRow {
  std::string_view key;
  double lo, hi, weight;
};
constexpr ScoreRow kScoreRows[] = {
    {"speed_kph", 0, 400, 3.0},
    {"rpm", 0, 18000, 2.5},
    {"throttle", 0, 100, 1.5},
    {"brake", 0, 100, 1.5},
    {"gear", -1, 16, 1.0},
    {"steering", -180, 180, 0.5},
    {"pos_x", -100000, 100000, 0.75},
    {"pos_y", -100000, 100000, 0.75},
    {"pos_z", -100000, 100000, 0.75},
    {"lap_distance_m", 0, 20000, 2.0},
};

// A JSON integer that is not negative (either integer kind), as an unsigned count.
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

double percent(double v) {
  if (!std::isfinite(v) || v < 0) return 0;
  if (v <= 1) return v * 100;
  if (v <= 100) return v;
  if (v <= 255) return v / 255 * 100;
  return 100;
}

std::int64_t saturating_int(double d) {
  // Lap numbers come from untrusted floats; keep the conversion defined at any magnitude.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> signed_integer(const json::value* v) {
  if (!v) return std::nullopt;
  return json::as_int(*v);
}

json::object fresh_state() {
  json::object s;
  s.emplace("lap_number", 0);
  s.emplace("lap_progress", 0.0);
  return s;
}

} // namespace

json::object layout_default(std::int64_t base, bool big_endian) {
  json::object l;
  l.reserve(14);
  l.emplace("min_length", base + 48);
  l.emplace("byte_order", big_endian ? ">" : "<");
  l.emplace("packet_size_hint", 48);
  for (std::size_t i = 0; i < kOffsetKeys.size(); ++i)
    l.emplace(kOffsetKeys[i], base + 4 + 4 * static_cast<std::int64_t>(i));
  return l;
}

const json::array& layout_candidates() {
  static const json::array kCandidates = [] {
    json::array a;
    for (bool big : {false, true})
      for (std::int64_t b = 0; b <= 24; b += 4)
        a.emplace_back(layout_default(b, big));
    return a;
  }();
  return kCandidates;
}

namespace {

using FieldValues = std::array<double, kFieldKeys.size()>;

// The eleven values a layout reads, in table order; nothing when it cannot read the datagram.
std::optional<FieldValues> decode_values(std::span<const std::uint8_t> d,
                                         const json::value& layout) {
  const json::value* order = json::get(layout, "byte_order");
  const bool big = order && order->is_string() && order->get_string() == ">";
  FieldValues out{};
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    const auto off = non_negative_integer(json::get(layout, kOffsetKeys[i]));
    if (!off || *off > d.size() || d.size() - *off < 4) return std::nullopt;
    std::uint32_t bits = read_u32_le(d, static_cast<std::size_t>(*off));
    if (big) bits = std::byteswap(bits);
    double v = static_cast<double>(std::bit_cast<float>(bits));
    const std::string_view key = kFieldKeys[i];
    if (key == "throttle" || key == "brake") {
      v = percent(v);
    } else if (key == "gear" || key == "lap_number") {
      if (!std::isfinite(v)) return std::nullopt;
      v = std::nearbyint(v); // the default rounding mode: halves to even
    }
    out[i] = v;
  }
  return out;
}

// The scoring rows follow the field order, so a row scores the value at its own position.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kScoreRows); ++i)
    if (kScoreRows[i].key != kFieldKeys[i]) return false;
  return true;
}());

double score_values(const FieldValues& v) {
  double score = 0;
  for (std::size_t i = 0; i < std::size(kScoreRows); ++i) {
    const ScoreRow& r = kScoreRows[i];
    // A value that is not finite is null in the field object, and null is in no range.
    const double x = std::isfinite(v[i]) ? v[i] : std::numeric_limits<double>::quiet_NaN();
    if (x >= r.lo && x <= r.hi)
      score += r.weight;
    else if (x >= 2 * r.lo && x <= 2 * r.hi)
      score += r.weight / 4;
    else
      score -= r.weight;
  }
  if (v.back() >= 0) score += 0.5; // the lap number, always finite here
  return score;
}

} // namespace

std::optional<json::object> layout_decode_fields(std::span<const std::uint8_t> d,
                                                 const json::value& layout) {
  const auto values = decode_values(d, layout);
  if (!values) return std::nullopt;
  json::object out;
  out.reserve(kFieldKeys.size() + 3); // room for the members the probing path adds
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i)
    out.emplace(kFieldKeys[i], json::num((*values)[i]));
  return out;
}

double layout_score(std::span<const std::uint8_t> d, const json::value& layout) {
  const auto values = decode_values(d, layout);
  return values ? score_values(*values) : -std::numeric_limits<double>::infinity();
}

bool layout_accepts(std::span<const std::uint8_t> d, const json::value& layout,
                    json::object& state) {
  const json::value* speed_offset = json::get(layout, "speed_kph_offset");
  const std::string key =
      std::to_string(d.size()) + ":" + (speed_offset ? json::write_compact(*speed_offset) : "null");
  if (const json::value* failed = state.if_contains("failed_layouts")) {
    const json::value* mark = json::get(*failed, key);
    if (mark && mark->is_bool() && mark->get_bool()) return false;
  }
  if (layout_score(d, layout) < kGoodEnough) {
    json::value& failed = state["failed_layouts"];
    if (!failed.is_object()) failed = json::object();
    failed.as_object()[key] = true;
    return false;
  }
  return true;
}

DecodeResult decoder_decode_datagram(std::span<const std::uint8_t> d, std::string_view session_id,
                                     const json::value& timestamp, json::object& state,
                                     const json::value* layout, const json::value* candidates) {
  if (is_game_length(d.size())) return decoder_decode_gt7(d, session_id, timestamp, state);
  const std::optional<json::object> none;

  // The current layout is read where it lies. A pointer into the state stays valid while the
  // state only gets new members from a failed layout_accepts; the layout is replaced then.
  json::value replacement; // the default layout, or a candidate, when one is taken
  const json::value* current = state.if_contains("layout");
  const bool from_state = current && current->is_object();
  if (!from_state) {
    if (layout && layout->is_object()) {
      current = layout;
    } else {
      replacement = layout_default(0, false);
      current = &replacement;
    }
  }

  const auto min_length = non_negative_integer(json::get(*current, "min_length"));
  if (d.size() < min_length.value_or(kDefaultMinLength)) return none;

  bool keep_state_layout = from_state;
  if (!layout_accepts(d, *current, state)) {
    const std::string key = std::to_string(d.size());
    json::value candidate;
    if (const json::value* cache = state.if_contains("layout_cache");
        cache && json::get_object(*cache, key)) {
      candidate = *json::get(*cache, key);
    } else {
      const json::array& list =
          candidates && candidates->is_array() ? candidates->get_array() : layout_candidates();
      double best_score = -std::numeric_limits<double>::infinity();
      const json::value* best = nullptr;
      for (const json::value& c : list) {
        const double s = layout_score(d, c);
        if (!best || s > best_score) {
          best = &c;
          best_score = s;
        }
      }
      if (!best || best_score < kGoodEnough) return none;
      json::value& cache_slot = state["layout_cache"];
      if (!cache_slot.is_object()) cache_slot = json::object();
      cache_slot.as_object()[key] = *best;
      candidate = *best;
    }
    if (!layout_accepts(d, candidate, state)) return none;
    replacement = std::move(candidate);
    current = &replacement;
    keep_state_layout = false;
  }

  // The state's own layout is stored already; anything else is copied in.
  if (!keep_state_layout) state["layout"] = *current;
  auto fields = layout_decode_fields(d, *current);
  if (!fields) return none;
  json::object& sample = *fields;

  // The lap number: the datagram's own when positive, else counted from lap-distance drops.
  const double g = number_or_nan(sample.if_contains("lap_number"));
  const std::int64_t k = signed_integer(state.if_contains("lap_number")).value_or(0);
  std::int64_t lap;
  if (g > 0) {
    lap = saturating_int(g);
  } else {
    const json::value* last = state.if_contains("last_lap_distance");
    const double here = number_or_nan(sample.if_contains("lap_distance_m"));
    if (last && last->is_number() && number_or_nan(last) - here > 50)
      lap = k == std::numeric_limits<std::int64_t>::max() ? k : k + 1;
    else
      lap = k == 0 ? 1 : k;
  }
  state["lap_number"] = lap;
  sample["lap_number"] = lap;
  sample.emplace("timestamp", timestamp);
  sample.emplace("session_id", session_id);
  json::object extras;
  extras.emplace("source", "binary-gt7");
  sample.emplace("extras", std::move(extras));

  if (decoder_sample_plausible(sample, false) &&
      decoder_position_continuity(sample, state.if_contains("previous_sample"), false)) {
    state["last_lap_distance"] = sample["lap_distance_m"];
    json::assign_reusing(state["previous_sample"], sample);
    return std::optional<json::object>(std::move(sample));
  }
  return none;
}

json::Result decoder_op(const json::value& request) {
  const auto payload = json::get_string(request, "payload");
  if (!payload) return std::unexpected(std::string("Missing payload"));
  auto bytes = core::base64_decode(*payload);
  if (!bytes) return std::unexpected(bytes.error());
  const json::object* given = json::get_object(request, "state");
  json::object state = given ? *given : fresh_state();
  const auto session_id = json::get_string(request, "session_id");
  const json::value* ts = json::get(request, "timestamp");
  const json::value null_value;
  auto result =
      decoder_decode_datagram(*bytes, session_id.value_or(""), ts ? *ts : null_value, state,
                              json::get(request, "layout"), json::get(request, "candidates"));
  if (!result) return std::unexpected(result.error());
  json::object reply;
  reply.emplace("state", std::move(state));
  if (*result)
    reply.emplace("sample", std::move(**result));
  else
    reply.emplace("sample", nullptr);
  return json::value(std::move(reply));
}

} // namespace quill::intake
