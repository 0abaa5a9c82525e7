// Datagram decoding: one binary telemetry datagram into one `TelemetrySample`.
//
// The game's four variant lengths go through the GT7 sample builder (decipherment, field
// reading, dynamics estimates, plausibility); any other length is read through a probed layout
// of eleven 32-bit floats. Everything a stream needs from one datagram to the next lives in the
// caller's `DecoderState` object, updated in place; nothing here keeps state of its own, and
// calls that share one state must not overlap.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::intake {

// An error text, no sample (nullopt), or a sample.
using DecodeResult = std::expected<std::optional<json::object>, std::string>;

// "decode": {"payload", "state", "session_id", "timestamp", "layout", "candidates"} to
// {"state", "sample"}.
json::Result decoder_op(const json::value& request);

// `layout` and `candidates` may be null (none given).
DecodeResult decoder_decode_datagram(std::span<const std::uint8_t> datagram,
                                     std::string_view session_id, const json::value& timestamp,
                                     json::object& state, const json::value* layout,
                                     const json::value* candidates);

// The GT7 sample builder; the caller guarantees one of the four game lengths.
DecodeResult decoder_decode_gt7(std::span<const std::uint8_t> datagram, std::string_view session_id,
                                const json::value& timestamp, json::object& state);

// Layout probing.
json::object layout_default(std::int64_t base, bool big_endian);
const json::array& layout_candidates(); // the 14 built-in layouts
std::optional<json::object> layout_decode_fields(std::span<const std::uint8_t> datagram,
                                                 const json::value& layout);
double layout_score(std::span<const std::uint8_t> datagram, const json::value& layout);
bool layout_accepts(std::span<const std::uint8_t> datagram, const json::value& layout,
                    json::object& state);

// Plausibility of a sample's core values; the lap-length limit of 20 km is lifted for the
// game's own path, whose lap distance is driven distance.
bool decoder_sample_plausible(const json::object& sample, bool limit_lifted);
// Compares with the previous accepted sample (null or absent: true). Marking mode only adds
// "position_discontinuity": true to the extras of a sample more than 150 m away and answers true;
// rejecting mode refuses jumps in position, speed, lap distance and lap number.
bool decoder_position_continuity(json::object& sample, const json::value* previous,
                                 bool marking_mode);

class MemberWriter;

// The dynamics estimates of the GT7 builder; each writes its members into the open object of
// `extras` (the sample's extras, being written).
struct Gt7MotionInput {
  std::uint32_t packet_counter;
  double velocity_x, velocity_y, velocity_z;
  double steering;
  bool steering_available;
  bool paused;
};
void gt7_wheel_channels(std::span<const std::uint8_t> plaintext, double speed_kph, double throttle,
                        double brake, MemberWriter& extras);
void gt7_motion_estimates(const Gt7MotionInput& in, const json::value* previous_sample,
                          MemberWriter& extras);
// The car's orientation quaternion as the datagram carries it.
struct Gt7Orientation {
  double x, y, z, w;
};
void gt7_body_slip(const Gt7Orientation& q, double vx, double vy, double vz, MemberWriter& extras);

// A member read as a JSON number; anything else (absent, null, text, boolean) is NaN.
double number_or_nan(const json::value* v);

} // namespace quill::intake
