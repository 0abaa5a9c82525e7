// The library's module list: binds each module's operation handler into the dispatcher's slots.
// A module adds its declaration and its assignment here when it lands.
#include "accounts/credentials.hpp"
#include "api/category_best.hpp"
#include "api/export.hpp"
#include "api/lap_telemetry.hpp"
#include "api/segments.hpp"
#include "api/handlers.hpp"
#include "api/progression_routes.hpp"
#include "archive/migration.hpp"
#include "core/dispatch.hpp"
#include "core/native_host.hpp"
#include "service/host_mode.hpp"
#include "service/migration_progress.hpp"
#include "service/modules.hpp"
#include "service/route_bodies.hpp"
#include "service/ws_live.hpp"
#include "obs/control.hpp"
#include "progress/training_tasks.hpp"
#include "obs/service_feed.hpp"
#include "voice/speech.hpp"
#include "voice/voice_service.hpp"

namespace quill {
using json::Result;
using json::value;
namespace intake {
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

const OpHandlers& op_handlers() {
  static const OpHandlers handlers = [] {
    OpHandlers t;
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

namespace quill::service {

// The services of later modules that the embedded service calls; a module replaces its
// stand-in here when it lands.
ServiceModules service_modules() {
  ServiceModules m = service_standin_modules();
  m.obs_overlay_start = [](boost::asio::any_io_executor runtime, const std::filesystem::path& dir,
                           LiveEventReceiver events, ShutdownReceiver shutdown)
      -> std::expected<std::shared_ptr<void>, std::string> {
    auto source = obs::obs_service_event_source(runtime, std::move(events), std::move(shutdown));
    auto state = obs::obs_overlay_start(runtime, dir, std::move(source));
    if (!state) return std::unexpected(state.error());
    return std::shared_ptr<void>(std::move(*state));
  };
  m.obs_control_load = [](const std::filesystem::path& dir, ServiceLog log) -> std::shared_ptr<void> {
    return obs::obs_control_load(dir, std::move(log));
  };
  m.voice_manifest_validate = voice::voice_service_prepare;
  m.voice_spawn_cleanup = voice::voice_service_spawn_cleanup;
  m.voice_worker_stop = voice::voice_service_stop;
  m.live_ws = live_ws_upgrade_route(RequestProfileCheck{});
  return m;
}

// The blocking route bodies' services of the voice engineer (the local API's are added by
// api::bind_route_bodies).
RouteBodyServices route_body_services(RequestProfileCheck check_request_profile) {
  RouteBodyServices s;
  s.check_request_profile = std::move(check_request_profile);
  auto answer = [](voice::RouteAnswer a) {
    HttpResponse r;
    r.status = a.status;
    r.headers = std::move(a.headers);
    r.body = std::move(a.body);
    return r;
  };
  const auto unavailable = [] { return HttpResponse::error(500, "voice_state_unavailable"); };
  s.engineer_voices = [answer, unavailable](const ServiceState& state) {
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

namespace quill::core {

const NativeHostModes& native_host_modes() {
  static const NativeHostModes modes = [] {
    NativeHostModes m;
    m.service_mode = service::native_host_service_mode;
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
  s.credential_username = [](const std::filesystem::path& file) -> json::value {
    auto credential = accounts::credential_load(file);
    return credential ? json::copy_member(*credential, "username") : json::value();
  };
  // No archive state carries a profile link yet: every profile's progress is the legacy one.
  s.ledger_identity = [](const ArchiveState&) -> std::expected<json::value, std::string> {
    return json::value();
  };
  return s;
}

// The profile check of the route table as the live stream and the route bodies call it: on the
// headers alone. An empty check passes.
service::RequestProfileCheck request_profile_check(const ApiHandlers& h) {
  if (!h.check_request_profile) return {};
  return [check = h.check_request_profile](const ServiceState& state,
                                           const service::RequestHeaders& headers) {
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
  s.session_export_document = [archive](const ServiceState& state, const std::string& id,
                                        std::optional<std::int64_t> lap)
      -> std::expected<std::shared_ptr<void>, ApiError> {
    auto document = session_export_document(state, archive, id, lap);
    if (!document) return std::unexpected(document.error());
    return std::make_shared<ExportDocument>(std::move(*document));
  };
  s.record_export_temp_file = [](const std::string& id, std::shared_ptr<void> document)
      -> std::expected<core::TempFile, ApiError> {
    auto file = record_export_temp_file(
        id, std::move(*std::static_pointer_cast<ExportDocument>(document)));
    if (!file) return std::unexpected(file.error());
    return std::move(file->file);
  };
  s.lap_telemetry_route = [archive](const ServiceState& state, const std::string& id,
                                    std::int64_t lap) {
    return lap_telemetry_route(state, archive, id, lap);
  };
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
  h.category_best_route = [runs = std::move(runs)](ArchiveState& state,
                                                   const std::string& session_id,
                                                   std::int64_t lap_number,
                                                   const std::string& scope) {
    return category_best_route(state, runs, session_id, lap_number, scope);
  };
  h.training_tasks_route = progress::training_tasks_route;
}

}  // namespace quill::api
