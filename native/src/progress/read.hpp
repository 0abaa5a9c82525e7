// The small readers the progress store's rules share: a section of the built-in rules and a
// non-negative whole number written as an integer (what XP, levels and counts are read as).
#pragma once

#include "core/json.hpp"
#include "progression/rules.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quill::progress {

// A section of the built-in rules; every section the progress store reads is an object.
inline const json::object& rules_section(std::string_view name) {
  return progression::progression_rules().at(name).as_object();
}

// A JSON integer from 0 to 2^64 - 1; nothing for a double, a negative number or any other value.
inline std::optional<std::uint64_t> as_count(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// The count of a member of a rules section (0 when absent or not a count).
inline std::uint64_t rules_count(std::string_view section, std::string_view id) {
  return as_count(rules_section(section).if_contains(id)).value_or(0);
}

} // namespace quill::progress
