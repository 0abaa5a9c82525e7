// Replay recording: while the game plays back one of its replays, the observer decides sample by
// sample what belongs to a recordable lap and tells the engine's replay step, through actions,
// how to fill its lap buffer ({"kind": "append", "sample"}, {"kind": "clear"},
// {"kind": "complete", "duration", "scale", "missing_packets"}). The retiming rule gives the
// recorded samples a gap-free time base: first sample's time + "lap_elapsed_s" × scale.
//
// All functions are pure over their inputs and keep nothing between calls.
#pragma once

#include "core/json.hpp"
#include "live/sample_distance_3d.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace quill::live {

// Handler of "replay_normalize" ({"samples", "scale"} → the retimed samples) and
// "replay_observe" ({"state", "sample", "first_sample", "sample_count", "limits", "now"} →
// {"state", "actions"}).
json::Result replay_dispatch(const json::value& request);

// Rewrites `sample` ("session_id", "timestamp", "extras"."lap_elapsed_s") to the time of `base`
// plus `offset_s`. `sample` and `base` may be the same object. Fails when the base has no text
// "timestamp" ("Missing sample time"), when that text is no date-time, or when the sample or its
// extras have the wrong kind.
std::expected<json::value, std::string> replay_retime_sample(json::value sample,
                                                             const json::value& base,
                                                             double offset_s,
                                                             const json::value& session_id);

// Retimes a whole lap in place against its first sample; "Empty replay lap" for no samples.
std::expected<json::array, std::string> replay_retime_lap_samples(json::array samples,
                                                                  double scale);

// The working record of one observer call: the actions appended so far and the caller's lap
// buffer as it will stand once they are applied.
struct ReplayObserveContext {
  json::array actions;
  json::value first_sample;
  std::uint64_t sample_count = 0;
};

// One observed sample; `state` is the replay section, changed in place. Fails only when
// retiming fails.
std::expected<void, std::string>
replay_observe_sample(json::object& state, ReplayObserveContext& context, const json::value& sample,
                      const json::value& limits, const json::value& now);

void replay_append_sample(ReplayObserveContext& context, json::value sample);
void replay_clear_lap(ReplayObserveContext& context);
// Ends the lap being recorded; the interruption is kept only when a lap was buffered.
void replay_interrupt(json::object& state, ReplayObserveContext& context, std::string_view reason,
                      json::object details);

// Most samples one replay lap may hold (1,200 s of packets).
inline constexpr std::uint64_t kReplayMaxLapSamples = 72000;

// Pieces the observer's files share.
namespace replay_detail {
// What the observer measured of the sample against the previous one, for the lap line.
struct LineInputs {
  std::int64_t raw_lap = 0;      // R
  std::int64_t prev_raw_lap = 0; // R0
  std::int64_t car_id = 0;       // C
  std::uint32_t packet_delta = 0;
  bool may_start_lap = true;
};
// The lap-line step: judges the buffered lap at a crossing and starts the next one.
std::expected<void, std::string> replay_lap_line(json::object& state, ReplayObserveContext& context,
                                                 const json::value& sample,
                                                 const json::value& limits, const LineInputs& in);
// The share of a lap's packets that may be lost: the limits' "loss_ratio", else 0.02.
double loss_ratio(const json::value& limits);
// The sample's extras "car_category" in its compared form, or null.
json::value normalized_category(const json::value& sample);
// A JSON integer that is not negative.
bool is_non_negative_integer(const json::value* v);
// A count written as a JSON integer.
json::value count_value(std::uint64_t n);
// `to` is the lap right after `from`.
bool is_next_lap(std::int64_t from, std::int64_t to);
} // namespace replay_detail

} // namespace quill::live
