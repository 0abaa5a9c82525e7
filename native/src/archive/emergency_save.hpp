// Update recovery: session data the service has not yet written when it is stopped for an update
// is kept as one record file, update-recovery.json, and written into the archive once at the next
// start. A record is bound to its data folder by the SHA-256 of the folder's real path, and is
// published only whole (an exclusive temporary file, synced, then hard-linked to its name).
//
// Two locations, primary first: the data folder itself, else the per-user recovery folder
// QuillStep/Recovery/<digest>/ (0700). A record is read only when it and its folder belong to the
// user and cannot be written by group or others, so another account can neither plant a record
// that the next start would write into the archive nor block the loading with one.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quill::archive {

inline constexpr const char* kRecoveryFileName = "update-recovery.json";

// The SHA-256 (hex) of the text of the folder's real path. The folder must exist.
std::expected<std::string, std::string> recovery_data_dir_digest(const std::filesystem::path& dir);

// The same digest for a path already known to be the real path (a folder about to be created).
std::string recovery_digest_of_real_path(const std::filesystem::path& real_path);

// SHA-256 (hex) of the value's compact JSON text; an absent value (nullptr) is digested as null.
std::expected<std::string, std::string> recovery_request_digest(const json::value* request);

// The primary and the secondary location of the data folder's record.
std::expected<std::array<std::filesystem::path, 2>, std::string>
recovery_file_paths(const std::filesystem::path& dir);

// The validated record at `path`, found for data folder `dir`. Any check that fails gives
// "Invalid update recovery file; original retained"; the file is never changed.
std::expected<json::value, std::string> recovery_read_record(const std::filesystem::path& path,
                                                             const std::filesystem::path& dir);

// Stores `save_document` as a record in the first location that takes it. Staging the same
// document again writes nothing where it is already pending; a different pending record refuses
// with "Previous update recovery must be restored first".
std::expected<void, std::string> recovery_stage_update(const std::filesystem::path& dir,
                                                       const json::value& save_document);

// Writes every pending record into dir/player_runs.sqlite3 (primary first, each once: its "id" is
// recorded in the archive) and deletes each record file after its write. A failure leaves that
// record and every later one in place.
std::expected<void, std::string> recovery_apply_pending(const std::filesystem::path& dir);

// Disk space held back for the last save before the service ends: a file allocated in the data
// folder at every start, given up when that save fails, so the laps driven while the disk was
// full can still be written (the save is tried once more in the room it leaves).
inline constexpr const char* kStorageReserveFileName = "storage-reserve";
inline constexpr std::uint64_t kStorageReserveBytes = std::uint64_t{16} << 20;

// Allocates the reserve in `dir` (0600) unless it is already whole there. Refused, leaving no
// file, while the volume has less than twice `bytes` free: a reserve never takes the last room.
std::expected<void, std::string> storage_reserve_keep(const std::filesystem::path& dir,
                                                      std::uint64_t bytes = kStorageReserveBytes);

// Removes the reserve from `dir`; whether there was one to give up.
bool storage_reserve_release(const std::filesystem::path& dir);

} // namespace quill::archive
