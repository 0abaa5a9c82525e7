#include "engine/coordinator.hpp"

#include "live/race_phase.hpp"

namespace quill::engine {

EngineEvent engine_event(std::string_view type, std::int64_t ts, const json::value& payload) {
  EngineEvent event;
  event["type"] = type;
  event["ts"] = ts;
  event["payload"] = payload;
  return event;
}

void engine_push_event(EngineState& state, std::string_view type, const json::value& payload,
                       std::int64_t ts) {
  state.events.emplace_back(engine_event(type, ts, payload));
}

bool engine_view_due(const json::value* last_emit, double now, double interval, bool change) {
  if (change) return true;
  double last = live::json_number(last_emit);
  return last <= 0.0 || now - last >= interval;
}

} // namespace quill::engine
