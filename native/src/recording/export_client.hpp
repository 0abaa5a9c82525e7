// Saving a recording through the running service, for the desktop's save command: the service's
// record download is fetched over loopback exactly as the front end would fetch it, and the body
// is streamed into a temporary file next to the destination, synced, and renamed over it, so the
// destination is either replaced whole or left as it was. No temporary file outlives a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::recording {

inline constexpr std::uint64_t kRecordFileLimit = 536'870'912; // 512 MiB

struct RecordExportRequest {
  std::uint16_t port = 0;             // the service's HTTP port on 127.0.0.1
  std::string token;                  // the service's access token
  std::optional<std::string> profile; // sent as X-QuillStep-Profile when given
  std::string session_id;
  std::optional<std::int64_t> lap_number; // only this lap
  std::filesystem::path destination;
};

// Blocks until the file is written or the attempt failed. Errors: "invalid_lap_number" (a lap
// below 1; nothing is sent), "export_read_failed" (the request could not be built or sent, an
// error answer without a text "detail", a body shorter than announced), the answer's own
// "detail" text, "record_limit_file:<size>:536870912" (announced or received beyond the limit;
// an announced excess is refused before any file is made), "export_write_failed" (the file could
// not be made, written, synced or moved, or the body could not be read to its end). `time_limit`
// bounds the whole exchange (600 s in the product).
std::expected<void, std::string>
export_record_via_service(const RecordExportRequest& request,
                          std::chrono::milliseconds time_limit = std::chrono::seconds(600));

// A path segment with C0 controls, DEL, the blank, '"', '#', '<', '>', '?', '`', '{', '}', '/',
// '%' and every non-ASCII byte written as "%XX" (upper-case hexadecimal, one per UTF-8 byte).
std::string export_path_segment(std::string_view text);

} // namespace quill::recording
