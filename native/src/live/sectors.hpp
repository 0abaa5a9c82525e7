// Sector times of a lap: each sector recorded the moment it ends, with its delta to the best
// sector, and a finished lap's three sectors recomputed afterwards from its samples.
#pragma once

#include "core/json.hpp"

#include <cstdint>

namespace quill::live {

// Records sector `index` (0, 1 or 2) as ended at lap time `split`, in the runtime state's
// "current_lap_sector_splits", "current_lap_sector_times" and "current_sector_delta_to_best".
// Ignores what it cannot use: another index, a sector already recorded, one whose previous sector
// has not ended, a split not after the previous one, and lists that are missing or too short.
void live_complete_sector(json::value& state, std::uint64_t index, double split);

// Three sector times summing to `time` within 0.005 s, split at the two lap-progress ratios of
// `thresholds` along the lap's samples (progress from the driven path, or from the projection on
// the track `signature` when one is given); null for a lap that cannot be split.
json::value live_recompute_sectors(const json::array& samples, double time,
                                   const json::value& signature, const json::value& thresholds);

} // namespace quill::live
