// The "coordinator_process" operation: a batch of frames through the engine, with the engine
// state and rows carried in and out by the request and reply.
#include "engine/coordinator.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <limits>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;

value copy_or_null(const object& from, std::string_view key) {
  const value* m = from.if_contains(key);
  return m ? *m : value(nullptr);
}

array list_of(const object& from, std::string_view key) {
  const value* m = from.if_contains(key);
  return m && m->is_array() ? m->as_array() : array();
}

std::int64_t wall_ms_of(const value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::uint64_t nonce_of(const value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return 0;
}

}  // namespace

json::Result coordinator_process_batch(const json::value& request) {
  static const object kEmpty;
  const object& req = request.is_object() ? request.as_object() : kEmpty;
  EngineState state = engine_default_state();
  if (const value* engine = req.if_contains("engine"); engine && engine->is_object()) {
    const object& e = engine->as_object();
    state.runtime = copy_or_null(e, "state");
    state.pit = copy_or_null(e, "pit");
    state.replay = copy_or_null(e, "replay");
    state.samples = list_of(e, "samples");
    state.replay_samples = list_of(e, "replay_samples");
  }
  const value* rows_in = req.if_contains("rows");
  object rows = rows_in && rows_in->is_object() ? rows_in->as_object() : object();

  if (const value* meta = req.if_contains("start_replay"); meta && meta->is_object()) {
    auto started = replay_start(state, rows, *meta, "replay-test", 0.0);
    if (!started) return std::unexpected(std::move(started.error()));
  }

  if (const value* frames = req.if_contains("frames"); frames && frames->is_array()) {
    for (const value& frame : frames->as_array()) {
      bool replay = sessions::json_truthy(json::get(state.replay, "active"));
      const value* sample = json::get(frame, "sample");
      double now = live::json_number(json::get(frame, "now"));
      std::int64_t wall_ms = wall_ms_of(json::get(frame, "wall_ms"));
      value copy = sample ? *sample : value(nullptr);
      auto step = replay ? coordinator_process_replay_sample(state, rows, std::move(copy), now, wall_ms)
                         : coordinator_process_sample(state, rows, std::move(copy), now, wall_ms,
                                                      nonce_of(json::get(frame, "nonce")));
      if (!step) return std::unexpected(std::move(step.error()));
    }
  }

  object engine;
  engine["state"] = std::move(state.runtime);
  engine["pit"] = std::move(state.pit);
  engine["replay"] = std::move(state.replay);
  engine["samples"] = std::move(state.samples);
  engine["replay_samples"] = std::move(state.replay_samples);
  array dirty;
  for (const std::string& sid : state.dirty) dirty.emplace_back(sid);
  object reply;
  reply["engine"] = std::move(engine);
  reply["rows"] = std::move(rows);
  reply["events"] = std::move(state.events);
  reply["dirty"] = std::move(dirty);
  reply["changed"] = state.changed;
  return value(std::move(reply));
}

}  // namespace quill::engine
