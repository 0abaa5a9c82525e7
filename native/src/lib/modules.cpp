// The library's module list: binds each module's operation handler into the dispatcher's slots.
// A module adds its declaration and its assignment here when it lands.
#include "accounts/account_actions.hpp"
#include "accounts/account_linking.hpp"
#include "accounts/community_publish.hpp"
#include "accounts/community_sign.hpp"
#include "accounts/credentials.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/profile_routes.hpp"
#include "api/answer_cache.hpp"
#include "api/archive_load.hpp"
#include "community/research_actions.hpp"
#include "community/research_worker.hpp"
#include "api/category_best.hpp"
#include "api/control.hpp"
#include "api/frame.hpp"
#include "api/export.hpp"
#include "api/lap_telemetry.hpp"
#include "api/segments.hpp"
#include "api/handlers.hpp"
#include "api/import.hpp"
#include "api/inspect.hpp"
#include "api/persist.hpp"
#include "api/progression_routes.hpp"
#include "api/run_get.hpp"
#include "api/run_list.hpp"
#include "api/snapshots.hpp"
#include "archive/emergency_save.hpp"
#include "archive/migration.hpp"
#include "api/archive_copy.hpp"
#include "community/catalog.hpp"
#include "community/record_sync.hpp"
#include "community/vault.hpp"
#include "engine/coordinator.hpp"
#include "core/dispatch.hpp"
#include "core/native_host.hpp"
#include "service/host_mode.hpp"
#include "service/migration_progress.hpp"
#include "service/modules.hpp"
#include "service/worker.hpp"
#include "recording/preferences.hpp"
#include "obs/control.hpp"
#include "progress/training_tasks.hpp"
#include "obs/service_feed.hpp"
#include "progression/keys.hpp"
#include "service/route_bodies.hpp"
#include "service/ws_live.hpp"
#include "voice/speech.hpp"
#include "voice/voice_service.hpp"

namespace quill {
using json::Result;
using json::value;
namespace intake {
// Wires the program together by filling tables of function slots with handlers from the other
// modules, often through small lambdas that adapt arguments, errors and ownership. op_handlers,
// api_handlers and native_host_modes each build their table once and hand out a const reference,
// while service_modules, telemetry_worker_services and route_body_services build a fresh set on
// each call. The tables depend on one another: the community slots take archive functions from
// service_modules, whose live-stream route needs the profile check from api_handlers. That circle
// holds because api_handlers is looked up only when a request or stream arrives.
Result decoder_op(const value&);
Result packet_op(const value&);
Result receiver_op(const value&);
}  // namespace intake
namespace engine {
Result recording_op(const value&);
Result coordinator_process_batch(const value&);
}  // namespace engine
namespace timing {
Result timing_dispatch(const value&);
Result track_dispatch(const value&);
}  // namespace timing
namespace live {
Result live_dispatch(const value&);
Result pit_dispatch(const value&);
Result replay_dispatch(const value&);
}  // namespace live
namespace presentation {
Result presentation_dispatch(const value&);
}  // namespace presentation
namespace recording {
Result record_op(const value&);
Result import_parse_run(const value&);
}  // namespace recording
namespace sessions {
Result runs_dispatch(const value&);
Result sessions_dispatch(const value&);
}  // namespace sessions
namespace progression {
Result progression_dispatch(const value&);
}  // namespace progression
namespace progress {
Result profile_dispatch(const value&);
Result progress_store_dispatch(const value&);
Result rewards_dispatch(const value&);
}  // namespace progress
namespace voice {
Result voice_op(const value&);
std::expected<std::string, std::string> speech_phrase_build(const value&);
const value* voice_manifest_value();
}  // namespace voice
namespace archive {
Result archive_op(const value&);
}  // namespace archive
}  // namespace quill

namespace quill::core {

// The table is built on the first call, and the language makes other threads wait for that to
// finish, so callers can share the reference without a lock. Building it only assigns functions
// and calls none of them, so the order of the lines does not matter.
const OpHandlers& op_handlers() {
  static const OpHandlers handlers = [] {
    OpHandlers t;
    // The handlers are declared by hand at the top, so one whose parameters change has to be
    // changed there as well.
    t.decoder_op = intake::decoder_op;

    t.packet_op = intake::packet_op;

    t.receiver_op = intake::receiver_op;

    t.recording_op = engine::recording_op;

    t.coordinator_process_batch = engine::coordinator_process_batch;

    t.timing_dispatch = timing::timing_dispatch;

    t.track_dispatch = timing::track_dispatch;

    t.live_dispatch = live::live_dispatch;

    t.pit_dispatch = live::pit_dispatch;

    t.replay_dispatch = live::replay_dispatch;

    t.presentation_dispatch = presentation::presentation_dispatch;

    t.record_op = recording::record_op;

    t.import_parse_run = recording::import_parse_run;

    t.runs_dispatch = sessions::runs_dispatch;

    t.sessions_dispatch = sessions::sessions_dispatch;

    t.progression_dispatch = progression::progression_dispatch;

    t.profile_dispatch = progress::profile_dispatch;

    t.progress_store_dispatch = progress::progress_store_dispatch;

    t.rewards_dispatch = progress::rewards_dispatch;

    t.voice_op = voice::voice_op;

    t.speech_phrase_build = voice::speech_phrase_build;

    t.voice_manifest_value = voice::voice_manifest_value;

    t.archive_op = archive::archive_op;

    return t;
  }();
  return handlers;
}

}  // namespace quill::core

namespace quill::api {
// The route table's profile check on headers alone (defined below).
service::RequestProfileCheck request_profile_check(const ApiHandlers& h);
}  // namespace quill::api

namespace quill::service {

// The services of later modules that the embedded service calls; a module replaces its
// stand-in here when it lands.
ServiceModules service_modules() {
  // Slots that are not assigned below keep what this set holds.
  ServiceModules m = service_standin_modules();
  m.obs_overlay_start = [](boost::asio::any_io_executor runtime, const std::filesystem::path& dir,
                           LiveEventReceiver events, ShutdownReceiver shutdown,
                           std::shared_ptr<ConnectionBudget> budget)
      -> std::expected<std::shared_ptr<void>, std::string> {
    // Uses up both receivers: the overlay sees events and shutdown only through this source, which
    // must therefore exist before the start call.
    auto source = obs::obs_service_event_source(runtime, std::move(events), std::move(shutdown));
    auto state = obs::obs_overlay_start(runtime, dir, std::move(source), std::move(budget));
    if (!state) return std::unexpected(state.error());
    // Erases the concrete type. Whoever reads the pointer back must cast to exactly the type
    // stored, as the OBS route in api_handlers does, because static_pointer_cast checks nothing.
    return std::shared_ptr<void>(std::move(*state));
  };
  // The result is converted to a void pointer on return. A shared pointer keeps the deleter of the
  // real type, so the control state is still destroyed properly.
  m.obs_control_load = [](const std::filesystem::path& dir, ServiceLog log) -> std::shared_ptr<void> {
    return obs::obs_control_load(dir, std::move(log));
  };
  m.voice_manifest_validate = voice::voice_service_prepare;
  m.voice_spawn_cleanup = voice::voice_service_spawn_cleanup;
  m.voice_worker_stop = voice::voice_service_stop;
  // Opens the store, then resolves the active profile to its data folder; either failure ends the
  // opening with that error. The folder is looked up before the id and the document are moved into
  // the result.
  m.local_profiles_open = [](const std::filesystem::path& dir)
      -> std::expected<LocalProfilesOpened, std::string> {
    auto store = accounts::local_profiles_open(dir);
    if (!store) return std::unexpected(store.error());
    std::string active = accounts::local_profiles_active_id(*store);
    auto folder = accounts::local_profile_data_dir(*store, active);
    if (!folder) return std::unexpected(folder.error());
    return LocalProfilesOpened{json::value(std::move(store->document)), std::move(active),
                               std::move(*folder)};
  };
  m.load_archive_index = api::service_load_archive_index;
  // Calls the persist function without staged telemetry; api_archive_services binds the form that
  // passes it on.
  m.persist_live_session = [](ArchiveState& archive) {
    return api::service_persist_live_session(archive);
  };
  m.stage_update_recovery = api::service_stage_update_recovery;
  m.storage_reserve_keep = [](const std::filesystem::path& dir) {
    return archive::storage_reserve_keep(dir);
  };
  m.storage_reserve_release = archive::storage_reserve_release;
  // Builds its services anew for each pass and drops the result of the pass, so a caller learns
  // nothing of how it ended.
  m.research_worker = [](const ServiceState& state) {
    community::ResearchWorkerServices research;
    research.record_export_temp_file = [](const std::string& session_id, json::object document,
                                          archive::Db snapshot, const std::filesystem::path& folder)
        -> std::expected<core::TempFile, ApiError> {
      // The document and the database snapshot move into the export, so the caller gives up both.
      // Only the temporary file itself is taken out of the result.
      auto file = api::record_export_temp_file(
          session_id, api::ExportDocument{std::move(document), std::move(snapshot), folder});
      if (!file) return std::unexpected(file.error());
      return std::move(file->file);
    };
    (void)community::research_worker_pass(state, research);
  };
  m.telemetry_worker = [](const ServiceState& state, ShutdownSender shutdown) {
    return telemetry_worker_thread(state, std::move(shutdown), telemetry_worker_services());
  };
  // The route table is fetched per request, so building this set does not build the table.
  m.fallback = [](const ServiceState& state, HttpRequest request) {
    return api::api_fallback_handler(api::api_handlers(), state, std::move(request));
  };
  // The check is looked up when a stream opens: the route table itself is built from these
  // modules.
  m.live_ws = live_ws_upgrade_route(
      [](const ServiceState& state, const RequestHeaders& headers) -> std::expected<void, ApiError> {
        // Made when the first stream opens and kept for the rest of the process. By then
        // api_handlers can be built in full; calling it while its own static is still being
        // initialised would be undefined behaviour.
        static const RequestProfileCheck check = api::request_profile_check(api::api_handlers());
        // With no check bound, the stream is allowed to open.
        if (!check) return {};
        return check(state, headers);
      });
  return m;
}

WorkerServices telemetry_worker_services() {
  WorkerServices w;
  // Taken from the dispatcher's table, so the worker and the dispatcher call the same receiver
  // handler.
  w.receiver_op = core::op_handlers().receiver_op;
  w.recording_prefs_load = recording::recording_prefs_load;
  w.run_load_laps = api::run_load_laps;
  // The same fold that a profile switch and the inline control routes use, so laps enter the
  // archive totals one way only.
  w.fold = api::live_session_fold_into_totals;
  w.archive_document = [](ArchiveState& archive) {
    return api::live_session_document_maker(archive);
  };
  w.encode = api::live_session_encode;
  w.persist = [](ArchiveState& archive) { return api::service_persist_live_session(archive); };
  w.lap_filed = api::archive_save_lap_offer;
  w.laps_released = api::archive_save_laps_released;
  w.snapshot_set = api::status_snapshot_set;
  return w;
}

// The blocking route bodies' services of the voice engineer (the local API's are added by
// api::bind_route_bodies).
RouteBodyServices route_body_services(RequestProfileCheck check_request_profile) {
  RouteBodyServices s;
  // Stored as given, and it may be empty: request_profile_check returns an empty function when the
  // route table has no check.
  s.check_request_profile = std::move(check_request_profile);
  // Carries status, headers and body over unchanged, so error answers of the voice routes pass
  // through here as well. It captures nothing and can be copied into each slot.
  auto answer = [](voice::RouteAnswer a) {
    HttpResponse r;
    r.status = a.status;
    r.headers = std::move(a.headers);
    r.body = std::move(a.body);
    return r;
  };
  const auto unavailable = [] { return HttpResponse::error(500, "voice_state_unavailable"); };
  s.engineer_voices = [answer, unavailable](const ServiceState& state) {
    // Two cases end in the same 500 answer: the service has no voice state, or voice_state_of
    // yields null for it.
    auto voice = state.voice ? voice::voice_state_of(*state.voice) : nullptr;
    return voice ? answer(voice::engineer_voices_route(*voice)) : unavailable();
  };
  s.engineer_speak = [answer, unavailable](const ServiceState& state, const std::string& body) {
    auto voice = state.voice ? voice::voice_state_of(*state.voice) : nullptr;
    return voice ? answer(voice::engineer_speak_route(*voice, body)) : unavailable();
  };
  s.engineer_packages = [answer, unavailable](const ServiceState& state,
                                              const std::string& language) {
    auto voice = state.voice ? voice::voice_state_of(*state.voice) : nullptr;
    return voice ? answer(voice::engineer_packages_route(voice, language)) : unavailable();
  };
  return s;
}

}  // namespace quill::service

namespace quill::api {

namespace {

// The OBS routes answer {"detail": code} with every status but 200.
ApiResult obs_result(obs::RouteAnswer answer) {
  // Only 200 counts as success; even another 2xx status would be turned into an error here.
  if (answer.status == 200) return std::move(answer.body);
  // The error code comes from the body's "detail" text. A body without one still gives an error,
  // with the original status and the code internal_error.
  auto code = json::get_string(answer.body, "detail");
  return std::unexpected(ApiError{static_cast<std::uint16_t>(answer.status),
                                  std::string(code ? *code : "internal_error")});
}

}  // namespace

// The slots of the route tables; a module adds its lines here when it lands.
void api_bind_import_control_handlers(ApiHandlers& h);
void bind_community_handlers(ApiHandlers& h);
void bind_vault_handlers(ApiHandlers& h);
ArchiveServices api_archive_services();
void bind_route_bodies(ApiHandlers& h, ArchiveServices archive);

const ApiHandlers& api_handlers() {
  // Built once, on first use. The order inside matters: bind_community_handlers sets
  // check_request_profile, and bind_route_bodies copies it, so swapping the two would leave the
  // blocking routes with an empty check.
  static const ApiHandlers handlers = [] {
    ApiHandlers h;
    api_bind_import_control_handlers(h);
    bind_community_handlers(h);
    bind_vault_handlers(h);
    bind_route_bodies(h, api_archive_services()); // after the profile check it calls
    h.runs_list_payload = runs_list_payload;
    h.cached_answers = true;
    h.service_snapshot_route = [](const ServiceState& state, const ApiRequest& r) {
      return service_snapshot_route(state, r.path);
    };
    // Category bests read runs through the two functions given here, so the binding itself does no
    // archive work.
    bind_progress_handlers(h, CategoryBestServices{run_load_laps, run_get});
    h.progression_compact_lap_rows = progression::progression_compact_lap_rows;
    h.obs_route = [](const ServiceState& state, const ApiRequest& r) -> ApiResult {
      // Null when no overlay is running, and passed on as such; both OBS route functions receive
      // it.
      auto overlay = std::static_pointer_cast<obs::OverlayState>(state.overlay);
      if (r.path == "/api/obs") return obs_result(obs::obs_overlay_route(overlay, r.method, r.body));
      // Only the exact path "/api/obs" works without the control state. Every other path that
      // reaches this slot gets a 503 while that state is absent.
      if (!state.obs_control) return std::unexpected(ApiError{503, "obs_unavailable"});
      // The temporary pointer ends with this statement, but the reference stays valid because
      // state.obs_control still owns the object.
      auto& control = *std::static_pointer_cast<obs::ObsControlState>(state.obs_control);
      return obs_result(
          obs::obs_control_route(control, overlay, r.method, r.path, r.body, &state.shutdown));
    };
    return h;
  }();
  return handlers;
}

ProgressionServices progression_services();

// The vault transfers, record sync and the public catalog.
void bind_vault_handlers(ApiHandlers& h) {
  // Captured by value below, since this local is gone by the time a request calls the slot.
  const community::VaultServices vault{api_archive_services()};
  h.vault_upload_route = [vault](const ServiceState& state, const ApiRequest& r) {
    return community::vault_upload_route(state, r.path, r.body, vault);
  };
  h.record_sync_route = [](ArchiveState& state, const std::string& action,
                           const json::object& body) {
    return community::record_sync_route(state, action, body);
  };
  h.catalog_list = [](std::int64_t page, const std::string& q, const std::string& track,
                      const std::string& car) { return community::catalog_list(page, q, track, car); };
  h.catalog_preview = [](const ServiceState&, const std::string& id) {
    return community::catalog_preview(id);
  };
  h.catalog_download = [](const ServiceState&, const std::string& id) {
    return community::catalog_download(id);
  };
}

// The local-profile, sign-in and community slots; merged into the function that returns the
// bound `ApiHandlers`.
void bind_community_handlers(ApiHandlers& h) {
  // Runs while the api_handlers table is still being built, so service_modules must not call
  // api_handlers directly. Its lambdas may do so, as they run later.
  const service::ServiceModules modules = service::service_modules();
  accounts::ProfileSwitchServices profile_switch;
  profile_switch.load_archive_index = modules.load_archive_index;
  // Used when a profile switch has to write the old session. Only the persist function is
  // captured, not the whole set of modules.
  profile_switch.persist_live_session =
      [persist = modules.persist_live_session](const ServiceState& state,
                                               service::TelemetryRuntimeState& engine,
                                               ArchiveState& archive) -> service::Outcome {
    // The current pit stop is ended before the fold, so whatever this changes in the engine is in
    // place when the laps are folded and written.
    engine::pit_finish_current_stop(engine.engine, archive.session_index, true);
    // The engine's unsaved laps join the archive state first, or the write would leave them out.
    live_session_fold_into_totals(engine, archive, state.live_events);
    return persist(archive);
  };
  // Cached lap-telemetry texts are keyed by session id and revision, which another profile's
  // archive may repeat: a switch empties the cache under its lock.
  profile_switch.hold_lap_telemetry_cache =
      [](const ServiceState& state) -> std::optional<std::function<void()>> {
    // std::function needs a callable that can be copied, so the guard sits behind a shared
    // pointer. The cache stays locked until the last copy of the returned function is destroyed,
    // not just until it has run.
    auto guard = std::make_shared<core::PoisonLock<service::LapTelemetryCache>::Guard>(
        state.lap_telemetry_cache->lock());
    // A poisoned lock gives the switch no function to call; the guard is released on return and
    // the cache is left as it was.
    if (guard->poisoned()) return std::nullopt;
    return [guard] { (*guard)->clear(); };
  };
  // Sign-in and sign-out below get copies of the same switch services, so all three routes
  // persist, load and empty the cache in the same way.
  h.local_profiles_route = [profile_switch](const ServiceState& s, const ApiRequest& r) {
    return accounts::local_profiles_route(s, r, profile_switch);
  };
  h.check_request_profile = [](const ServiceState& s, const ApiRequest& r) {
    return accounts::check_request_profile(s, r);
  };
  h.community_sign_in_route = [profile_switch](const ServiceState& s, const ApiRequest& r) {
    return accounts::community_sign_in_route(s, r, profile_switch);
  };
  h.community_sign_out_route = [profile_switch](const ServiceState& s, const ApiRequest& r) {
    return accounts::community_sign_out_route(s, r, profile_switch);
  };
  accounts::AccountActionServices actions;
  // The services are made once here and kept inside the lambda; account actions then reach the
  // same progression_route as the slot in bind_progress_handlers.
  actions.progression_route = [services = progression_services()](
                                  ArchiveState& state, const std::string& action,
                                  const json::object& body) {
    return progression_route(state, services, action, body);
  };
  actions.pilot_progress_payload = [services = progression_services()](
                                       ArchiveState& state, const std::string& action,
                                       const json::value& username, const json::value& remote) {
    return pilot_progress_payload(state, services, action, username, remote);
  };
  actions.research_action = community::community_research_action;
  // Takes a copy of actions, so a member assigned to it after this line would not reach the slot.
  h.community_account_action = [actions](ArchiveState& s, const std::string& action,
                                         const json::object& body) {
    return accounts::community_account_action(s, action, body, actions);
  };
  h.community_publish_route = accounts::community_publish_route;
}

}  // namespace quill::api

namespace quill::core {

// Like the other two shared tables, built on first use and unchanged afterwards, so the reference
// stays valid for the rest of the process.
const NativeHostModes& native_host_modes() {
  static const NativeHostModes modes = [] {
    NativeHostModes m;
    m.service_mode = service::native_host_service_mode;
    // Cancel flag and progress sink are passed by reference; they belong to the caller and must
    // outlive the run.
    m.migration_run = [](const std::string& source, const std::string& destination,
                         const std::atomic<bool>& cancel,
                         const std::function<void(json::value)>& sink) {
      return archive::migration_run(source, destination, cancel, sink);
    };
    m.migration_emit_progress = service::migration_emit_progress;
    m.migration_watch_stdin = service::migration_spawn_stdin_watchdog;
    return m;
  }();
  return modes;
}

}  // namespace quill::core

namespace quill::api {

// The progression, category-best and training-task slots of the bound handlers.
ProgressionServices progression_services() {
  ProgressionServices s;
  // A credential that cannot be loaded gives a JSON null instead of an error, so progression
  // treats a missing sign-in as an absent name.
  s.credential_username = [](const std::filesystem::path& file) -> json::value {
    auto credential = accounts::credential_load(file);
    return credential ? json::copy_member(*credential, "username") : json::value();
  };
  s.ledger_identity = accounts::local_profile_ledger_identity;
  return s;
}

// The profile check of the route table as the live stream and the route bodies call it: on the
// headers alone. An empty check passes.
service::RequestProfileCheck request_profile_check(const ApiHandlers& h) {
  // Returning an empty function, not one that always passes, lets callers test whether a check
  // exists.
  if (!h.check_request_profile) return {};
  // Copies the check as it is bound now; a later change to the table's slot would not be seen
  // here.
  return [check = h.check_request_profile](const ServiceState& state,
                                           const service::RequestHeaders& headers) {
    // Path, method and body keep their defaults, so the bound check has to reach its verdict from
    // the headers alone.
    ApiRequest request;
    request.headers = headers;
    return check(state, request);
  };
}

// The three blocking bodies' slots, on the archive services the other routes share. Called once
// `check_request_profile` is bound.
void bind_route_bodies(ApiHandlers& h, ArchiveServices archive) {
  auto s = service::route_body_services(request_profile_check(h));
  s.decode_id_segment = decode_session_id_segment;
  // Produces the document as a void pointer, which the next slot turns back into an
  // ExportDocument. The two slots must agree on that type, as the cast cannot detect a mismatch.
  s.session_export_document = [archive](const ServiceState& state, const std::string& id,
                                        std::optional<std::int64_t> lap)
      -> std::expected<std::shared_ptr<void>, ApiError> {
    auto document = session_export_document(state, archive, id, lap);
    if (!document) return std::unexpected(document.error());
    return std::make_shared<ExportDocument>(std::move(*document));
  };
  s.record_export_temp_file = [](const std::string& id, std::shared_ptr<void> document)
      -> std::expected<core::TempFile, ApiError> {
    // Moves the contents out of the shared object, so a document can be written once only; anyone
    // else still holding the pointer is left with a moved-from value.
    auto file = record_export_temp_file(
        id, std::move(*std::static_pointer_cast<ExportDocument>(document)));
    if (!file) return std::unexpected(file.error());
    return std::move(file->file);
  };
  s.lap_telemetry_route = [archive](const ServiceState& state, const std::string& id,
                                    std::int64_t lap) {
    return lap_telemetry_route(state, archive, id, lap);
  };
  // The three slots from here on each hold their own copy of the services, so all of s must be
  // filled in before this line.
  h.lap_telemetry_blocking = [s](const ServiceState& state, const std::string& segment,
                                 std::expected<std::int64_t, std::string> lap,
                                 const ApiRequest& request) {
    return service::lap_telemetry_blocking(s, state, segment, lap, request.headers, request.body);
  };
  h.record_download_route = [s](const ServiceState& state, const std::string& segment,
                                const std::map<std::string, std::string>& query,
                                const ApiRequest& request) {
    return service::record_download_route(s, state, segment, query, request.headers);
  };
  h.engineer_route = [s](const ServiceState& state, const ApiRequest& request) {
    // The parts are copied into strings of their own, so the list handed on does not depend on
    // what path_segments returns.
    std::vector<std::string> segments;
    for (auto part : path_segments(request.path))
      segments.emplace_back(part);
    return service::engineer_route(s, state, request.method, segments, request.headers,
                                   request.body);
  };
}

void bind_progress_handlers(ApiHandlers& h, CategoryBestServices runs) {
  h.progression_route = [services = progression_services()](
                            ArchiveState& state, const std::string& action,
                            const json::object& body) {
    return progression_route(state, services, action, body);
  };
  // Runs the normal "snapshot" action with writes switched off, so reading progress through this
  // slot does not store anything.
  h.progression_snapshot_unsaved = [services = progression_services()](ArchiveState& state) {
    return progression_route(state, services, "snapshot", json::object{}, ProgressWrites::Never);
  };
  // The services are moved into the slot, which makes this the last use of runs in the function.
  h.category_best_route = [runs = std::move(runs)](ArchiveState& state,
                                                   const std::string& session_id,
                                                   std::int64_t lap_number,
                                                   const std::string& scope) {
    return category_best_route(state, runs, session_id, lap_number, scope);
  };
  h.training_tasks_route = progress::training_tasks_route;
}

// The archive services that import, inspection, export and the lap-telemetry route call. The run
// reads, the persistence and the working copies are bound here as their modules land; until then
// a route that needs an absent one ends as an internal error.
ArchiveServices api_archive_services() {
  // Each call returns an independent set made of functions only. The binders that need it
  // therefore take their own copy and share no state through it.
  ArchiveServices s;
  s.run_load_laps = [](ArchiveState& state, const std::string& id) {
    return run_load_laps(state, id);
  };
  s.run_get = run_get;
  s.persist = [](ArchiveState& state, const std::optional<archive::StagedFull>& staged) {
    // Stays empty without a staged file, and the persist function then gets no telemetry.
    // Otherwise only the path and the session id are passed on.
    std::optional<StagedTelemetry> telemetry;
    if (staged) telemetry = StagedTelemetry{staged->path, staged->session_id};
    return service_persist_live_session(state, telemetry);
  };
  s.snapshot = [](const ArchiveState& state, bool include_progression,
                  const std::optional<std::string>& filter) {
    // Lives until this call returns, so the snapshot may use the pointer to it but must not keep
    // it. A null pointer asks for a copy without the progression builder.
    const service::CompactLapBuilder compact = progression::progression_compact_lap_rows;
    std::optional<std::string_view> only;
    // The view points into the caller's string and is valid for this call only. A filter that is
    // absent stays absent, while an empty string still counts as a filter.
    if (filter) only = *filter;
    return archive_state_snapshot(state, include_progression ? &compact : nullptr, only);
  };
  // Compares a working copy with the live archive. It should get the filter the copy was taken
  // with, or the two sides would cover different sessions.
  s.still_current = [](const ArchiveState& live, const ArchiveState& copy,
                       const std::optional<std::string>& filter) {
    std::optional<std::string_view> only;
    if (filter) only = *filter;
    return archive_snapshot_still_current(live, copy, only);
  };
  s.session_counts_for_progression = progression::session_counts_for_progression;
  s.run_load_lap_telemetry = run_load_lap_telemetry;
  s.local_profile_find = [](const json::value& store, std::string_view id)
      -> std::expected<json::value, std::string> {
    // Wraps plain JSON as a store, because the lookup works on that type. A value that is not an
    // object leaves the wrapper's document at its default, and the lookup decides what that means.
    accounts::LocalProfilesStore view;
    if (const json::object* document = store.if_object()) view.document = *document;
    auto profile = accounts::local_profile_find(view, id);
    if (!profile) return std::unexpected(profile.error());
    // Copies the profile out, since the local wrapper and everything in it end with this call.
    return json::value(**profile);
  };
  return s;
}

// Binds the import, inspection and inline control slots.
void api_bind_import_control_handlers(ApiHandlers& h) {
  const ArchiveServices archive = api_archive_services();
  h.run_import_route = [archive](ArchiveState& a, const std::string& body,
                                 const std::string& filename,
                                 const std::optional<CatalogItem>& item) {
    return run_import_route(a, archive, body, filename, item);
  };
  h.run_import_unlocked = [archive](service::ArchiveStateLock& lock, const std::string& body,
                                    const std::string& filename,
                                    const std::optional<CatalogItem>& item) {
    return run_import_unlocked(lock, archive, body, filename, item);
  };
  h.run_inspect_route = [archive](ArchiveState& a, const std::string& body,
                                  const std::string& filename) {
    return run_inspect_route(a, archive, body, filename);
  };
  ControlServices control;
  // Import, inspection and control share the bindings made at the top of this function, so they
  // read and persist runs alike.
  control.archive = archive;
  control.fold = live_session_fold_into_totals;
  control.health_payload = telemetry_health_payload;
  control.prefs_load = recording::recording_prefs_load;
  control.prefs_save = [](const std::filesystem::path& folder,
                          const std::set<std::string>& excluded) -> std::expected<void, std::string> {
    json::array list;
    // A std::set iterates in order and without duplicates, so excluding "b" and then "a" is saved
    // as ["a", "b"].
    for (const auto& category : excluded) list.emplace_back(category);
    auto saved = recording::recording_prefs_save(folder, json::object{{"excluded", std::move(list)}});
    // On success the saver's value is dropped; the control route learns only whether the save
    // worked and, if not, why.
    if (!saved) return std::unexpected(saved.error());
    return {};
  };
  control.obs_route = [](const ServiceState& state, std::string_view, const ApiRequest& request) {
    // Fetches the table when a request arrives. This lambda is created while that table is still
    // being built, so calling api_handlers outside the lambda would re-enter its initialisation.
    return api_handlers().obs_route(state, request);
  };
  // Copies control with all its services, so every assignment to it has to stand above this line.
  h.inline_control_route = [control](const ServiceState& state, std::string_view route,
                                     const ApiRequest& request) {
    return inline_control_route(state, control, route, request);
  };
}

} // namespace quill::api
