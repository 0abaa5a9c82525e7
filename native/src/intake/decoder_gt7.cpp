// The GT7 sample builder: one enciphered game datagram into one `TelemetrySample`, with the
// lap distance driven so far kept in the caller's `DecoderState`.
#include "intake/decoder.hpp"
#include "intake/packet.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace quill::intake {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMaxStepMetres = 150.0;

bool is_integer_equal(const json::value* v, std::int64_t want) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == want;
  if (v->is_uint64()) return want >= 0 && v->get_uint64() == static_cast<std::uint64_t>(want);
  return false;
}

double pct(std::uint8_t raw) { return (raw * 100.0) / 255.0; }

std::string hex_key(std::uint32_t key) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX32, key);
  return buf;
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
  state["previous_position"] = json::array{json::num(x), json::num(y), json::num(z)};
  state["lap_progress"] = json::num(progress);
  return progress;
}

// Step 7: only a "GR" category from a 368-byte datagram with a three-character text.
void write_car_category(std::span<const std::uint8_t> p, json::object& extras) {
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
    extras.emplace("car_category", std::string_view(text, 3));
}

void write_powertrain(std::span<const std::uint8_t> p, json::object& extras) {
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
    if (f >= 0 && f <= r.hi) extras.emplace(r.key, r.scale == 1.0 ? f + r.shift : f * r.scale);
  }
}

// Makes `dst` equal to `src`, reusing dst's members where both have the same keys in the same
// order: consecutive samples of a stream almost always do, and this spares rebuilding the stored
// previous sample member by member. Answers false when the shapes differ (dst is then partly
// updated and must be replaced whole).
bool assign_same_shape(json::value& dst, const json::value& src);

bool assign_same_object(json::object& dst, const json::object& src) {
  if (dst.size() != src.size()) return false;
  auto d = dst.begin();
  for (const auto& member : src) {
    if (d->key() != member.key() || !assign_same_shape(d->value(), member.value())) return false;
    ++d;
  }
  return true;
}

bool assign_same_shape(json::value& dst, const json::value& src) {
  if (src.is_object())
    return dst.is_object() && assign_same_object(dst.get_object(), src.get_object());
  if (src.is_array()) {
    if (!dst.is_array() || dst.get_array().size() != src.get_array().size()) return false;
    auto d = dst.get_array().begin();
    for (const auto& element : src.get_array())
      if (!assign_same_shape(*d++, element)) return false;
    return true;
  }
  if (dst.is_structured()) return false;
  dst = src;
  return true;
}

void copy_if_present(const json::object& from, std::string_view key, json::object& to) {
  if (const json::value* v = from.if_contains(key); v && !v->is_null()) to.emplace(key, *v);
}

} // namespace

DecodeResult decoder_decode_gt7(std::span<const std::uint8_t> datagram, std::string_view session_id,
                                const json::value& timestamp, json::object& state) {
  // 1-3: decipher, remember the constant that worked.
  auto found =
      packet_decrypt(datagram, packet_preferred_constant(state.if_contains("preferred_xor_key")));
  if (!found) return std::optional<json::object>();
  if (found->xor_key != 0) state["preferred_xor_key"] = std::uint64_t{found->xor_key};
  const std::span<const std::uint8_t> p = found->plaintext;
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

  // 6: groups A and B.
  json::object extras;
  extras.reserve(128);
  extras.emplace("source", "binary-gt7-decrypted");
  extras.emplace("packet_id", std::int64_t{read_i32_le(p, 112)});
  extras.emplace("packet_size", static_cast<std::uint64_t>(n));
  const char letter = variant_letter(n);
  extras.emplace("packet_format", std::string_view(&letter, 1));
  extras.emplace("xor_key", hex_key(found->xor_key));
  extras.emplace("brake_output_available", n >= kLengthTilde);
  extras.emplace("flags", std::uint64_t{flags});
  extras.emplace("raw_lap_number", std::int64_t{lap});
  extras.emplace("total_laps", std::int64_t{read_i16_le(p, 118)});
  extras.emplace("time_of_day_s", read_i32_le(p, 128) / 1000.0);
  const std::int64_t race_position = read_i16_le(p, 132);
  const std::int64_t race_total = read_i16_le(p, 134);
  extras.emplace("race_position", race_position);
  extras.emplace("race_total", race_total);
  extras.emplace("grid_position", race_position);
  extras.emplace("grid_size", race_total);
  extras.emplace("rpm_alert_min", std::int64_t{read_i16_le(p, 136)});
  extras.emplace("rpm_alert_max", std::int64_t{read_i16_le(p, 138)});
  extras.emplace("theoretical_vmax_kph", std::int64_t{read_i16_le(p, 140)});
  extras.emplace("wheel_rotation_rad", json::num(wheel_rotation));
  extras.emplace("steering_available", steering_available);
  extras.emplace("velocity_x", json::num(vx));
  extras.emplace("velocity_y", json::num(vy));
  extras.emplace("velocity_z", json::num(vz));
  extras.emplace("yaw_rate", json::num(read_f32_le(p, 48)));
  extras.emplace("body_height_m", json::num(read_f32_le(p, 56)));
  extras.emplace("best_lap_time_s", read_i32_le(p, 120) / 1000.0);
  extras.emplace("last_lap_time_s", read_i32_le(p, 124) / 1000.0);
  extras.emplace("on_track", flag(0));
  extras.emplace("tcs_active", flag(11));
  extras.emplace("asm_active", flag(10));
  extras.emplace("handbrake_active", flag(6));
  extras.emplace("lights_active", flag(7));
  extras.emplace("high_beam_active", flag(8));
  extras.emplace("rev_limiter_active", flag(5));
  extras.emplace("has_turbo", flag(4));
  extras.emplace("paused", flag(1));
  extras.emplace("loading", flag(2));

  // Group C.
  if (n >= kLengthTilde) extras.emplace("brake_output_pct", pct(p[317]));
  write_car_category(p, extras);
  const double fuel_level = read_f32_le(p, 68);
  const double fuel_capacity = read_f32_le(p, 72);
  const bool level_written = fuel_level >= 0 && fuel_level <= 200;
  if (level_written) extras.emplace("fuel_level", fuel_level);
  if (fuel_capacity >= 0 && fuel_capacity <= 250 && (fuel_capacity >= fuel_level || !level_written))
    extras.emplace("fuel_capacity", fuel_capacity);
  write_powertrain(p, extras);

  // 9: estimates against the last accepted sample.
  gt7_wheel_channels(p, speed_kph, throttle, brake, extras);
  gt7_motion_estimates({read_u32_le(p, 112), vx, vy, vz, steering, steering_available, flag(1)},
                       state.if_contains("previous_sample"), extras);

  // 10: the packet fields and what is copied from them.
  auto fields_value = packet_fields_to_json(p);
  if (!fields_value) return std::unexpected(fields_value.error());
  json::object& fields = fields_value->as_object();
  gt7_body_slip(fields, vx, vy, vz, extras);
  {
    const json::value* sg = fields.if_contains("suggested_gear");
    const bool is_15 = sg && json::as_int(*sg) == 15;
    if (!is_15) extras.emplace("suggested_gear", sg ? *sg : json::value(nullptr));
  }
  for (std::string_view k : {"sway_raw", "heave_raw", "surge_raw", "energy_recovery_raw",
                             "wheelbase_m", "wheel_steering_rad_fl", "wheel_steering_rad_fr"})
    copy_if_present(fields, k, extras);
  if (const json::value* tf = fields.if_contains("throttle_filtered_raw"); tf && !tf->is_null()) {
    const double o = number_or_nan(tf) / 255 * 100;
    const double tcs = throttle - o;
    const double abs_release = brake - number_or_nan(extras.if_contains("brake_output_pct"));
    extras.emplace("throttle_output_pct", json::num(o));
    extras.emplace("tcs_cut_pct", tcs > 0 ? tcs : 0.0);
    extras.emplace("abs_release_pct", abs_release > 0 ? abs_release : 0.0);
  }
  for (auto [surface, torque] : {std::pair{"surface_code_fl", "torque_vector_raw_fl"},
                                 std::pair{"surface_code_fr", "torque_vector_raw_fr"},
                                 std::pair{"surface_code_rl", "torque_vector_raw_rl"},
                                 std::pair{"surface_code_rr", "torque_vector_raw_rr"}}) {
    copy_if_present(fields, surface, extras);
    copy_if_present(fields, torque, extras);
  }
  extras.emplace("packet_fields", std::move(*fields_value));

  // 11: car identity.
  if (const std::uint32_t car = read_u32_le(p, 292); car >= 1 && car <= 19999) {
    extras.emplace("car_code", std::uint64_t{car});
    extras.emplace("car_id", std::uint64_t{car});
    extras.emplace("car_id_confidence", 1.0);
    extras.emplace("car_code_offset", std::uint64_t{292});
  }

  // 12: the sample, its checks, and the state it leaves.
  json::object sample;
  sample.reserve(14);
  sample.emplace("timestamp", timestamp);
  sample.emplace("session_id", session_id);
  sample.emplace("lap_number", lapc);
  sample.emplace("lap_distance_m", json::num(lap_distance));
  sample.emplace("speed_kph", json::num(speed_kph));
  sample.emplace("rpm", json::num(read_f32_le(p, 60)));
  sample.emplace("throttle", throttle);
  sample.emplace("brake", brake);
  sample.emplace("gear", static_cast<std::uint64_t>(p[144] & 0x0Fu));
  sample.emplace("steering", json::num(steering));
  sample.emplace("pos_x", json::num(x));
  sample.emplace("pos_y", json::num(y));
  sample.emplace("pos_z", json::num(z));
  sample.emplace("extras", std::move(extras));
  if (!decoder_sample_plausible(sample, true)) return std::optional<json::object>();
  decoder_position_continuity(sample, state.if_contains("previous_sample"), true);
  state["last_lap_distance"] = json::num(lap_distance);
  json::value& stored = state["previous_sample"];
  if (!stored.is_object() || !assign_same_object(stored.get_object(), sample)) stored = sample;
  return std::optional<json::object>(std::move(sample));
}

} // namespace quill::intake
