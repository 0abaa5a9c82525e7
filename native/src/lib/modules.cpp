// The library's module list: binds each module's operation handler into the dispatcher's slots.
// A module adds its declaration and its assignment here when it lands.
#include "core/dispatch.hpp"
#include "core/native_host.hpp"
#include "service/host_mode.hpp"
#include "service/modules.hpp"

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

    // t.record_op = recording::record_op;

    // t.import_parse_run = recording::import_parse_run;

    t.runs_dispatch = sessions::runs_dispatch;

    t.sessions_dispatch = sessions::sessions_dispatch;

    t.progression_dispatch = progression::progression_dispatch;

    t.profile_dispatch = progress::profile_dispatch;

    // t.progress_store_dispatch = progress::progress_store_dispatch;

    t.rewards_dispatch = progress::rewards_dispatch;

    // t.voice_op = voice::voice_op;

    // t.speech_phrase_build = voice::speech_phrase_build;

    // t.voice_manifest_value = voice::voice_manifest_value;

    // t.archive_op = archive::archive_op;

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
  return m;
}

}  // namespace quill::service

namespace quill::core {

const NativeHostModes& native_host_modes() {
  static const NativeHostModes modes = [] {
    NativeHostModes m;
    m.service_mode = service::native_host_service_mode;
    return m;
  }();
  return modes;
}

}  // namespace quill::core
