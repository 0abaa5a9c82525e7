// Synthesis through the speech worker process, and the engineer's HTTP handlers as plain
// functions (request pieces in, status and body out) for the service's router to call.
#pragma once

#include "voice/install.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quill::voice {

// The three variables the worker requires: its run time ignores inherited packaging settings,
// and its model library stays offline and reports nothing.
inline constexpr const char* kWorkerEnvIsolated = "QUILLSTEP_VOICE_ISOLATED";
inline constexpr const char* kWorkerEnvOffline = "QUILLSTEP_VOICE_OFFLINE";
inline constexpr const char* kWorkerEnvNoTelemetry = "QUILLSTEP_VOICE_NO_TELEMETRY";

struct Speech {
  std::vector<std::uint8_t> wav;
  std::string text;
};

// `deadline` is the wait for one reply line (110 s in the service).
std::expected<Speech, ApiError>
voice_speak(VoiceState& state, const json::value& value,
            std::chrono::milliseconds deadline = std::chrono::seconds(110));

// Percent-encodes the spoken text for the X-Engineer-Text header.
std::string engineer_text_header(std::string_view text);

struct RouteAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// POST /api/engineer/speak with the raw body.
RouteAnswer engineer_speak_route(VoiceState& state, std::string_view body);
// POST /api/engineer/packages/<language>.
RouteAnswer engineer_packages_route(const VoiceStateHandle& state, std::string_view language);
// GET /api/engineer/voices.
RouteAnswer engineer_voices_route(VoiceState& state);

} // namespace quill::voice
