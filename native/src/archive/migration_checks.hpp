// The checks of a staged migration copy before it is marked, kept apart from the copy itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quill::archive {

// The side files player_runs.json and pilot-progress.json in the staging folder's top must be
// JSON (a leading UTF-8 byte-order mark is allowed); a staged player_runs.sqlite3 must pass
// "PRAGMA integrity_check" with exactly one "ok" row ("Database integrity check failed:
// player_runs.sqlite3") and has its copied write-ahead log folded in by a checkpoint.
std::expected<void, std::string> migration_check_staged(int staging_fd,
                                                        const std::filesystem::path& staging);

// A copied update-recovery.json that is valid for the legacy folder is bound to the destination,
// so the first start applies it; a record that is not valid there stays as it was copied.
std::expected<void, std::string>
migration_rebind_recovery(int staging_fd, const std::filesystem::path& staging,
                          const std::filesystem::path& source,
                          const std::filesystem::path& destination);

} // namespace quill::archive
