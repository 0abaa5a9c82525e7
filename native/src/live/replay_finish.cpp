// The replay lap line: judging the buffered lap at a crossing, reporting an accepted lap with a
// "complete" action, and starting the next lap from the line sample.
#include "live/replay.hpp"

#include "live/race_phase.hpp"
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

// Limits for the buffered lap, in samples, seconds and metres, and the speed above which a car
// counts as crossing the line under way.
constexpr std::uint64_t kMinLapSamples = 20;
constexpr double kMinLapS = 1.0;
constexpr double kMaxClosureM = 8.0;
constexpr double kMovingKph = 1.0;

// The game's time of the lap just completed: a finite JSON number above 0.
std::optional<double> official_time(const value& sample) {
  const value* extras = json::get(sample, "extras");
  const value* v = extras ? json::get(*extras, "last_lap_time_s") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  std::optional<double> t = json::as_number(*v);
  if (!t || !std::isfinite(*t) || !(*t > 0.0)) return std::nullopt;
  return t;
}

// Writes an absent member as JSON null, so the report keeps all its keys.
value copy_or_null(const value* v) { return v ? *v : value(); }

} // namespace

namespace replay_detail {

// Acts only when the raw lap number steps to the next lap; otherwise state and buffer stay
// untouched. The buffered lap is judged first, because the checks read the elapsed time, lost
// packets and first sample that starting the next lap resets. For the same reason "complete" is
// queued before the buffer is cleared.
std::expected<void, std::string> replay_lap_line(object& state, ReplayObserveContext& context,
                                                 const value& sample, const value& limits,
                                                 const LineInputs& in) {
  if (in.raw_lap == 0 || !is_next_lap(in.prev_raw_lap, in.raw_lap)) return {};
  state.insert_or_assign("reason", nullptr);

  bool accepted = false;
  // With nothing buffered there is nothing to judge, and the previous "last_finish" stays.
  if (context.sample_count > 0) {
    double E = json_number(state.if_contains("elapsed"));
    std::uint64_t N = context.sample_count;
    double closure = sample_distance_3d(context.first_sample, sample);
    double missing = json_number(state.if_contains("missing_packets"));
    double ratio = loss_ratio(limits);
    std::optional<double> O = official_time(sample);

    // Comparisons with NaN are false, so an unreadable clock or closure fails none of these.
    array checks;
    if (N < kMinLapSamples) checks.push_back("sample_count");
    if (E < kMinLapS) checks.push_back("duration");
    if (closure >= kMaxClosureM) checks.push_back("closure");
    // At 60 packets a second, a 90 s lap with ratio 0.02 may lose 108 packets; 109 fail. The tiny
    // addend keeps rounding from failing a lap exactly on its budget.
    if (missing > 60.0 * E * ratio + 0.000001) checks.push_back("packet_loss_budget");
    if (!O) checks.push_back("official_time");
    // The tolerance is 0.1 s up to 100 s and a thousandth of the official time beyond that, so
    // 0.12 s for a 120 s lap.
    if (O && std::fabs(*O - E) > std::max(0.001 * *O, 0.1)) checks.push_back("clock_match");
    accepted = checks.empty();

    object finish;
    finish["accepted"] = accepted;
    finish["checks"] = checks;
    // The lap just ended, not the one now beginning.
    finish["lap_number"] = in.prev_raw_lap;
    finish["packet_time_s"] = json::num(E);
    finish["official_time_s"] = O ? value(*O) : value();
    finish["missing_packets"] = copy_or_null(state.if_contains("missing_packets"));
    finish["sample_count"] = count_value(N);
    finish["finish_packet_delta"] = std::int64_t{in.packet_delta};
    finish["closure_m"] = json::num(closure);
    finish["received_at"] = copy_or_null(json::get(sample, "timestamp"));
    // Stored for rejected laps as well, with the names of the failed checks.
    state.insert_or_assign("last_finish", std::move(finish));

    if (accepted) {
      object complete;
      complete["kind"] = "complete";
      complete["duration"] = *O;
      // Factor that stretches the packet clock onto the official time: 90.0 official over 89.91
      // measured gives about 1.001.
      complete["scale"] = json::num(*O / E);
      complete["missing_packets"] = copy_or_null(state.if_contains("missing_packets"));
      context.actions.push_back(std::move(complete));
      const value* saved = state.if_contains("saved_laps");
      std::uint64_t saved_laps = 0;
      // A missing or malformed counter starts again from 0, so this lap becomes number 1.
      if (is_non_negative_integer(saved))
        saved_laps = saved->is_uint64() ? saved->get_uint64()
                                        : static_cast<std::uint64_t>(saved->get_int64());
      state.insert_or_assign("saved_laps", count_value(saved_laps + 1));
      state.insert_or_assign("last_lap_s", *O);
    } else {
      object details;
      details["checks"] = std::move(checks);
      // Must run while the lap is still buffered, since the interruption is kept only then.
      replay_interrupt(state, context, "incomplete", std::move(details));
    }
  }

  if (in.may_start_lap) {
    // Recording starts only from a car crossing the line under way (not one waiting on the grid).
    double speed = json_number(json::get(sample, "speed_kph"));
    // The negated test also turns away an unreadable speed, as NaN compares false. It returns
    // before the resets below.
    if (!(speed > kMovingKph)) return {};
    state.insert_or_assign("car_id", in.car_id);
    // A category already known is kept; only an empty one is filled from this sample.
    if (!sessions::json_truthy(state.if_contains("car_category")))
      state.insert_or_assign("car_category", normalized_category(sample));
    state.insert_or_assign("elapsed", 0.0);
    state.insert_or_assign("missing_packets", std::int64_t{0});
    replay_clear_lap(context);
    // The line sample is its own base with offset 0, so it opens the new lap at 0 s elapsed and
    // takes the session id held in the state.
    auto first =
        replay_retime_sample(sample, sample, 0.0, copy_or_null(state.if_contains("session_id")));
    if (!first) return std::unexpected(first.error());
    replay_append_sample(context, std::move(*first));
    state.insert_or_assign("status", "recording");
    return {};
  }

  // The lap has ended but no new one may start here, so the buffer and both counters are emptied.
  replay_clear_lap(context);
  state.insert_or_assign("elapsed", 0.0);
  state.insert_or_assign("missing_packets", std::int64_t{0});
  // A rejected lap doesn't get this status, so whatever the interruption left in place stands.
  if (accepted) state.insert_or_assign("status", "waiting");
  return {};
}

} // namespace replay_detail

} // namespace quill::live
