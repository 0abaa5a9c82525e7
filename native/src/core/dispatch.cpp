/*
 * Routes a JSON request to a module's handler by its "op" text. A table built once maps each
 * operation name to a member of OpHandlers rather than to a function, so the handler is looked up
 * in op_handlers() at each call. "info" and "speech_phrase" are settled before the table is asked.
 * An unknown name or an empty slot ends in the archive handler, and without one in an error text.
 * core_dispatch_op wraps the whole path and turns exceptions into error texts.
 */
#include "core/dispatch.hpp"

#include <string_view>
#include <unordered_map>

namespace quill::core {

namespace {

using Slot = OpHandler OpHandlers::*;

// Built on the first call, which C++ guards against concurrent callers, and only read afterwards.
// The keys are views of string literals, so they stay valid for the life of the process; a name
// built at run time would need storage that lasts as long.
const std::unordered_map<std::string_view, Slot>& op_table() {
  static const std::unordered_map<std::string_view, Slot> table = [] {
    std::unordered_map<std::string_view, Slot> t;
    auto add = [&](Slot slot, std::initializer_list<std::string_view> names) {
      // emplace keeps the first entry, so a name listed again under another slot would have no
      // effect there.
      for (auto n : names) t.emplace(n, slot);
    };
    add(&OpHandlers::decoder_op, {"decode"});
    add(&OpHandlers::packet_op, {"decrypt", "packet_fields"});
    add(&OpHandlers::receiver_op,
        {"receiver_start", "receiver_poll", "receiver_wait", "receiver_stop", "receiver_close",
         "receiver_status", "receiver_relay_get", "receiver_relay_set"});
    add(&OpHandlers::recording_op, {"recording", "trace_breaks", "position_break",
                                    "analysis_channels", "validate_recording",
                                    "lap_extended_metrics"});
    add(&OpHandlers::coordinator_process_batch, {"coordinator_process"});
    add(&OpHandlers::timing_dispatch, {"timing_begin", "timing_reset", "timing_finish",
                                       "timing_incomplete", "timing_best_sectors"});
    add(&OpHandlers::track_dispatch,
        {"track_hint", "track_name", "track_whole", "track_match", "track_project",
         "track_matches", "track_sectors", "track_reference", "track_direction"});
    add(&OpHandlers::live_dispatch,
        {"race_phase", "reset_fuel", "update_fuel", "starting_grid", "packet_elapsed",
         "sample_elapsed", "live_reference", "reference_time", "can_resume_race",
         "complete_sector", "recompute_sectors"});
    add(&OpHandlers::pit_dispatch, {"pit_update"});
    add(&OpHandlers::replay_dispatch, {"replay_observe", "replay_normalize"});
    add(&OpHandlers::presentation_dispatch,
        {"lap_payload", "car_metrics", "fuel_metrics", "sample_payload", "motion_payload",
         "course_metrics", "engine_metrics", "chassis_metrics", "signature_payload"});
    add(&OpHandlers::record_op, {"record_encode", "record_decode"});
    add(&OpHandlers::import_parse_run, {"parse_run_import"});
    add(&OpHandlers::runs_dispatch,
        {"run_stats", "run_summary", "run_refresh", "run_sanitize", "run_completed_lap"});
    add(&OpHandlers::sessions_dispatch, {"session_upsert", "session_decision"});
    add(&OpHandlers::progression_dispatch, {"build_progression", "challenge_metrics",
                                            "sector_baselines", "progression_keys",
                                            "recommend_goal"});
    add(&OpHandlers::profile_dispatch, {"protect", "unprotect", "load_progress", "save_progress"});
    add(&OpHandlers::progress_store_dispatch, {"progress_store"});
    add(&OpHandlers::rewards_dispatch,
        {"profile_summary", "valid_lap_numbers", "validate_presentation"});
    add(&OpHandlers::voice_op,
        {"voice_catalog", "voice_identity", "voice_validate", "voice_manifest"});
    return t;
  }();
  return table;
}

json::Result archive_fallback(const json::value& request) {
  if (auto h = op_handlers().archive_op) return h(request);
  return std::unexpected(std::string("Unknown operation"));
}

// Nothing when the slot is empty, when the manifest is null, or when "native_models" is absent or
// not a boolean.
std::optional<bool> manifest_native_models() {
  auto f = op_handlers().voice_manifest_value;
  if (!f) return std::nullopt;
  const json::value* m = f();
  if (!m) return std::nullopt;
  return json::get_bool(*m, "native_models");
}

}  // namespace

json::value core_info() {
  // An unknown answer counts as false, so "info" then reports an incomplete backend and the
  // optional external speech worker.
  bool native_models = manifest_native_models().value_or(false);
  json::object o;
  o["abi"] = 1;
  o["schema"] = 8;
  o["desktop_schema"] = 9;
  o["read_schemas"] = json::array{8, 9};
  o["implementation"] = "C++23";
  o["stage"] = "native-runtime-candidate";
  o["backend_complete"] = native_models;
  o["native_host"] = true;
  o["speech_inference"] = native_models ? "native-speech-worker" : "optional-external-speech-worker";
  o["production_approved"] = false;
  json::array caps;
  for (const char* c :
       {"archive", "packets", "progress", "dpapi-windows", "decoder", "receiver", "pit", "replay",
        "recording", "imports", "progression", "training", "profile-ledger", "tracks",
        "live-calculations", "saved-laps", "session-rules", "live-payloads", "lap-timing",
        "native-coordinator", "native-http", "voice-management", "windows-data-copy"})
    caps.emplace_back(c);
  o["capabilities"] = std::move(caps);
  return o;
}

namespace {

json::Result dispatch_unguarded(const json::value& request) {
  // A request that is not an object, or whose "op" is not a string, also gives nothing here and
  // gets the same error as a missing "op".
  auto op = json::get_string(request, "op");
  if (!op) return std::unexpected(std::string("Missing operation"));
  if (*op == "info") return core_info();
  // Kept out of the table because its handler has another signature: it returns plain text,
  // wrapped below as a JSON string, and receives only the inner "request" member, not the whole
  // request.
  if (*op == "speech_phrase") {
    auto build = op_handlers().speech_phrase_build;
    if (!build) return archive_fallback(request);
    const json::value* inner = json::get(request, "request");
    // An absent inner request is passed on as JSON null, so the builder must accept a value that
    // is not an object.
    auto text = build(inner ? *inner : json::value(nullptr));
    if (!text) return std::unexpected(std::move(text.error()));
    return json::value(json::string(*text));
  }
  const auto& table = op_table();
  auto it = table.find(*op);
  if (it != table.end()) {
    // The table gives the slot and op_handlers() the function in it. "decrypt" and "packet_fields"
    // both lead to packet_op, which receives the request unchanged and can tell them apart by its
    // "op".
    OpHandler h = op_handlers().*(it->second);
    // An empty slot is not an error yet: control goes on to the archive handler with the same
    // request.
    if (h) return h(request);
  }
  return archive_fallback(request);
}

}  // namespace

json::Result core_dispatch_op(const json::value& request) {
  // Handlers answer failures as texts; this only keeps a library exception that slipped
  // through one of them from ending the caller's thread.
  try {
    return dispatch_unguarded(request);
  } catch (const std::exception& e) {
    // This catch must stand before the general one, since only here is there a what() text to add.
    return std::unexpected(std::string("Internal error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Internal error"));
  }
}

}  // namespace quill::core
