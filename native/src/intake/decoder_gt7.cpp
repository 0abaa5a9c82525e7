// The GT7 sample builder: one enciphered game datagram into one `TelemetrySample`, with the
// lap distance driven so far kept in the caller's `DecoderState`.
#include "intake/decoder.hpp"
#include "intake/packet.hpp"
#include "intake/packet_members.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quill::intake {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMaxStepMetres = 150.0;
// Scratch bytes for writing one whole sample (about 400 JSON values) without the heap.
constexpr std::size_t kSampleScratch = 16384;

bool is_integer_equal(const json::value* v, std::int64_t want) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == want;
  if (v->is_uint64()) return want >= 0 && v->get_uint64() == static_cast<std::uint64_t>(want);
  return false;
}

double pct(std::uint8_t raw) { return (raw * 100.0) / 255.0; }

// "0x" and eight upper-case hexadecimal digits.
std::array<char, 10> hex_key(std::uint32_t key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 10> out{'0', 'x'};
  for (std::size_t i = 0; i < 8; ++i)
    out[2 + i] = kDigits[(key >> (28 - 4 * i)) & 0xFu];
  return out;
}

// Stores a double as json::num would, in place (no temporary value, no swap).
void set_num(json::value& v, double d) {
  if (std::isfinite(d))
    v.emplace_double() = d;
  else
    v.emplace_null();
}

// A float32 field of the plaintext as the packet-field object holds it: nothing when the
// variant lacks it or when it is not finite (the object then holds null, which is not copied).
std::optional<double> finite_field(std::span<const std::uint8_t> p, std::size_t offset,
                                   std::size_t min_length) {
  if (p.size() < min_length) return std::nullopt;
  const double d = read_f32_le(p, offset);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

char variant_letter(std::size_t n) {
  switch (n) {
  case kLengthA:
    return 'A';
  case kLengthB:
    return 'B';
  case kLengthTilde:
    return '~';
  default:
    return 'C';
  }
}

// Step 4: the lap distance, restarted on a lap change and grown by each plausible position step.
double advance_lap_distance(json::object& state, std::int64_t lapc, double x, double y, double z) {
  if (!is_integer_equal(state.if_contains("lap_number"), lapc)) {
    state["previous_position"] = nullptr;
    state["lap_progress"] = 0.0;
  }
  state["lap_number"] = static_cast<std::uint64_t>(lapc);
  double progress = 0;
  if (const json::value* p = state.if_contains("lap_progress"); p && p->is_number())
    progress = number_or_nan(p);
  if (const json::value* pp = state.if_contains("previous_position");
      pp && pp->is_array() && pp->get_array().size() == 3) {
    const json::array& a = pp->get_array();
    const double d = std::hypot(std::hypot(x - number_or_nan(&a[0]), y - number_or_nan(&a[1])),
                                z - number_or_nan(&a[2]));
    if (d >= 0 && d <= kMaxStepMetres) progress += d;
  }
  // Rewritten in place: a stream keeps its three-number array from one datagram to the next.
  json::value& position = state["previous_position"];
  if (position.is_array() && position.get_array().size() == 3) {
    json::array& a = position.get_array();
    set_num(a[0], x);
    set_num(a[1], y);
    set_num(a[2], z);
  } else {
    position = json::array{json::num(x), json::num(y), json::num(z)};
  }
  set_num(state["lap_progress"], progress);
  return progress;
}

// Step 7: only a "GR" category from a 368-byte datagram with a three-character text.
void write_car_category(std::span<const std::uint8_t> p, MemberWriter& extras) {
  if (p.size() != kLengthC || p[367] != 0) return;
  char text[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t b = p[364 + i];
    if (b < 0x20 || b > 0x7E) return;
    text[i] = static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
  }
  const char third = text[2];
  const bool alnum = (third >= '0' && third <= '9') || (third >= 'A' && third <= 'Z');
  if (text[0] == 'G' && text[1] == 'R' && alnum)
    extras.add_text("car_category", std::string_view(text, 3));
}

void write_powertrain(std::span<const std::uint8_t> p, MemberWriter& extras) {
  struct Row {
    std::string_view key;
    std::size_t offset;
    double hi;
    double scale;
    double shift;
  };
  static constexpr Row kRows[] = {
      {"turbo_bar", 80, 6.0, 1.0, -1.0},       {"oil_pressure_bar", 84, 15.0, 1.0, 0.0},
      {"clutch_pct", 244, 1.0, 100.0, 0.0},    {"clutch_engagement_pct", 248, 1.0, 100.0, 0.0},
      {"gearbox_rpm", 252, 30000.0, 1.0, 0.0},
  };
  for (const Row& r : kRows) {
    const double f = read_f32_le(p, r.offset);
    if (f >= 0 && f <= r.hi) extras.add_double(r.key, r.scale == 1.0 ? f + r.shift : f * r.scale);
  }
}

} // namespace

DecodeResult decoder_decode_gt7(std::span<const std::uint8_t> datagram, std::string_view session_id,
                                const json::value& timestamp, json::object& state) {
  // 1-3: decipher, remember the constant that worked.
  if (!is_game_length(datagram.size()))
    return std::unexpected(std::string("Unsupported packet size"));
  std::array<std::uint8_t, kLengthC> plain;
  const auto xor_key = packet_decrypt_into(
      datagram, plain, packet_preferred_constant(state.if_contains("preferred_xor_key")));
  if (!xor_key) return std::optional<json::object>();
  if (*xor_key != 0) state["preferred_xor_key"] = std::uint64_t{*xor_key};
  const std::span<const std::uint8_t> p = std::span(plain).first(datagram.size());
  const std::size_t n = p.size();

  // 4: lap distance.
  const std::int16_t lap = read_i16_le(p, 116);
  const std::int64_t lapc = lap >= 2 ? lap : 1;
  const double x = read_f32_le(p, 4), y = read_f32_le(p, 8), z = read_f32_le(p, 12);
  const double lap_distance = advance_lap_distance(state, lapc, x, y, z);

  // 5: per-datagram values.
  const double speed_kph = read_f32_le(p, 76) * 3.6;
  const double throttle = pct(p[145]);
  const double brake = pct(p[146]);
  const double wheel_rotation =
      n >= kLengthB ? read_f32_le(p, 296) : std::numeric_limits<double>::quiet_NaN();
  const bool steering_available = std::isfinite(wheel_rotation);
  const double steering = steering_available ? wheel_rotation * kRadToDeg : 0.0;
  const std::uint16_t flags = read_u16_le(p, 142);
  auto flag = [flags](int bit) { return ((flags >> bit) & 1u) != 0; };
  const double vx = read_f32_le(p, 16), vy = read_f32_le(p, 20), vz = read_f32_le(p, 24);

  // 12 (assembly): the sample's members come first in its table and are all known by now, so
  // the whole sample, extras and packet fields included, is written in one pass and built at once.
  std::array<unsigned char, kSampleScratch> scratch;
  MemberWriter out(scratch);
  out.add_value("timestamp", timestamp);
  out.add_text("session_id", session_id);
  out.add_int("lap_number", lapc);
  out.add_num("lap_distance_m", lap_distance);
  out.add_num("speed_kph", speed_kph);
  out.add_num("rpm", read_f32_le(p, 60));
  out.add_double("throttle", throttle);
  out.add_double("brake", brake);
  out.add_uint("gear", p[144] & 0x0Fu);
  out.add_num("steering", steering);
  out.add_num("pos_x", x);
  out.add_num("pos_y", y);
  out.add_num("pos_z", z);
  out.open_object("extras");
  MemberWriter& extras = out;

  // 6: groups A and B.
  extras.add_text("source", "binary-gt7-decrypted");
  extras.add_int("packet_id", read_i32_le(p, 112));
  extras.add_uint("packet_size", n);
  const char letter = variant_letter(n);
  extras.add_text("packet_format", std::string_view(&letter, 1));
  const auto hex = hex_key(*xor_key);
  extras.add_text("xor_key", std::string_view(hex.data(), hex.size()));
  extras.add_bool("brake_output_available", n >= kLengthTilde);
  extras.add_uint("flags", flags);
  extras.add_int("raw_lap_number", lap);
  extras.add_int("total_laps", read_i16_le(p, 118));
  extras.add_double("time_of_day_s", read_i32_le(p, 128) / 1000.0);
  const std::int64_t race_position = read_i16_le(p, 132);
  const std::int64_t race_total = read_i16_le(p, 134);
  extras.add_int("race_position", race_position);
  extras.add_int("race_total", race_total);
  extras.add_int("grid_position", race_position);
  extras.add_int("grid_size", race_total);
  extras.add_int("rpm_alert_min", read_i16_le(p, 136));
  extras.add_int("rpm_alert_max", read_i16_le(p, 138));
  extras.add_int("theoretical_vmax_kph", read_i16_le(p, 140));
  extras.add_num("wheel_rotation_rad", wheel_rotation);
  extras.add_bool("steering_available", steering_available);
  extras.add_num("velocity_x", vx);
  extras.add_num("velocity_y", vy);
  extras.add_num("velocity_z", vz);
  extras.add_num("yaw_rate", read_f32_le(p, 48));
  extras.add_num("body_height_m", read_f32_le(p, 56));
  extras.add_double("best_lap_time_s", read_i32_le(p, 120) / 1000.0);
  extras.add_double("last_lap_time_s", read_i32_le(p, 124) / 1000.0);
  extras.add_bool("on_track", flag(0));
  extras.add_bool("tcs_active", flag(11));
  extras.add_bool("asm_active", flag(10));
  extras.add_bool("handbrake_active", flag(6));
  extras.add_bool("lights_active", flag(7));
  extras.add_bool("high_beam_active", flag(8));
  extras.add_bool("rev_limiter_active", flag(5));
  extras.add_bool("has_turbo", flag(4));
  extras.add_bool("paused", flag(1));
  extras.add_bool("loading", flag(2));

  // Group C.
  if (n >= kLengthTilde) extras.add_double("brake_output_pct", pct(p[317]));
  write_car_category(p, extras);
  const double fuel_level = read_f32_le(p, 68);
  const double fuel_capacity = read_f32_le(p, 72);
  const bool level_written = fuel_level >= 0 && fuel_level <= 200;
  if (level_written) extras.add_double("fuel_level", fuel_level);
  if (fuel_capacity >= 0 && fuel_capacity <= 250 && (fuel_capacity >= fuel_level || !level_written))
    extras.add_double("fuel_capacity", fuel_capacity);
  write_powertrain(p, extras);

  // 9: estimates against the last accepted sample.
  gt7_wheel_channels(p, speed_kph, throttle, brake, extras);
  gt7_motion_estimates({read_u32_le(p, 112), vx, vy, vz, steering, steering_available, flag(1)},
                       state.if_contains("previous_sample"), extras);

  // 10: body slip and the members copied from the packet fields. They are read from the
  // plaintext itself with the fields' own conversions (a float that is not finite is null in
  // the field object and so is not copied), then the field object is written in its place.
  gt7_body_slip({read_f32_le(p, 28), read_f32_le(p, 32), read_f32_le(p, 36), read_f32_le(p, 40)},
                vx, vy, vz, extras);
  if (const unsigned suggested = p[144] >> 4u; suggested != 15)
    extras.add_uint("suggested_gear", suggested);
  struct Copied {
    std::string_view key;
    std::size_t offset;
    std::size_t min_length;
  };
  static constexpr Copied kCopied[] = {
      {"sway_raw", 304, kLengthB},
      {"heave_raw", 308, kLengthB},
      {"surge_raw", 312, kLengthB},
      {"energy_recovery_raw", 336, kLengthTilde},
      {"wheelbase_m", 360, kLengthC},
      {"wheel_steering_rad_fl", 352, kLengthC},
      {"wheel_steering_rad_fr", 356, kLengthC},
  };
  for (const Copied& c : kCopied)
    if (const auto v = finite_field(p, c.offset, c.min_length)) extras.add_double(c.key, *v);
  if (n >= kLengthTilde) {
    const double o = static_cast<double>(p[316]) / 255 * 100;
    const double tcs = throttle - o;
    const double abs_release = brake - pct(p[317]); // brake_output_pct, written above
    extras.add_num("throttle_output_pct", o);
    extras.add_double("tcs_cut_pct", tcs > 0 ? tcs : 0.0);
    extras.add_double("abs_release_pct", abs_release > 0 ? abs_release : 0.0);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWheelRaw = {{
      {"surface_code_fl", "torque_vector_raw_fl"},
      {"surface_code_fr", "torque_vector_raw_fr"},
      {"surface_code_rl", "torque_vector_raw_rl"},
      {"surface_code_rr", "torque_vector_raw_rr"},
  }};
  for (std::size_t w = 0; w < kWheelRaw.size(); ++w) {
    if (n >= kLengthC) extras.add_uint(kWheelRaw[w].first, p[344 + w]);
    if (const auto v = finite_field(p, 320 + 4 * w, kLengthTilde))
      extras.add_double(kWheelRaw[w].second, *v);
  }
  extras.open_object("packet_fields");
  packet_fields_write(p, extras); // the length was checked on entry
  extras.close_object();

  // 11: car identity.
  if (const std::uint32_t car = read_u32_le(p, 292); car >= 1 && car <= 19999) {
    extras.add_uint("car_code", car);
    extras.add_uint("car_id", car);
    extras.add_double("car_id_confidence", 1.0);
    extras.add_uint("car_code_offset", 292);
  }
  out.close_object();
  json::object sample = out.finish();

  // 12: the sample's checks, and the state it leaves.
  if (!decoder_sample_plausible(sample, true)) return std::optional<json::object>();
  decoder_position_continuity(sample, state.if_contains("previous_sample"), true);
  state["last_lap_distance"] = json::num(lap_distance);
  json::assign_reusing(state["previous_sample"], sample);
  return std::optional<json::object>(std::move(sample));
}

} // namespace quill::intake
