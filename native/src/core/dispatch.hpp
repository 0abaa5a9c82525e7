// The core's single JSON operation entry. A request is an object whose "op" names the operation;
// "info" is answered here, every other name goes to the handler of the module that owns it, and a
// name no table row knows goes to the archive handler, which answers "Unknown operation".
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>

namespace quill::core {

using OpHandler = json::Result (*)(const json::value& request);
using PhraseHandler = std::expected<std::string, std::string> (*)(const json::value& request);

// One slot per module handler. A slot left empty means that module is not built yet; its names
// then fall through to the archive handler like an unknown name.
struct OpHandlers {
  OpHandler decoder_op = nullptr;
  OpHandler packet_op = nullptr;
  OpHandler receiver_op = nullptr;
  OpHandler recording_op = nullptr;
  OpHandler coordinator_process_batch = nullptr;
  OpHandler timing_dispatch = nullptr;
  OpHandler track_dispatch = nullptr;
  OpHandler live_dispatch = nullptr;
  OpHandler pit_dispatch = nullptr;
  OpHandler replay_dispatch = nullptr;
  OpHandler presentation_dispatch = nullptr;
  OpHandler record_op = nullptr;
  OpHandler import_parse_run = nullptr;
  OpHandler runs_dispatch = nullptr;
  OpHandler sessions_dispatch = nullptr;
  OpHandler progression_dispatch = nullptr;
  OpHandler profile_dispatch = nullptr;
  OpHandler progress_store_dispatch = nullptr;
  OpHandler rewards_dispatch = nullptr;
  OpHandler voice_op = nullptr;
  OpHandler archive_op = nullptr;
  PhraseHandler speech_phrase_build = nullptr;
  // The built-in voice manifest ("native_models" decides two "info" members); null until built.
  const json::value* (*voice_manifest_value)() = nullptr;
};

// Filled once by the library's module list (lib/modules.cpp).
const OpHandlers& op_handlers();

// Answers a JSON value or the system's error text; keeps no state, callable from any thread.
json::Result core_dispatch_op(const json::value& request);

// The "info" reply.
json::value core_info();

}  // namespace quill::core
