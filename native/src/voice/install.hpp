// Voice packages on disk: the identity of an installation (runtime hash), where its folders lie,
// whether it is installed, the installation itself (components fetched from VoiceComponents or
// downloaded, checked, unpacked and published by a rename with an installed marker), package
// preparation on its own thread, the status the front end shows, and the clean-up of hash
// folders that no language needs any more.
#pragma once

#include "voice/voice.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quill::voice {

// "cis" for ru and uk, else the language.
std::string voice_package_key(std::string_view language);

struct RuntimeIdentity {
  std::string hash;
  json::array components;
};
std::expected<RuntimeIdentity, std::string> voice_runtime_hash(const VoiceState& state,
                                                               std::string_view language);
std::expected<std::filesystem::path, std::string> voice_runtime_root(const VoiceState& state);
std::expected<std::filesystem::path, std::string> voice_runtime_folder(const VoiceState& state,
                                                                       std::string_view hash);
bool voice_hash_installed(VoiceState& state, std::string_view hash, bool skip_worker_check);
bool voice_runtime_installed(VoiceState& state, std::string_view language);
std::expected<void, std::string> voice_check_stop(const VoiceState& state);
void voice_package_progress(VoiceState& state, const std::string& key, std::string_view phase,
                            double value);
std::expected<std::vector<std::filesystem::path>, std::string>
voice_list_files(const std::filesystem::path& folder);
std::expected<void, std::string> voice_commit_folder(VoiceState& state,
                                                     const std::filesystem::path& temporary,
                                                     std::string_view hash);
// Runs under the install lock, on the preparation thread.
std::expected<void, std::string> voice_install_package(VoiceState& state,
                                                       std::string_view language);

struct ApiError {
  unsigned status = 500;
  std::string code;
};

std::expected<void, ApiError> voice_prepare_package(const VoiceStateHandle& state,
                                                    std::string_view language);
void voice_prepare_thread(std::string language, VoiceStateHandle state, std::string key);

json::value voice_status(VoiceState& state);

void voice_spawn_cleanup(const VoiceStateHandle& state);
void voice_cleanup_thread(const VoiceStateHandle& state);
// `worker_running` is voice_find_worker_processes in the service; tests pass their own, since
// workers of other tests may run at any moment.
std::expected<void, std::string>
voice_runtime_cleanup(VoiceState& state,
                      const std::function<bool()>& worker_running = voice_find_worker_processes);

} // namespace quill::voice
