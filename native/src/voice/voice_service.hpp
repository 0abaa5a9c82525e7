// The voice engineer as the embedded service holds it: the service keeps its own small voice
// record (folder, log, shutdown flag) and the voice state lives in its `module` member. These
// are the functions the service's module list binds for the start, the clean-up thread and the
// shutdown.
#pragma once

#include "service/state.hpp"
#include "voice/voice.hpp"

namespace quill::voice {

// Validates the built-in manifest for the service's voices folder and keeps the new state, logging
// through the service's log, in the record's `module`. Creates no folder.
std::expected<void, std::string> voice_service_prepare(service::VoiceState& record);
// Starts the clean-up thread unless the manifest carries its models.
std::expected<void, std::string>
voice_service_spawn_cleanup(const std::shared_ptr<service::VoiceState>& record);
// Sets the stop flag (preparation and synthesis end with "Voice preparation cancelled") and
// stops the running speech worker.
void voice_service_stop(service::VoiceState& record);
// The voice state of a prepared record; null before voice_service_prepare succeeded.
VoiceStateHandle voice_state_of(const service::VoiceState& record);

} // namespace quill::voice
