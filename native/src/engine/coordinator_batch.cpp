// The "coordinator_process" operation: a batch of frames through the engine, with the engine
// state and rows carried in and out by the request and reply.
#include "engine/coordinator.hpp"

#include "live/race_phase.hpp"
#include "sessions/values.hpp"

#include <limits>
#include <type_traits>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;

// What the batch keeps of a request member: a copy when the caller keeps the request, the member
// itself (moved out) when the caller gave the request up. The engine sections and rows of a long
// session are large, so the move saves a deep copy of each per call.
value take(const value& v) { return v; }
value take(value& v) { return std::move(v); }
array take(const array& a) { return a; }
array take(array& a) { return std::move(a); }

template <class Object> value copy_or_null(Object& from, std::string_view key) {
  auto* m = from.if_contains(key);
  return m ? take(*m) : value(nullptr);
}

template <class Object> array list_of(Object& from, std::string_view key) {
  auto* m = from.if_contains(key);
  return m && m->is_array() ? take(m->as_array()) : array();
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

// The operation on a request that is either kept by the caller (`Object` const) or given up.
template <class Object> json::Result process_batch(Object& req) {
  EngineState state = engine_default_state();
  if (auto* engine = req.if_contains("engine"); engine && engine->is_object()) {
    auto& e = engine->as_object();
    state.runtime = copy_or_null(e, "state");
    state.pit = copy_or_null(e, "pit");
    state.replay = copy_or_null(e, "replay");
    state.samples = list_of(e, "samples");
    state.replay_samples = list_of(e, "replay_samples");
  }
  auto* rows_in = req.if_contains("rows");
  object rows = rows_in && rows_in->is_object() ? take(*rows_in).as_object() : object();

  if (const value* meta = req.if_contains("start_replay"); meta && meta->is_object()) {
    auto started = replay_start(state, rows, *meta, "replay-test", 0.0);
    if (!started) return std::unexpected(std::move(started.error()));
  }

  if (auto* frames = req.if_contains("frames"); frames && frames->is_array()) {
    for (auto& frame : frames->as_array()) {
      bool replay = sessions::json_truthy(json::get(state.replay, "active"));
      auto* sample = json::get(frame, "sample");
      double now = live::json_number(json::get(frame, "now"));
      std::int64_t wall_ms = wall_ms_of(json::get(frame, "wall_ms"));
      value copy = sample ? take(*sample) : value(nullptr);
      auto step = replay ? coordinator_process_replay_sample(state, rows, std::move(copy), now,
                                                             wall_ms)
                         : coordinator_process_sample(state, rows, std::move(copy), now, wall_ms,
                                                      nonce_of(json::get(frame, "nonce")));
      if (!step) return std::unexpected(std::move(step.error()));
    }
  }

  object engine;
  engine.reserve(5);
  engine.emplace("state", std::move(state.runtime));
  engine.emplace("pit", std::move(state.pit));
  engine.emplace("replay", std::move(state.replay));
  engine.emplace("samples", std::move(state.samples));
  engine.emplace("replay_samples", std::move(state.replay_samples));
  array dirty;
  dirty.reserve(state.dirty.size());
  for (const std::string& sid : state.dirty) dirty.emplace_back(sid);
  object reply;
  reply.reserve(5);
  reply.emplace("engine", std::move(engine));
  reply.emplace("rows", std::move(rows));
  reply.emplace("events", std::move(state.events));
  reply.emplace("dirty", std::move(dirty));
  reply.emplace("changed", state.changed);
  return value(std::move(reply));
}

}  // namespace

json::Result coordinator_process_batch(const json::value& request) {
  static const object kEmpty;
  return process_batch(request.is_object() ? request.as_object() : kEmpty);
}

json::Result coordinator_process_batch(json::value&& request) {
  if (!request.is_object()) return coordinator_process_batch(std::as_const(request));
  return process_batch(request.as_object());
}

}  // namespace quill::engine
