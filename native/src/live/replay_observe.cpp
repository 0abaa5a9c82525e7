// The replay observer up to the lap line: the replay gate, continuity checks, pauses, the packet
// clock, the loss budget, recording and interruptions.
#include "live/replay.hpp"

#include "live/race_phase.hpp"
#include "progression/categories.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quill::live {

namespace {

using json::array;
using json::object;
using json::value;
using namespace replay_detail;

constexpr std::size_t kKeptInterruptions = 8;
constexpr std::uint32_t kDefaultPacketStep = 15;
constexpr double kDefaultReceiveGapS = 1.0;
constexpr double kPacketsPerSecond = 60.0;
// At the default ratio of 0.02 the budget grows by 60 * 0.02 = 1.2 packets a second, so this floor
// decides until 100 s of lap time.
constexpr double kMinLossAllowance = 120.0;
constexpr double kPauseDriftM = 2.0;
constexpr double kMinPositionLimitM = 5.0;

const value* extra(const value& sample, std::string_view key) {
  const value* extras = json::get(sample, "extras");
  return extras ? json::get(*extras, key) : nullptr;
}
// The result points into the sample, so a temporary is refused at compile time: its pointer would
// dangle once the sample was gone.
const value* extra(const value&&, std::string_view key) = delete;

std::optional<std::int64_t> extra_int(const value& sample, std::string_view key) {
  const value* v = extra(sample, key);
  return v ? json::as_int(*v) : std::nullopt;
}

value int_or_null(const std::optional<std::int64_t>& v) { return v ? value(*v) : value(); }

value copy_or_null(const value* v) { return v ? *v : value(); }

double number_of(const value& v, std::string_view key) { return json_number(json::get(v, key)); }

double state_number(const object& state, std::string_view key) {
  return json_number(state.if_contains(key));
}

std::uint64_t missing_so_far(const object& state) {
  const value* v = state.if_contains("missing_packets");
  if (!is_non_negative_integer(v)) return 0;
  return v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
}

bool has_finite_channels(const value& sample) {
  for (std::string_view key :
       {"pos_x", "pos_y", "pos_z", "speed_kph", "rpm", "throttle", "brake", "steering"})
    if (!std::isfinite(number_of(sample, key))) return false;
  return true;
}

// Only the low 32 bits are kept, so the limit compares directly with the 32-bit packet delta; a
// missing, negative or non-integer limit gives the default.
std::uint32_t packet_step_limit(const value& limits) {
  const value* v = json::get(limits, "packet_step");
  if (!is_non_negative_integer(v)) return kDefaultPacketStep;
  std::uint64_t raw = v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
  return static_cast<std::uint32_t>(raw & 0xFFFFFFFFu);
}

double receive_gap_limit(const value& limits) {
  const value* v = json::get(limits, "receive_gap_s");
  std::optional<double> gap = v ? json::as_number(*v) : std::nullopt;
  return gap ? *gap : kDefaultReceiveGapS;
}

void set(object& state, std::string_view key, value v) {
  state.insert_or_assign(key, std::move(v));
}

// Ends the step with the running loss budget exceeded, when it is.
bool over_loss_budget(object& state, ReplayObserveContext& context, const value& limits,
                      std::int64_t packet_id) {
  double ratio = loss_ratio(limits);
  const value* fixed = json::get(limits, "missing_packets");
  value allowed;
  double allowance = 0.0;
  if (is_non_negative_integer(fixed)) {
    allowance = json_number(fixed);
    allowed = *fixed;
  } else {
    // A lap clock of 200 s at ratio 0.02 allows 200 * 60 * 0.02 = 240 packets; at 50 s the product
    // is 60 and the floor of 120 holds. NaN is tested first because std::max would return it here.
    double computed = state_number(state, "elapsed") * kPacketsPerSecond * ratio;
    allowance = std::isnan(computed) ? kMinLossAllowance : std::max(computed, kMinLossAllowance);
    double whole = std::floor(allowance);
    allowed = whole < 9.2e18 ? value(static_cast<std::int64_t>(whole)) : json::num(whole);
  }
  // Reaching the allowance is still fine: 120 lost of 120 passes, 121 ends the lap. The comparison
  // is negated, so a count that reads as NaN does not interrupt.
  if (!(json_number(state.if_contains("missing_packets")) > allowance + 0.000001)) return false;
  object details;
  details["checks"] = array{"packet_loss_budget"};
  details["packet_id"] = packet_id;
  details["allowed_missing_packets"] = std::move(allowed);
  details["loss_ratio_limit"] = json::num(ratio);
  replay_interrupt(state, context, "discontinuity", std::move(details));
  return true;
}

} // namespace

namespace replay_detail {

value count_value(std::uint64_t n) {
  return n <= static_cast<std::uint64_t>(INT64_MAX) ? value(static_cast<std::int64_t>(n))
                                                    : value(n);
}

// Subtracting as unsigned avoids signed overflow when the two lap numbers lie at opposite ends of
// the range.
bool is_next_lap(std::int64_t from, std::int64_t to) {
  return to > from && static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) == 1;
}

bool is_non_negative_integer(const value* v) {
  return v && ((v->is_int64() && v->get_int64() >= 0) || v->is_uint64());
}

double loss_ratio(const value& limits) {
  const value* v = json::get(limits, "loss_ratio");
  std::optional<double> ratio = v ? json::as_number(*v) : std::nullopt;
  return ratio ? *ratio : 0.02;
}

value normalized_category(const value& sample) {
  const value* category = extra(sample, "car_category");
  return progression::normalize_car_category(category ? *category : value());
}

} // namespace replay_detail

// Queues the sample as an action; the context itself keeps the count and a copy of the first
// sample, which later samples are retimed against. That copy has to be taken before the move
// below.
void replay_append_sample(ReplayObserveContext& context, value sample) {
  if (context.sample_count == 0) context.first_sample = sample;
  ++context.sample_count;
  object action;
  action["kind"] = "append";
  action["sample"] = std::move(sample);
  context.actions.push_back(std::move(action));
}

void replay_clear_lap(ReplayObserveContext& context) {
  context.sample_count = 0;
  context.first_sample = nullptr;
  object action;
  action["kind"] = "clear";
  context.actions.push_back(std::move(action));
}

// Drops the current lap and resets the clock, leaving a record only if samples were buffered. The
// record is built before the reset because it copies the elapsed time, sample count and missing
// packets that the reset wipes.
void replay_interrupt(object& state, ReplayObserveContext& context, std::string_view reason,
                      object details) {
  if (context.sample_count > 0) {
    object record;
    record["reason"] = reason;
    record["lap_elapsed_s"] = copy_or_null(state.if_contains("elapsed"));
    record["sample_count"] = count_value(context.sample_count);
    record["missing_packets"] = copy_or_null(state.if_contains("missing_packets"));
    for (auto& member : details)
      record[member.key()] = std::move(member.value());
    set(state, "last_interruption", record);
    // Looked up only after last_interruption is set, since inserting a key can reallocate the
    // object and invalidate pointers into it. The list is cut to seven before the new record
    // joins: eight entries lose one, ten would lose three.
    value* kept = state.if_contains("interruptions");
    array list = kept && kept->is_array() ? std::move(kept->get_array()) : array();
    if (list.size() >= kKeptInterruptions)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                  list.size() - (kKeptInterruptions - 1)));
    list.push_back(std::move(record));
    set(state, "interruptions", std::move(list));
  }
  replay_clear_lap(context);
  set(state, "elapsed", 0.0);
  set(state, "missing_packets", std::int64_t{0});
  set(state, "status", "interrupted");
  set(state, "reason", json::string(reason));
}

// Takes one sample through the gate, the car and lap checks, the comparison with the previous
// sample, and then the clock, the budget and the lap line. Most stages can end the step early. An
// interruption is a normal outcome, so an error comes back only from retiming or from
// replay_lap_line.
std::expected<void, std::string> replay_observe_sample(object& state, ReplayObserveContext& context,
                                                       const value& sample, const value& limits,
                                                       const value& now) {
  if (!sessions::json_truthy(state.if_contains("active"))) return {};
  set(state, "last_received", now);
  // The old value is moved out before the new sample takes its place. From here on a plain return
  // leaves this sample as the baseline for the next one, while paths that must break the chain set
  // previous to null.
  value* kept_previous = state.if_contains("previous");
  value previous = kept_previous ? std::move(*kept_previous) : value();
  set(state, "previous", sample);

  std::optional<std::int64_t> raw_lap = extra_int(sample, "raw_lap_number");
  std::optional<std::int64_t> packet = extra_int(sample, "packet_id");
  std::optional<std::int64_t> car = extra_int(sample, "car_id");
  bool finite_channels = has_finite_channels(sample);

  // Only telemetry with the replay signature is recorded.
  const value* on_track = extra(sample, "on_track");
  // On-track must be an explicit false: a missing or non-boolean flag fails the gate just like
  // true.
  bool off_track = on_track && on_track->is_bool() && !on_track->get_bool();
  if (!off_track || !finite_channels || !raw_lap || !packet || !car || *car <= 0 ||
      sessions::json_truthy(extra(sample, "loading"))) {
    object details;
    details["packet_id"] = int_or_null(packet);
    details["raw_lap_number"] = int_or_null(raw_lap);
    details["car_id"] = int_or_null(car);
    details["on_track"] = copy_or_null(on_track);
    details["loading"] = copy_or_null(extra(sample, "loading"));
    details["finite_channels"] = finite_channels;
    replay_interrupt(state, context, "not_replay", std::move(details));
    set(state, "previous", nullptr);
    return {};
  }
  const std::int64_t R = *raw_lap, P = *packet, C = *car;

  const value* section_car = state.if_contains("car_id");
  if (section_car && !section_car->is_null()) {
    std::optional<std::int64_t> held = json::as_int(*section_car);
    if (!held || *held != C) {
      object details;
      details["previous_car_id"] = *section_car;
      details["car_id"] = C;
      details["packet_id"] = P;
      replay_interrupt(state, context, "vehicle_changed", std::move(details));
      set(state, "previous", nullptr);
      return {};
    }
  }

  // A negative lap number breaks the chain, but changes the status only if samples were buffered.
  if (R < 0) {
    if (context.sample_count > 0) {
      object details;
      details["checks"] = array{"lap_reset"};
      details["raw_lap_number"] = R;
      details["packet_id"] = P;
      replay_interrupt(state, context, "discontinuity", std::move(details));
    }
    set(state, "previous", nullptr);
    return {};
  }

  section_car = state.if_contains("car_id");
  std::optional<std::int64_t> held_car = section_car ? json::as_int(*section_car) : std::nullopt;
  const value* held_category = state.if_contains("car_category");
  if (held_car && *held_car == C && (!held_category || held_category->is_null()))
    set(state, "car_category", normalized_category(sample));

  // The first sample after a break has nothing to be compared with, so it just becomes the
  // baseline.
  std::optional<std::int64_t> prev_raw_lap = extra_int(previous, "raw_lap_number");
  std::optional<std::int64_t> prev_packet = extra_int(previous, "packet_id");
  if (!prev_raw_lap || !prev_packet) return {};
  const std::int64_t R0 = *prev_raw_lap, P0 = *prev_packet;

  bool paused = sessions::json_truthy(extra(sample, "paused"));
  bool prev_paused = sessions::json_truthy(extra(previous, "paused"));
  double D = sample_distance_3d(sample, previous);
  double G = sessions::sample_seconds_between(sample, previous);
  // Packet ids are taken modulo 2^32: from 4294967295 to 0 is a step of 1, while a step back from
  // 10 to 9 becomes 4294967295 and exceeds a limit such as the default 15.
  auto delta = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(P) - static_cast<std::uint64_t>(P0)) & 0xFFFFFFFFu);
  bool buffered = context.sample_count > 0;
  // A line crossed with exactly one lost packet may end the lap but not start the next one.
  bool line_skip = delta == 2 && buffered && is_next_lap(R0, R) && !paused && !prev_paused;
  std::uint32_t L = packet_step_limit(limits);
  // A suspect step earns no tolerance: its lost packets are reported and do not widen the position
  // limit.
  bool suspect = delta > L || paused || prev_paused || (R != R0 && !line_skip);
  double K = delta >= 2 && !suspect ? static_cast<double>(delta) : 1.0;
  double speeds = number_of(sample, "speed_kph") + number_of(previous, "speed_kph");
  // Dividing the summed km/h by 7.2 gives the mean in m/s, and by 60 the metres per packet; three
  // times that plus 2 m is allowed. At 180 km/h one packet allows 4.5 m, raised to 5, and a
  // tolerated step of 4 allows 12 m.
  double M = K * (speeds / 7.2 / 60.0) * 3.0 + 2.0;
  M = std::isnan(M) ? kMinPositionLimitM : std::max(M, kMinPositionLimitM);
  double T = receive_gap_limit(limits);
  bool both_paused = paused && prev_paused;

  std::optional<std::int64_t> prev_car = extra_int(previous, "car_id");
  array checks;
  if (!prev_car || *prev_car != C) checks.push_back("vehicle_changed");
  const value* id = json::get(sample, "session_id");
  const value* prev_id = json::get(previous, "session_id");
  if ((id ? *id : value()) != (prev_id ? *prev_id : value())) checks.push_back("session_changed");
  if (sessions::json_truthy(extra(sample, "position_discontinuity")))
    checks.push_back("decoder_position_jump");
  if (R < R0 || (R > R0 && !is_next_lap(R0, R))) checks.push_back("lap_jump");
  // A repeated packet id is accepted only between two paused samples; a step of 2 up to the limit
  // passes when nothing else makes it suspect.
  if ((delta == 0 && !both_paused) || (delta >= 2 && suspect)) checks.push_back("packet_step");
  if ((G > T && !both_paused) || G < 0.0) checks.push_back("receive_gap");
  if (D > M) checks.push_back("position_step");
  if ((paused || prev_paused) && (D > kPauseDriftM || R != R0)) checks.push_back("pause_movement");

  // With nothing buffered, a failed check leaves no record. The sample stays as previous, so the
  // next one is compared with it and not with the older one.
  if (!checks.empty()) {
    if (buffered) {
      object details;
      details["checks"] = std::move(checks);
      details["received_at"] = copy_or_null(json::get(sample, "timestamp"));
      details["previous_packet_id"] = P0;
      details["packet_id"] = P;
      details["packet_delta"] = std::int64_t{delta};
      details["previous_lap_number"] = R0;
      details["raw_lap_number"] = R;
      details["receive_gap_s"] = json::num(G);
      details["position_step_m"] = json::num(D);
      details["position_limit_m"] = json::num(M);
      details["paused"] = paused;
      details["previous_paused"] = prev_paused;
      details["official_time_s"] = copy_or_null(extra(sample, "last_lap_time_s"));
      replay_interrupt(state, context, "discontinuity", std::move(details));
    }
    return {};
  }

  // Reached after the checks, so a paused sample has not drifted more than 2 m or changed lap. It
  // is not appended and the lap clock stands still.
  if (paused) {
    set(state, "status", buffered ? "paused" : "waiting");
    return {};
  }

  // From here delta is at least 1, because a step of 0 passes the checks only when both samples
  // are paused; the delta - 1 below therefore cannot wrap. A delta of 3 adds 0.05 s and 2 missing
  // packets.
  LineInputs line{R, R0, C, delta, !line_skip};
  if (!buffered) return replay_lap_line(state, context, sample, limits, line);

  // The lap clock counts packets, so lost packets inside a tolerated step still advance it.
  if (!prev_paused) {
    set(state, "elapsed", json::num(state_number(state, "elapsed") + delta / kPacketsPerSecond));
    set(state, "missing_packets", count_value(missing_so_far(state) + delta - 1));
  }
  // Checked after this step's losses are added and before the append, so the sample that breaks
  // the budget never joins the lap.
  if (over_loss_budget(state, context, limits, P)) return {};

  auto retimed = replay_retime_sample(sample, context.first_sample, state_number(state, "elapsed"),
                                      copy_or_null(state.if_contains("session_id")));
  if (!retimed) return std::unexpected(retimed.error());
  replay_append_sample(context, std::move(*retimed));
  set(state, "status", "recording");

  // Tested after the append: the sample over the limit is already queued, and the clear action
  // from the interruption follows it.
  if (context.sample_count > kReplayMaxLapSamples) {
    object details;
    details["checks"] = array{"sample_limit"};
    details["packet_id"] = P;
    replay_interrupt(state, context, "discontinuity", std::move(details));
    return {};
  }
  return replay_lap_line(state, context, sample, limits, line);
}

} // namespace quill::live
