// Small helpers of the core service shared by the service runtime, the telemetry worker and the
// local HTTP API's handlers: clock texts, one archive operation on a path, the category-best
// filter, a file stamp for change detection and the clearing of a published status slot.
#pragma once

#include "core/json.hpp"
#include "core/poison_lock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::service {

// The current UTC time in whole Unix milliseconds (a remainder is dropped, never rounded up).
std::int64_t now_unix_ms();
// The current UTC time as RFC 3339 with six fraction digits and "+00:00", the form of sample and
// datagram time stamps.
std::string now_rfc3339_micros();
// The current local time (machine time zone) as "%Y-%m-%dT%H:%M:%S", no fraction, no offset.
std::string format_iso_seconds();

// Runs one archive operation: `args` with "op" and "path" set (replaced when present) goes to
// the archive handler, whose answer is returned unchanged. A path whose bytes are not UTF-8 is
// refused ("Archive path is not valid UTF-8"): shown with replacement characters it would name
// another file.
json::Result archive_call(const std::filesystem::path& archive, std::string_view op,
                          json::object args);

// The reference a category-best answer is filtered by: the trimmed, case-folded track key, the
// normalised category (null for none) and the scope ("all", or anything else for own live runs).
struct CategoryBestReference {
  std::string track_key;
  json::value category;
  std::string scope;
};
// Whether the archived session `session_id` with row `row` counts for the category-best answer.
bool category_best_candidate(const CategoryBestReference& reference, std::string_view session_id,
                             const json::value& row);

// Size, last-write and creation time of a file; the creation time is the status-change time
// where the file system keeps no birth time.
struct FileStamp {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point created;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of `path` (links followed); nothing when the path does not exist; the operating
// system's text for any other failure.
std::expected<std::optional<FileStamp>, std::string>
file_metadata_or_error(const std::filesystem::path& path);

// A shared slot holding at most one published JSON value.
using PendingValueSlot = core::PoisonLock<std::optional<json::value>>;
// Empties the slot; a poisoned slot is left untouched.
void worker_clear_pending_value(PendingValueSlot& slot);

} // namespace quill::service
