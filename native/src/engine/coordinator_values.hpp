// Readers the engine's steps share: the text of a member, empty when it is absent or no text.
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
std::string_view text_or_empty(const json::value&&, std::string_view key) = delete;

}  // namespace quill::engine::detail
