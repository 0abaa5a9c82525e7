#include "live/live.hpp"

#include "live/fuel.hpp"
#include "live/grid.hpp"
#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <string>
#include <string_view>

namespace quill::live {

json::object* live_state_object(json::value& state) {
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
  return nullptr;
}

json::value op_update_fuel(const json::value& request, json::value& state) {
  live_update_fuel(state, member_or_null(request, "sample"), member_or_null(request, "progress"),
                   sessions::json_truthy(json::get(request, "changed")),
                   sessions::json_truthy(json::get(request, "completed")));
  return nullptr;
}

json::value op_starting_grid(const json::value& request, json::value& state) {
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

struct LiveRow {
  std::string_view name;
  LiveOp op;
  bool writes_state;
};

// Rows whose functions have not joined the library yet stay commented out with the header they
// come from; until then their names answer "Unknown live operation".
constexpr LiveRow kLiveOps[] = {
    {"race_phase", op_race_phase, false},         {"reset_fuel", op_reset_fuel, true},
    {"update_fuel", op_update_fuel, true},        {"starting_grid", op_starting_grid, true},
    {"packet_elapsed", op_packet_elapsed, false}, {"sample_elapsed", op_sample_elapsed, false},
    // live/reference.hpp: {"live_reference", op_live_reference, false},
    // live/reference.hpp: {"reference_time", op_reference_time, false},
    // live/race_resume.hpp: {"can_resume_race", op_can_resume_race, false},
    // live/sectors.hpp: {"complete_sector", op_complete_sector, true},
    // live/sectors.hpp: {"recompute_sectors", op_recompute_sectors, false},
};

} // namespace

json::Result live_dispatch(const json::value& request) {
  auto name = json::get_string(request, "op");
  const LiveRow* row = nullptr;
  if (name)
    for (const LiveRow& r : kLiveOps)
      if (r.name == *name) row = &r;
  if (!row) return std::unexpected(std::string("Unknown live operation"));

  json::value state = member_or_null(request, "state");
  if (row->writes_state && !state.is_null() && !state.is_object())
    return std::unexpected(std::string("Live state must be an object or null"));
  json::value result = row->op(request, state);
  json::object reply;
  reply["state"] = std::move(state);
  reply["result"] = std::move(result);
  return json::value(std::move(reply));
}

} // namespace quill::live
