// The estimates the game does not send: tyre surface speeds and slip, steering rate,
// accelerations in g from the velocity's change between packets, and the body slip angle.
#include "intake/decoder.hpp"
#include "intake/packet.hpp"
#include "intake/packet_members.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace quill::intake {
namespace {

// Derives tyre, steering, acceleration and slip-angle estimates and writes them straight into the
// extras object the caller has open. Wheel channels and body slip need only the current datagram,
// while the motion estimates difference it against the previous accepted sample. That link runs
// through the extras: packet_id, steering_available and the velocities written for one sample are
// read back for the next, so renaming them in the builder silently stops the estimates.
constexpr double kGravity = 9.80665;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Member names per wheel, front left, front right, rear left, rear right.
using WheelKeys = std::array<std::string_view, 4>;
constexpr WheelKeys kTyreTemp = {"tyre_temp_fl", "tyre_temp_fr", "tyre_temp_rl", "tyre_temp_rr"};
constexpr WheelKeys kSuspension = {"suspension_mm_fl", "suspension_mm_fr", "suspension_mm_rl",
                                   "suspension_mm_rr"};
constexpr WheelKeys kWheelSpeed = {"wheel_speed_mps_fl", "wheel_speed_mps_fr", "wheel_speed_mps_rl",
                                   "wheel_speed_mps_rr"};
constexpr WheelKeys kTyreRadius = {"tyre_radius_m_fl", "tyre_radius_m_fr", "tyre_radius_m_rl",
                                   "tyre_radius_m_rr"};
constexpr WheelKeys kSlip = {"slip_fl", "slip_fr", "slip_rl", "slip_rr"};

} // namespace

// NaN fails every ordered comparison, so callers write their range tests in the form that must
// hold, and a missing member then falls out without a separate check.
double number_or_nan(const json::value* v) {
  if (!v) return kNaN;
  if (v->is_double()) return v->get_double(); // the common case, without a call
  const auto d = json::as_number(*v);
  return d ? *d : kNaN;
}

void gt7_wheel_channels(std::span<const std::uint8_t> p, double speed_kph, double throttle,
                        double brake, MemberWriter& extras) {
  std::array<double, 4> ratios{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // A NaN reading fails the range test too, so the member is left out.
    const double t = read_f32_le(p, 96 + 4 * i);
    if (t >= 0 && t <= 250) extras.add_double(kTyreTemp[i], t);
    const double s = read_f32_le(p, 196 + 4 * i);
    if (std::fabs(s) <= 1.0) extras.add_double(kSuspension[i], s * 1000);
    const double omega = std::fabs(read_f32_le(p, 164 + 4 * i));
    const double r = read_f32_le(p, 180 + 4 * i);
    if (omega <= 2000 && r >= 0.05 && r <= 1.0) {
      extras.add_double(kWheelSpeed[i], omega * r);
      extras.add_double(kTyreRadius[i], r);
      // 18 km/h is 5 m/s; the threshold keeps the divisor below well away from zero, where small
      // speed differences would give huge ratios.
      if (speed_kph > 18) {
        const double v = speed_kph / 3.6;
        // At 72 km/h v is 20 m/s; a wheel turning at 60 rad/s with radius 0.3 m runs at 18 m/s,
        // giving -0.1. Negative means slower than the car, positive faster.
        const double slip = (omega * r - v) / v;
        // Ratios are packed by count, not by wheel, since a wheel with an implausible reading is
        // skipped.
        ratios[count++] = slip;
        extras.add_num(kSlip[i], slip);
      }
    }
  }
  if (count == 0) return;
  double largest_abs = kNaN, smallest = kNaN, largest = kNaN;
  for (std::size_t i = 0; i < count; ++i) {
    const double r = ratios[i];
    // An infinite speed makes the ratio NaN. If all are NaN, the extremes stay NaN and both flags
    // below come out false.
    if (std::isnan(r)) continue;
    if (std::isnan(largest_abs) || std::fabs(r) > largest_abs) largest_abs = std::fabs(r);
    if (std::isnan(smallest) || r < smallest) smallest = r;
    if (std::isnan(largest) || r > largest) largest = r;
  }
  extras.add_num("slip", largest_abs);
  // One wheel is enough: at 20 m/s a wheel surface at 14 m/s gives -0.3, which counts as locking
  // once the brake exceeds 10 percent.
  extras.add_bool("wheel_lock_estimated", brake > 10 && smallest < -0.25);
  extras.add_bool("wheel_spin_estimated", throttle > 10 && largest > 0.15);
}

void gt7_motion_estimates(const Gt7MotionInput& in, const json::value* previous_sample,
                          MemberWriter& extras) {
  if (!previous_sample) return;
  const json::object* prev_extras = json::get_object(*previous_sample, "extras");
  if (!prev_extras) return;
  const json::value* prev_id = prev_extras->if_contains("packet_id");
  if (!prev_id || !(prev_id->is_int64() || prev_id->is_uint64())) return;
  // Only the low 32 bits count: the stored value is the signed reading of the counter.
  const auto prev_counter = prev_id->is_int64() ? static_cast<std::uint32_t>(prev_id->get_int64())
                                                : static_cast<std::uint32_t>(prev_id->get_uint64());
  // Unsigned subtraction survives the counter wrapping: from 0xFFFFFFFF to 2 is 3 ticks, or 0.05
  // s. A repeated counter gives 0 and one that steps back gives a huge value, and both fail the
  // check below, which allows at most 30 ticks.
  const double dt =
      static_cast<double>(static_cast<std::uint32_t>(in.packet_counter - prev_counter)) / 60.0;
  const bool ok = dt > 0 && dt <= 0.5;

  // The builder stores steering as 0.0 when it has no reading, so without this flag a rate would
  // be computed from a made-up angle.
  const json::value* prev_steering_available = prev_extras->if_contains("steering_available");
  if (ok && in.steering_available && prev_steering_available &&
      prev_steering_available->is_bool() && prev_steering_available->get_bool()) {
    const double prev_steering = number_or_nan(json::get(*previous_sample, "steering"));
    extras.add_num("steering_rate_deg_s", (in.steering - prev_steering) / dt);
  }

  const double pvx = number_or_nan(prev_extras->if_contains("velocity_x"));
  const double pvy = number_or_nan(prev_extras->if_contains("velocity_y"));
  const double pvz = number_or_nan(prev_extras->if_contains("velocity_z"));
  const double m = std::hypot(pvx, pvz);
  // The previous horizontal speed is the divisor below, and the negated test also rejects NaN. A
  // pause stops only the g values; the steering rate is already written.
  if (!(m > 1.0) || in.paused || !ok) return;
  for (double c : {pvx, pvy, pvz, in.velocity_x, in.velocity_y, in.velocity_z})
    if (!std::isfinite(c)) return;
  const double ax = (in.velocity_x - pvx) / dt;
  const double az = (in.velocity_z - pvz) / dt;
  // Projects the acceleration on the previous direction of travel and its horizontal
  // perpendicular. With previous velocity (0, 0, 30), a gain of 0.1 m/s in z over one tick is 6
  // m/s², so lon is about 0.61 and lat 0.
  const double lat = (pvz * ax - pvx * az) / m / kGravity;
  const double lon = (pvx * ax + pvz * az) / m / kGravity;
  // An outlier here drops all the g members, whereas a vertical outlier drops only its own.
  if (!(std::fabs(lat) < 20 && std::fabs(lon) < 20)) return;
  extras.add_double("lateral_g", lat);
  extras.add_double("longitudinal_g", lon);
  const double vert = (in.velocity_y - pvy) / dt / kGravity;
  if (std::fabs(vert) < 20) extras.add_double("vertical_g", vert);
  extras.add_text("g_source", "velocity_derivative_60hz");
}

void gt7_body_slip(const Gt7Orientation& q, double vx, double vy, double vz,
                   MemberWriter& extras) {
  const double qx = q.x, qy = q.y, qz = q.z, qw = q.w;
  for (double c : {qx, qy, qz, qw, vx, vy, vz})
    if (!std::isfinite(c)) return;
  // The rotation below assumes a unit quaternion; an all-zero one has a squared length of 0 and is
  // refused.
  if (!(std::fabs(qx * qx + qy * qy + qz * qz + qw * qw - 1) <= 0.05)) return;
  // Applies the inverse rotation, bringing the velocity into the car's own axes. The vertical
  // component is not needed for the angle.
  const double lx = vx * (1 - 2 * (qy * qy + qz * qz)) + vy * 2 * (qx * qy + qw * qz) +
                    vz * 2 * (qx * qz - qw * qy);
  const double lz = vx * 2 * (qx * qz + qw * qy) + vy * 2 * (qy * qz - qw * qx) +
                    vz * (1 - 2 * (qx * qx + qy * qy));
  // Travel along negative z gives 0 degrees; lx -2 with lz -20 gives about 5.7. Slower than 8 m/s,
  // nothing is written.
  if (std::hypot(lx, lz) >= 8.0) extras.add_double("body_slip_deg", std::atan2(-lx, -lz) * kRadToDeg);
}

} // namespace quill::intake
