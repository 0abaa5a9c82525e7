/*
 * Routes a JSON request to one live analysis and returns its result together with the state.
 * live_dispatch finds the operation by name in a table, copies the request's state and lets a
 * small adapter unpack the other members. State changes stay in that copy, so a caller must take
 * the state from the reply and send it with the next request. The helpers at the top are shared by
 * the analyses for reading and writing that state.
 */
#include "live/live.hpp"

#include "live/fuel.hpp"
#include "live/grid.hpp"
#include "live/race_phase.hpp"
#include "live/race_resume.hpp"
#include "live/reference.hpp"
#include "live/sectors.hpp"
#include "sessions/values.hpp"

#include <cstdint>

#include <string>
#include <string_view>

namespace quill::live {

json::object* live_state_object(json::value& state) {
  // Null is the state of a caller that has not begun yet, so the first write creates the object.
  if (state.is_null()) state.emplace_object();
  return state.if_object();
}

const json::value* live_member(const json::value& state, std::string_view name) {
  return json::get(state, name);
}

void live_set(json::object& state, std::string_view name, json::value value) {
  state.insert_or_assign(name, std::move(value));
}

void live_set_number(json::object& state, std::string_view name, double value) {
  live_set(state, name, json::num(value));
}

namespace {

// A request member, null when missing.
json::value member_or_null(const json::value& request, std::string_view name) {
  // Returns a copy, so the analysis gets a real value to refer to even when the member is absent.
  const json::value* v = json::get(request, name);
  return v ? *v : json::value(nullptr);
}

double number_member(const json::value& request, std::string_view name) {
  return json_number(json::get(request, name));
}

// One operation: reads its request members, works on `state` (the request's copy), answers the
// "result" value.
using LiveOp = json::value (*)(const json::value& request, json::value& state);

json::value op_race_phase(const json::value& request, json::value&) {
  return json::value(json::string(live_race_phase(member_or_null(request, "sample"))));
}

json::value op_reset_fuel(const json::value& request, json::value& state) {
  live_reset_fuel(state, member_or_null(request, "sample"));
  // The outcome is in the state, so the result itself is null.
  return nullptr;
}

json::value op_update_fuel(const json::value& request, json::value& state) {
  // Both flags are read by truthiness and need not be JSON booleans.
  live_update_fuel(state, member_or_null(request, "sample"), member_or_null(request, "progress"),
                   sessions::json_truthy(json::get(request, "changed")),
                   sessions::json_truthy(json::get(request, "completed")));
  return nullptr;
}

json::value op_starting_grid(const json::value& request, json::value& state) {
  // A missing phase becomes the empty string, which is neither "running" nor "grid", so the grid
  // analysis drops its candidate.
  std::string_view phase = json::get_string(request, "phase").value_or("");
  live_update_starting_grid(state, member_or_null(request, "sample"), phase,
                            number_member(request, "now"));
  return nullptr;
}

json::value op_packet_elapsed(const json::value& request, json::value&) {
  return json::num(
      live_packet_elapsed(member_or_null(request, "before"), member_or_null(request, "after")));
}

json::value op_sample_elapsed(const json::value& request, json::value&) {
  return json::num(
      live_sample_elapsed(member_or_null(request, "before"), member_or_null(request, "after")));
}

json::value op_live_reference(const json::value& request, json::value&) {
  return live_reference_from_lap(member_or_null(request, "lap"));
}

json::value op_reference_time(const json::value& request, json::value&) {
  return live_reference_time(member_or_null(request, "reference"), number_member(request, "x"),
                             number_member(request, "z"), member_or_null(request, "previous"),
                             number_member(request, "time"));
}

// A sector index is a non-negative integer written without fraction or exponent; anything else
// reads as 3, which names no sector.
std::uint64_t sector_index(const json::value& request) {
  const json::value* v = json::get(request, "index");
  // A non-negative integer may be held as signed or unsigned, so both kinds are tested. An index
  // of 2 passes either way, while -1 falls through to 3.
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 3;
}

json::value op_complete_sector(const json::value& request, json::value& state) {
  live_complete_sector(state, sector_index(request), number_member(request, "split"));
  return nullptr;
}

json::value op_recompute_sectors(const json::value& request, json::value&) {
  const json::array* samples = json::get_array(request, "samples");
  // Without a samples array the analysis runs on an empty list.
  return live_recompute_sectors(samples ? *samples : json::array(), number_member(request, "time"),
                                member_or_null(request, "signature"),
                                member_or_null(request, "thresholds"));
}

json::value op_can_resume_race(const json::value& request, json::value& state) {
  return live_can_resume_race(state, member_or_null(request, "before"),
                              member_or_null(request, "after"), number_member(request, "now"));
}

// One table row. writes_state makes the dispatcher refuse a state of the wrong type; without it,
// live_state_object would give nullptr and a fuel or grid update would do nothing while the reply
// looked like success.
struct LiveRow {
  std::string_view name;
  LiveOp op;
  bool writes_state;
};

// A new operation needs an adapter above and a row here, with writes_state set if it changes the
// state. Names must differ, since the lookup keeps the last match.
constexpr LiveRow kLiveOps[] = {
    {"race_phase", op_race_phase, false},
    {"reset_fuel", op_reset_fuel, true},
    {"update_fuel", op_update_fuel, true},
    {"starting_grid", op_starting_grid, true},
    {"packet_elapsed", op_packet_elapsed, false},
    {"sample_elapsed", op_sample_elapsed, false},
    {"live_reference", op_live_reference, false},
    {"reference_time", op_reference_time, false},
    {"can_resume_race", op_can_resume_race, false},
    {"complete_sector", op_complete_sector, true},
    {"recompute_sectors", op_recompute_sectors, false},
};

} // namespace

json::Result live_dispatch(const json::value& request) {
  auto name = json::get_string(request, "op");
  const LiveRow* row = nullptr;
  if (name)
    for (const LiveRow& r : kLiveOps)
      if (r.name == *name) row = &r;
  if (!row) return std::unexpected(std::string("Unknown live operation"));

  // Working on a copy leaves the request as it was.
  json::value state = member_or_null(request, "state");
  // Null is let through because live_state_object turns it into an empty object.
  if (row->writes_state && !state.is_null() && !state.is_object())
    return std::unexpected(std::string("Live state must be an object or null"));
  json::value result = row->op(request, state);
  json::object reply;
  // The state goes back for every operation, unchanged or null where nothing was written, so
  // callers can handle all replies alike.
  reply["state"] = std::move(state);
  reply["result"] = std::move(result);
  return json::value(std::move(reply));
}

} // namespace quill::live
