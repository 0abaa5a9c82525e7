/*
 * Supplies the engine's starting state from a JSON document embedded in the program. The document
 * is parsed once, and the runtime, pit and replay sections are copied out of it, both for a fresh
 * engine and when a new session begins.
 */
#include "engine/coordinator.hpp"

#include "core/embedded.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quill::engine {

namespace {

// Missing or malformed defaults end the program, so callers need no error path.
json::object parse_defaults() {
  auto text = core::embedded_file("engine-defaults.json");
  if (!text) {
    std::fprintf(stderr, "runtime defaults missing from the program\n");
    std::abort();
  }
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) {
    std::fprintf(stderr, "runtime defaults %s\n", doc ? "are not an object" : doc.error().c_str());
    std::abort();
  }
  return std::move(doc->as_object());
}

} // namespace

const json::object& engine_runtime_defaults() {
  static const json::object defaults = parse_defaults();
  return defaults;
}

// Answers a copy the caller may modify, or null for an unknown section.
json::value engine_default_section(std::string_view name) {
  const json::object& defaults = engine_runtime_defaults();
  auto it = defaults.find(name);
  return it == defaults.end() ? json::value(nullptr) : json::value(it->value());
}

EngineState engine_default_state() {
  EngineState state;
  state.runtime = engine_default_section("runtime");
  state.pit = engine_default_section("pit");
  state.replay = engine_default_section("replay");
  return state;
}

// The ids must not point into state.runtime, which is replaced before they are read. An open pit
// stop has to be finished beforehand, since the pit state is discarded; replay state, queued laps
// and events stay.
void engine_reset_for_new_session(EngineState& state, std::string_view session_id,
                                  std::string_view receiver_session_id) {
  state.runtime = engine_default_section("runtime");
  if (json::object* runtime = state.runtime.if_object()) {
    (*runtime)["session_id"] = session_id;
    (*runtime)["receiver_session_id"] = receiver_session_id;
  }
  state.pit = engine_default_section("pit");
  state.samples.clear();
}

} // namespace quill::engine
