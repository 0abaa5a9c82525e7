// Live race analysis as one core operation handler, and the one rule by which every live analysis
// writes the runtime state it is given.
//
// The analyses are pure functions of their JSON arguments; what must survive from one sample to
// the next lives in the runtime section the caller passes in.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace quill::live {

// Answers the live operations ("race_phase", "reset_fuel", "update_fuel", "starting_grid",
// "packet_elapsed", "sample_elapsed", ...) with {"state", "result"}; an unknown name fails with
// "Unknown live operation".
json::Result live_dispatch(const json::value& request);

// The object a live analysis writes into: a null state first becomes an empty object; any other
// non-object gives nullptr, and the analysis then leaves it alone.
json::object* live_state_object(json::value& state);

// A member of the state: missing, or the state not an object, reads as nullptr.
const json::value* live_member(const json::value& state, std::string_view name);
const json::value* live_member(const json::value&&, std::string_view name) = delete;

// Writes a member: an existing one is replaced in its place, a new one appended at the end.
void live_set(json::object& state, std::string_view name, json::value value);
// The same for a number, written as null when it is not finite.
void live_set_number(json::object& state, std::string_view name, double value);

} // namespace quill::live
