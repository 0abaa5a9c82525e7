// Readers the engine's steps share: the text of a member, empty when it is absent or no text, and
// the equality of two members where a missing member counts as null.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace quill::engine::detail {

inline std::string_view text_or_empty(const json::value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

inline std::string_view text_or_empty(const json::value& v, std::string_view key) {
  return text_or_empty(json::get(v, key));
}

// JSON equality of two looked-up members, a missing one (nullptr) equal to null; compares in
// place instead of copying both values.
inline bool same_or_null(const json::value* a, const json::value* b) {
  static const json::value kNull;
  return (a ? *a : kNull) == (b ? *b : kNull);
}

}  // namespace quill::engine::detail
