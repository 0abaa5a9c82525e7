/*
 * Turns a sample into a lap progress ratio and derives sector splits and the fuel step from it.
 * Projection on the signature path comes first; without a result, integrated length over estimated
 * lap length serves. It runs after timing_begin_sample, whose decision brings the boundary flags
 * and the clock before this step, and while "last_sample" still holds the previous sample. Ratios
 * kept in the runtime let the next call see which thresholds lie between two samples.
 */
#include "live/fuel.hpp"
#include "live/sectors.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"
#include "timing/tracks.hpp"

#include <algorithm>
#include <cmath>

namespace quill::timing {

using namespace detail;

namespace {

constexpr double kMinClockForSplitsS = 1.0;
constexpr double kFuelGapLimitS = 2.0;

std::optional<double> project(const json::value& ref, const json::value& sample) {
  return track_path_project(ref, number_of(sample, "pos_x"), number_of(sample, "pos_z"));
}

std::optional<double> signature_progress(json::value& runtime, const json::value& sample,
                                         const json::value& first) {
  // The reference is read in place (it holds the whole path) and only until the runtime is
  // written, which may move the runtime's storage.
  const json::value* signature = member(runtime, "active_track_signature_ref");
  if (!signature || signature->is_null()) return std::nullopt;
  std::optional<double> r = project(*signature, sample);
  const json::value* origin = member(runtime, "signature_lap_origin");
  // The origin is taken from the lap's first sample and kept until timing_reset_lap clears it. A
  // failed projection stores null, so the next call tries again. This happens before the exit
  // below, so a sample that is off the path can still fix the origin.
  if ((!origin || origin->is_null()) && !first.is_null()) {
    std::optional<double> o = project(*signature, first);
    put(runtime, "signature_lap_origin", o ? json::num(*o) : json::value(nullptr));
  }
  if (!r) return std::nullopt;
  // Looked up again because the write above may have moved the member.
  origin = member(runtime, "signature_lap_origin");
  if (origin && origin->is_number()) {
    // Measures from the lap's origin and wraps past the path's end: origin 0.9 and projection 0.05
    // give -0.85, which becomes 0.15.
    double wrapped = std::fmod(*r - *json::as_number(*origin), 1.0);
    if (wrapped < 0) wrapped += 1.0;
    return wrapped;
  }
  return r;
}

}  // namespace

std::optional<double> timing_finish_sample(json::value& runtime, const json::value& sample,
                                           const json::value& decision, const json::value& first) {
  bool boundary = truth_of(decision, "fuel_lap_boundary");
  bool gap = truth_of(decision, "boundary_gap");
  const json::value* extras = member(sample, "extras");
  auto extra_true = [&](std::string_view key) {
    return extras && sessions::json_truthy(member(*extras, key));
  };

  if (boundary) {
    if (extra_true("trace_break")) put(runtime, "lap_trajectory_continuous", false);
    bool unobserved = extra_true("lap_boundary_unobserved");
    if (gap || unobserved)
      timing_mark_incomplete(runtime, "lap_start_unobserved", sample, json::value(nullptr));
    static const json::value no_sample;
    const json::value* last = member(runtime, "last_sample");
    double raw = live::live_packet_elapsed(last ? *last : no_sample, sample);
    // A gap of up to two seconds still counts as measured fuel. The negated test also catches a
    // NaN time, which fails both comparisons.
    if (unobserved || (gap && !(raw > 0 && raw <= kFuelGapLimitS)))
      put(runtime, "fuel_lap_has_missing_data", true);
  }

  std::optional<double> progress = signature_progress(runtime, sample, first);
  if (!progress) {
    const json::value* estimated = member(runtime, "estimated_lap_length_m");
    if (estimated && estimated->is_number() && *json::as_number(*estimated) > 0) {
      double ratio = number_of(runtime, "lap_integrated_length_m") / *json::as_number(*estimated);
      // A NaN ratio is kept out of the clamp; it passes no threshold below.
      progress = std::isnan(ratio) ? ratio : std::clamp(ratio, 0.0, 1.0);
    }
  }

  if (progress) {
    const json::value* complete = member(runtime, "lap_telemetry_complete");
    const json::value* continuous = member(runtime, "lap_trajectory_continuous");
    // A hole or a trajectory break stops the splits for the rest of the lap, since a crossing time
    // interpolated over it would be invented. "last_progress_ratio" is still updated.
    if (complete && complete->is_bool() && complete->get_bool() && continuous &&
        continuous->is_bool() && continuous->get_bool()) {
      // Null after a reset, so the first ratio of a lap only sets the starting point for the next
      // sample.
      const json::value* last_v = member(runtime, "last_sector_ratio");
      if (last_v && last_v->is_number()) {
        double last = *json::as_number(*last_v);
        double current = number_of(runtime, "current_lap_time_s");
        // A car close to its origin can project just behind it and wrap to nearly 1, which would
        // seem to pass both thresholds; no split is taken this early.
        if (current >= kMinClockForSplitsS) {
          auto name = json::get_string(runtime, "inferred_track_name");
          const json::value& thresholds = track_sector_thresholds(name ? *name : std::string_view{});
          const json::array* t = thresholds.if_array();
          const json::array* pair = t && !t->empty() ? (*t)[0].if_array() : nullptr;
          if (pair) {
            double previous = number_of(decision, "previous_elapsed");
            for (std::size_t i = 0; i < pair->size() && i < 2; ++i) {
              double threshold = live::json_number(&(*pair)[i]);
              // Open below and closed above, so a threshold hit exactly counts once. It also
              // ensures that the progress exceeds the last ratio, which keeps the divisor below
              // positive.
              if (last < threshold && threshold <= *progress) {
                // Assumes even progress within the step: from 0.32 at 30.0 s to 0.34 at 30.1 s, a
                // threshold of 0.33 gives 30.05 s.
                double split =
                    previous + (current - previous) * (threshold - last) / (*progress - last);
                live::live_complete_sector(runtime, static_cast<std::uint64_t>(i), split);
              }
            }
          }
        }
      }
      put_number(runtime, "last_sector_ratio", *progress);
    }
    put_number(runtime, "last_progress_ratio", *progress);
  }

  // At a boundary the fuel step was already made while the lap change was resolved in
  // timing_begin_sample.
  if (!boundary)
    live::live_update_fuel(runtime, sample, progress ? json::num(*progress) : json::value(nullptr),
                           false, true);
  return progress;
}

}  // namespace quill::timing
