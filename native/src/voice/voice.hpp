// The voice engineer's shared state and its built-in documents: the runtime manifest (which
// downloadable components exist, which engine needs which, which engine serves each language)
// and the catalogue (voices, per-language model files, the speech request schema).
//
// `VoiceState` is built once by the service from a validated manifest and shared by every voice
// thread (preparation, clean-up, synthesis and the routes). Each shared member has its own lock;
// none is held across file or network work.
#pragma once

#include "core/json.hpp"
#include "core/poison_lock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quill::platform {
class ChildProcess;
}

namespace quill::voice {

// The worker's executable name inside an installed runtime (no ".exe" here).
inline constexpr std::string_view kWorkerName = "quillstep-voice";

using LogSink = std::function<void(std::string_view level, std::string_view message)>;

struct LineChannel; // the speech worker's reply lines (speech.cpp)

// One running speech worker, held in the speech slot between call-outs.
struct WorkerRecord {
  std::shared_ptr<LineChannel> lines;
  std::string runtime_hash;
  std::shared_ptr<platform::ChildProcess> child;
  int input = -1; // write end of the worker's standard input; closed with the record
  WorkerRecord() = default;
  WorkerRecord(WorkerRecord&& o) noexcept;
  WorkerRecord& operator=(WorkerRecord&& o) noexcept;
  ~WorkerRecord();
};

struct VerifiedFile {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

struct VoiceState {
  std::filesystem::path voices_folder;
  json::value manifest;
  std::shared_ptr<const LogSink> log;
  core::PoisonLock<std::map<std::string, json::object>> packages;
  core::PoisonLock<std::map<std::string, VerifiedFile>> verified_assets;
  core::PoisonLock<std::set<std::string>> invalidated;
  core::PoisonLock<std::optional<WorkerRecord>> speech_slot;
  core::PoisonLock<std::shared_ptr<platform::ChildProcess>> worker_slot;
  core::PoisonLock<> install_lock;
  std::atomic<bool> stop{false};

  VoiceState(std::filesystem::path folder, json::value validated_manifest);
  void log_line(std::string_view level, std::string_view message) const;
};

using VoiceStateHandle = std::shared_ptr<VoiceState>;

// The built-in manifest, parsed once; null in a program built without it (the speech worker).
const json::value* voice_manifest_value();
// A built-in data file parsed as JSON; a file that is missing or does not parse is a build fault
// and ends the process.
json::value voice_embedded_json(std::string_view name);
// The built-in catalogue, parsed once.
const json::value& voice_catalogue();

std::expected<std::unique_ptr<VoiceState>, std::string>
voice_manifest_validate(std::filesystem::path voices_folder, json::value manifest);
std::expected<void, std::string> voice_component_check(const json::value& manifest,
                                                       const json::value& entry);
std::expected<std::string, std::string> voice_entry_sha256(const json::value& entry);

// Kills and reaps the running speech worker, if any; failures are ignored.
void voice_worker_stop(VoiceState& state);

json::array voice_language_assets(const VoiceState& state, std::string_view language);
bool voice_asset_verified(VoiceState& state, const std::filesystem::path& path,
                          const json::value& entry);
// True when a process named like the speech worker runs, or when processes cannot be listed.
bool voice_find_worker_processes();

// The catalogue language of a voice id; nothing for an id the catalogue does not list.
std::optional<std::string> voice_catalogue_language(std::string_view voice_id);

} // namespace quill::voice
