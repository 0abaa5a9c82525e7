// What goals and training measure beyond counts: the challenge metrics of a batch of sessions
// against earlier records and sector baselines, the sector baselines themselves, and the next
// goal to recommend. Pure computation; none fails.
#pragma once

#include "core/json.hpp"

#include <span>

namespace quill::progression {

// {rhythm, sector_gain, sector_repeat, precision, steady_ten, record_gain, record_steps,
// long_stable, pace_gain}: each the whole number 0 until raised, then a double.
// `baseline_records` maps combination-key texts to best lap times, `baseline_sectors` comparison
// keys to three best sector times; either may be of any kind (a non-object has no members).
json::object progression_challenge_metrics(std::span<const json::value> rows,
                                           const json::value& baseline_records,
                                           const json::value& baseline_sectors);

// Comparison key -> the best time of each sector over the rows' complete laps with usable
// sectors, members in the order their key first yielded sectors.
json::object progression_sector_baselines(std::span<const json::value> rows);

// {kind, reason}: the next goal from the latest session's stable run and sector comparison,
// never the goal just taken when another candidate fits.
json::object progression_recommend_goal(const json::value& progress, const json::value& last_goal);

} // namespace quill::progression
