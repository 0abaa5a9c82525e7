// The dashboard presentation: view-model payloads of the live events and the car, fuel, engine,
// chassis and course metrics, built from the engine's runtime section and the current sample.
// Every builder is a pure function of its JSON inputs: it never fails and never changes an input.
// A missing input is passed as null; what cannot be read shows as null.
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

// ---- Operations and car identity -------------------------------------------------------------

// The handler of the nine presentation operations: {"state": request "state", "result": value};
// the only error is "Unknown presentation operation".
json::Result presentation_dispatch(const json::value& request);

// Game car id -> short display name, parsed from the built-in list on first use and shared
// read-only afterwards.
using CarList = std::unordered_map<std::int64_t, std::string>;
const CarList& presentation_load_car_list();
// The reading behind it, on any CSV text with the columns "ID" and "ShortName": records that do
// not parse, whose id is not a signed 64-bit decimal or whose trimmed name is empty are skipped;
// a later record with the same id wins.
CarList parse_car_list(std::string_view text);

// The first of `names` in `object` that is present, not null and not blank: a text gives itself,
// any other value its compact JSON text; the result is trimmed. Nothing for a non-object.
std::optional<std::string> json_first_text(const json::value& object,
                                           std::initializer_list<std::string_view> names);

// ---- Payloads --------------------------------------------------------------------------------

// "telemetry.sample": 28 members. `state` is the engine's runtime section, `track` the track name,
// `progress` the lap progress ratio, `pit` the pit status, `row` the sample's session row.
json::value presentation_sample_payload(const json::value& state, const json::value& sample,
                                        const json::value& track, const json::value& progress,
                                        const json::value& pit, const json::value& row);

// "telemetry.motion": the moment's pedals, engine and g-forces, then the members of `delta` and
// of `prediction` (when objects) merged in: a known name keeps its place and takes the new value.
json::value presentation_motion_payload(const json::value& state, const json::value& sample,
                                        const json::value& progress, const json::value& delta,
                                        const json::value& prediction);

// "telemetry.lap": lap clock, sector times and their deltas, the theoretical best lap and the
// sector thresholds of the recognised track.
json::value presentation_lap_payload(const json::value& state, const json::value& progress);

// The track outline from a built-in signature ("path" and extent members) or a track reference
// ("points"); null when no point is usable.
json::value presentation_signature_payload(const json::value& reference);

// ---- Metrics ---------------------------------------------------------------------------------

json::value presentation_fuel_metrics(const json::value& state, const json::value& sample);
json::value presentation_chassis_metrics(const json::value& sample);
json::value presentation_course_metrics(const json::value& sample);
json::value presentation_engine_metrics(const json::value& sample);

// A wheel's suspension travel and tyre temperature from the extras; `wheel` is "fl", "fr", "rl"
// or "rr". Nothing when no member holds a finite value.
std::optional<double> chassis_wheel_suspension(const json::value& extras, std::string_view wheel);
std::optional<double> chassis_wheel_temperature(const json::value& extras, std::string_view wheel);

// ---- Readings shared by the builders ---------------------------------------------------------

namespace read {

// The member's value, or null when `v` is not an object or lacks it.
const json::value& member(const json::value& v, std::string_view key);
const json::value& member(const json::value&&, std::string_view key) = delete;
// The member read by the numeric rule; a finite result as a double, otherwise null.
json::value number(const json::value& v, std::string_view key);
// The first of `names` whose member reads as a finite number.
std::optional<double> first_finite(const json::value& v,
                                   std::initializer_list<std::string_view> names);
// A double, or null when nothing is known.
json::value optional_number(std::optional<double> d);

} // namespace read

} // namespace quill::presentation
