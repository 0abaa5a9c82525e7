// A profile's standing and the small checks around it: the level curve, the frames a level
// opens, the titles earned achievements open, the check of a requested presentation (title,
// frame, up to three pinned achievements) and the check of a list of lap numbers. Pure functions
// of their arguments and the built-in rules.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

namespace quill::progress {

using EarnedSet = std::set<std::string, std::less<>>;

// {"xp", "level", "level_start_xp", "next_level_xp"}: level n begins at (n - 1)^2 * 100 XP.
// Past the last level that fits, next_level_xp stays at 2^64 - 1.
json::object progress_level_summary(std::uint64_t xp);

// One {"id", "level", "unlocked"} per frame of the rules, in the rules' order.
json::array frame_options_list(std::uint64_t level);

// One {"id", "achievement", "unlocked"} per title of the rules, in the rules' order.
json::array title_options_list(const EarnedSet& earned);

// The stored form {"title", "pinned", "frame"} of a requested presentation, or
// "invalid_presentation".
std::expected<json::object, std::string>
presentation_validate(const json::value& requested, const EarnedSet& earned, std::uint64_t level);

// The distinct lap numbers ascending, or "invalid_lap_credits" for an empty list, more than
// `limit` elements (counted before repeats are removed) or an element that is not an integer
// from 1 to 1,000,000.
std::expected<json::array, std::string>
lap_numbers_validate(const json::value& list, std::optional<std::uint64_t> limit = std::nullopt);

// The summary as it may be published: only declared members, in declared kinds and within their
// limits, session entries completed; with `anonymize`, every session id becomes its SHA-256 hex.
// Any fault: "invalid_profile_summary".
std::expected<json::value, std::string> profile_summary_check(const json::value& summary,
                                                              bool anonymize);

// "profile_summary", "valid_lap_numbers" and "validate_presentation"; any other op:
// "Unknown profile rules operation".
json::Result rewards_dispatch(const json::value& request);

} // namespace quill::progress
