// The one form in which car categories are compared.
#pragma once

#include "core/json.hpp"

namespace quill::progression {

// A text whose trimmed, upper-cased form is "GR" plus one ASCII letter or digit gives that form;
// anything else gives null.
json::value normalize_car_category(const json::value& v);

} // namespace quill::progression
