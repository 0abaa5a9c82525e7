// The open-file queue: recording files (".quillstep", any letter case) named on this process's
// command line or forwarded by a second instance, handed to the main window one at a time in
// order. Ids count from 1 and are never reused; at most 64 entries wait.
#pragma once

#include "core/json.hpp"
#include "core/poison_lock.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quill::desktop {

inline constexpr std::size_t kOpenFilesLimit = 64;
inline constexpr std::uint64_t kExternalFileLimit = 536'870'912;

struct PendingRecordingFile {
  std::uint64_t id = 0;
  std::filesystem::path path;
};

class OpenFiles {
public:
  // Queues the arguments after the first `skip` that name recording files; relative paths are
  // joined to `working_folder`. A full queue drops the rest with a warning on standard error.
  void enqueue(std::span<const std::string> args, const std::filesystem::path& working_folder,
               std::size_t skip);
  // {"id","name"} of the front entry or null; "file_queue_unavailable" when poisoned.
  std::expected<json::value, std::string> next();
  // The front entry's path when it carries `id`: "file_not_pending" otherwise.
  std::expected<std::filesystem::path, std::string> pending_path(std::uint64_t id);
  std::expected<void, std::string> done(std::uint64_t id);

  core::PoisonLock<>& lock_for_tests() { return lock_; }

private:
  core::PoisonLock<> lock_;
  std::deque<PendingRecordingFile> queue_;
  std::uint64_t last_id_ = 0;
};

// True when the path's extension is "quillstep" in any ASCII letter case.
bool is_recording_file(const std::filesystem::path& path);

// The file's bytes: "file_unavailable" when it cannot be opened or read, is a folder or a symbolic
// link; "record_limit_file:<size>:536870912" above 512 MiB.
std::expected<std::string, std::string> external_file_load(const std::filesystem::path& path,
                                                           std::uint64_t limit = kExternalFileLimit);

} // namespace quill::desktop
