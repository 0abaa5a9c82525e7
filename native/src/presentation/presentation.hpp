// The dashboard presentation: view-model payloads of the live events and the car, fuel, engine,
// chassis and course metrics, built from the engine's runtime section and the current sample.
// Every builder is a pure function of its JSON inputs, never fails and never changes its inputs.
#pragma once

#include "core/json.hpp"
#include "presentation/car_info.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quill::presentation {

// Game car id -> short display name, parsed from the built-in list on first use and shared
// read-only afterwards.
using CarList = std::unordered_map<std::int64_t, std::string>;
const CarList& presentation_load_car_list();

// The first of `names` in `object` that is present, not null and not blank: a text gives itself,
// any other value its compact JSON text; the result is trimmed. Nothing for a non-object.
std::optional<std::string> json_first_text(const json::value& object,
                                           std::initializer_list<std::string_view> names);

// The operation handler of the nine presentation operations: {"state", "result"}.
json::Result presentation_dispatch(const json::value& request);

}  // namespace quill::presentation
