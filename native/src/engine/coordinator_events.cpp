/*
 * Builds events, queues them on the engine state and decides when a throttled view is due. Both
 * push overloads share one builder taking its payload by value, so they differ only in copying or
 * moving it.
 */
#include "engine/coordinator.hpp"

#include "live/race_phase.hpp"

namespace quill::engine {

namespace {

EngineEvent event_of(std::string_view type, std::int64_t ts, json::value payload) {
  EngineEvent event;
  event.reserve(3);
  event.emplace("type", type);
  event.emplace("ts", ts);
  event.emplace("payload", std::move(payload));
  return event;
}

}  // namespace

EngineEvent engine_event(std::string_view type, std::int64_t ts, const json::value& payload) {
  return event_of(type, ts, payload);
}

void engine_push_event(EngineState& state, std::string_view type, const json::value& payload,
                       std::int64_t ts) {
  state.events.emplace_back(event_of(type, ts, payload));
}

void engine_push_event(EngineState& state, std::string_view type, json::value&& payload,
                       std::int64_t ts) {
  state.events.emplace_back(event_of(type, ts, std::move(payload)));
}

bool engine_view_due(const json::value* last_emit, double now, double interval, bool change) {
  if (change) return true;
  double last = live::json_number(last_emit);
  // With interval 0.05 and last 10.0, 10.04 is too early and 10.06 is due. A NaN fails both
  // comparisons.
  return last <= 0.0 || now - last >= interval;
}

} // namespace quill::engine
