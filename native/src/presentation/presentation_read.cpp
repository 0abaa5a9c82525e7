// The readings every presentation builder applies to its inputs.
#include "presentation/presentation.hpp"

#include "sessions/values.hpp"

#include <cmath>

namespace quill::presentation::read {

const json::value& member(const json::value& v, std::string_view key) {
  return json::member_or_null(v, key);
}

json::value number(const json::value& v, std::string_view key) {
  return json::num(sessions::json_to_f64(json::get(v, key)));
}

// The order of `names` is the order of preference: a name that is missing, or whose value reads as
// NaN or infinite, gives way to the next one. A value that is not an object ends like one without
// a usable member, with nullopt.
std::optional<double> first_finite(const json::value& v,
                                   std::initializer_list<std::string_view> names) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  for (std::string_view name : names) {
    auto it = o->find(name);
    if (it == o->end()) continue;
    double d = sessions::json_to_f64(it->value());
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// The test is on the optional, not on the number, so a reading of 0.0 stays 0.0 and only an absent
// one turns into null.
json::value optional_number(std::optional<double> d) {
  return d ? json::value(*d) : json::value(nullptr);
}

} // namespace quill::presentation::read
