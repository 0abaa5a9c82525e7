// The sample engine's memory between two samples and the events it produces.
//
// `EngineState` holds three JSON sections ("runtime", "pit", "replay") that start as copies of the
// built-in defaults document, the lap sample buffers, the events not yet taken by the holder and
// the archive bookkeeping. The state has no lock: its holder runs one step at a time.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace quill::engine {

struct EngineState {
  json::value runtime;
  json::value pit;
  json::value replay;
  json::array samples;        // the lap in progress, in arrival order
  json::array replay_samples; // the replay lap buffer
  json::array events;         // EngineEvent objects not yet taken by the holder
  // Ordered sets, iterated in byte order of the text.
  std::set<std::string> dirty;
  std::set<std::string> excluded_categories;
  bool changed = false;
};

// The built-in defaults document {"runtime", "pit", "replay"}: parsed once on first use (other
// threads wait for it), read-only afterwards. Ends the process when the built-in text is broken.
const json::object& engine_runtime_defaults();

// A fresh copy of one section of the defaults document; null when the document lacks it.
json::value engine_default_section(std::string_view name);

EngineState engine_default_state();

// Fresh runtime (with the two ids set) and pit sections and an empty lap buffer; everything else,
// the replay section and the pending events included, stays.
void engine_reset_for_new_session(EngineState& state, std::string_view session_id,
                                  std::string_view receiver_session_id);

// An EngineEvent: {"type", "ts", "payload"} in this order.
using EngineEvent = json::object;

EngineEvent engine_event(std::string_view type, std::int64_t ts, const json::value& payload);

// Appends {"type", "ts", "payload"} with a copy of the payload; applies no limit.
void engine_push_event(EngineState& state, std::string_view type, const json::value& payload,
                       std::int64_t ts);

// Whether a throttled per-sample view is due: always on a change; otherwise when the stored
// emission time (read as a plain number; booleans 0 or 1) is at most 0 or at least `interval`
// seconds before `now`. A stored time that is not a number only lets changes through.
bool engine_view_due(const json::value* last_emit, double now, double interval, bool change);

} // namespace quill::engine
