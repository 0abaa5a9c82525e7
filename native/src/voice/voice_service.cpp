/*
 * Ties the voice engine to the service's start and shutdown. Preparation validates the manifest
 * and parks the resulting state in the record's module pointer; clean-up and stop fetch it back
 * through voice_state_of and do nothing when it is null.
 */
#include "voice/voice_service.hpp"

#include "voice/install.hpp"

namespace quill::voice {

std::expected<void, std::string> voice_service_prepare(service::VoiceState& record) {
  const json::value* manifest = voice_manifest_value();
  if (!manifest)
    return std::unexpected(std::string("The built-in voice manifest is not part of this build"));
  auto state = voice_manifest_validate(record.voices_dir, *manifest);
  if (!state) return std::unexpected(state.error());
  // Without a log in the record, the state keeps the log it was made with.
  if (record.log) (*state)->log = std::make_shared<const LogSink>(record.log);
  VoiceStateHandle shared(std::move(*state));
  record.module = shared;
  return {};
}

VoiceStateHandle voice_state_of(const service::VoiceState& record) {
  return std::static_pointer_cast<VoiceState>(record.module);
}

std::expected<void, std::string>
voice_service_spawn_cleanup(const std::shared_ptr<service::VoiceState>& record) {
  if (auto state = voice_state_of(*record)) voice_spawn_cleanup(state);
  return {};
}

void voice_service_stop(service::VoiceState& record) {
  if (auto state = voice_state_of(record)) {
    // The flag goes up before the worker is stopped, so work that loses its worker already finds
    // the stop requested.
    state->stop.store(true);
    voice_worker_stop(*state);
  }
}

} // namespace quill::voice
