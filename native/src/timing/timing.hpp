// Lap timing: the lap clock, lap boundaries, lap progress with sector splits, lap resets,
// telemetry interruptions and best sectors. All state lives in the engine's "runtime" section,
// which the caller passes in and which is changed in place; the module keeps nothing itself.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quill::timing {

// The first timing step of a sample: trace breaks, race phase, lap clock, accelerations,
// integrated length and the meaning of a lap-number change. Answers the `TimingDecision`.
json::value timing_begin_sample(json::value& runtime, json::value& sample, double now);

// The second timing step: lap-boundary bookkeeping, lap progress (signature path, else
// integrated distance), sector splits and the fuel step. Answers the progress ratio, if any.
std::optional<double> timing_finish_sample(json::value& runtime, const json::value& sample,
                                           const json::value& decision, const json::value& first);

// Starts a new lap; with keep_best false also forgets the best lap and best sectors.
void timing_reset_lap(json::value& runtime, json::value& sample, double now, bool keep_best);

// Records a hole in the current lap's telemetry; the first of each reason per lap is also logged
// in the last-20 interruption history.
void timing_mark_incomplete(json::value& runtime, std::string_view reason,
                            const json::value& sample, const json::value& gap);

// Takes a completed lap's sectors into the best sectors when they add up to the lap time,
// starting afresh whenever the sector basis changed. `basis` none means the runtime's own.
void timing_update_best_sectors(json::value& runtime, const json::value& sectors, double lap_time,
                                const std::optional<std::string>& basis);

// The text naming how laps are cut into sectors (track, threshold source and pair, and whether
// progress runs along the signature path or the lap distance).
std::string timing_sector_basis(const json::value& runtime);

// The "timing_*" core operations.
json::Result timing_dispatch(const json::value& request);

}  // namespace quill::timing
