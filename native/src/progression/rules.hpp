// The built-in progression rules (native/data/progression-rules.json): achievements, XP, repeat
// XP, categories, goals, training goals, frames and titles. Parsed once, on first use, by
// whichever thread asks first; read-only and shared without locking afterwards.
#pragma once

#include "core/json.hpp"

#include <span>
#include <string_view>

namespace quill::progression {

// The whole rules document, the same object for the life of the process.
const json::object& progression_rules();

// One entry of the `rules` section, read once: the achievement id, its metric name and its
// threshold (the stored value, and that value read as a double, 0 when not a number).
struct AchievementRule {
  std::string_view id;
  std::string_view metric;
  const json::value* target;
  double threshold;
};

// The `rules` section in document order.
std::span<const AchievementRule> achievement_rules();

} // namespace quill::progression
