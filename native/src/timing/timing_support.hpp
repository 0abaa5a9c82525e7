// Small readers and writers that every timing step shares: a member of a value that may not be
// an object, numbers written as null when not finite, and objects created at their first write.
#pragma once

#include "core/json.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <string_view>

namespace quill::timing::detail {

inline const json::value* member(const json::value& v, std::string_view key) {
  return json::get(v, key);
}
const json::value* member(const json::value&&, std::string_view key) = delete;

// The number of a member: JSON numbers, true 1, false 0; anything else NaN.
inline double number_of(const json::value& v, std::string_view key) {
  return live::json_number(member(v, key));
}

inline bool truth_of(const json::value& v, std::string_view key) {
  return sessions::json_truthy(member(v, key));
}

// A copy of a member, null when absent.
inline json::value copy_of(const json::value& v, std::string_view key) {
  return json::copy_member(v, key);
}

// The object behind `v`, made an empty object first when it is not one.
inline json::object& as_object(json::value& v) {
  if (!v.is_object()) v = json::object();
  return v.as_object();
}

inline void put(json::value& target, std::string_view key, json::value v) {
  as_object(target)[key] = std::move(v);
}

inline void put_number(json::value& target, std::string_view key, double d) {
  put(target, key, json::num(d));
}

// The sample's extras, created when absent.
inline json::value& extras_of(json::value& sample) {
  json::object& s = as_object(sample);
  json::value& e = s["extras"];
  if (!e.is_object()) e = json::object();
  return e;
}

inline json::value null_triple() { return json::array{nullptr, nullptr, nullptr}; }

}  // namespace quill::timing::detail
