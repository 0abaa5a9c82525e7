// The driven car's identity, `CarInfo` {"id", "name", "category"}, from a sample's extras, an
// optional stored row and the built-in car list.
#pragma once

#include "core/json.hpp"

namespace quill::presentation {

// `row` is null when the caller has no stored row. Never fails: what cannot be decided is null.
json::value presentation_car_info(const json::value& sample, const json::value& row);

}  // namespace quill::presentation
