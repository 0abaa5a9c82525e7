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

// Makes `target` equal to `source` (members in the same order, numbers of the same kind),
// reusing the target's memory where the two have the same shape: objects with the same keys in
// the same order, lists of the same length, texts. One sample replaces the previous one this way
// with every step, and consecutive samples share their shape.
inline void assign_reusing(json::value& target, const json::value& source) {
  if (const json::object* from = source.if_object()) {
    json::object* to = target.if_object();
    if (to && to->size() == from->size()) {
      auto out = to->begin();
      auto in = from->begin();
      for (; in != from->end(); ++in, ++out)
        if (out->key() != in->key()) break;
      if (in == from->end()) {
        for (in = from->begin(), out = to->begin(); in != from->end(); ++in, ++out)
          assign_reusing(out->value(), in->value());
        return;
      }
    }
  } else if (const json::array* from = source.if_array()) {
    json::array* to = target.if_array();
    if (to && to->size() == from->size()) {
      for (std::size_t i = 0; i < from->size(); ++i) assign_reusing((*to)[i], (*from)[i]);
      return;
    }
  } else if (const json::string* from = source.if_string()) {
    if (json::string* to = target.if_string()) {
      *to = *from;
      return;
    }
  }
  target = source;
}

}  // namespace quill::timing::detail
