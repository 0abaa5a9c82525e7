// The lenient readings that every progression computation shares: an absent member is null, a
// number is any JSON number read as a double (0 otherwise), and the text of a value for keys and
// sorting is its plain text when it is truthy and the empty text otherwise.
#pragma once

#include "core/compat.hpp"
#include "core/json.hpp"
#include "sessions/values.hpp"

#include <string>
#include <string_view>

namespace quill::progression {

inline const json::value& member(const json::value& v, std::string_view key) {
  return json::member_or_null(v, key);
}
const json::value& member(const json::value&&, std::string_view key) = delete;

inline double number_or_zero(const json::value& v) { return json::as_number(v).value_or(0.0); }

inline std::string key_text(const json::value& v) {
  return sessions::json_truthy(v) ? core::plain_value_text(v) : std::string();
}

} // namespace quill::progression
