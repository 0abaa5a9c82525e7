// Stored lap telemetry for the bulk readers: a lap's payload as it is stored, and a payload
// unpacked into typed columns instead of JSON rows.
#pragma once

#include "archive/archive.hpp"
#include "recording/record_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quill::archive {

// A lap's stored full-telemetry payload as it is, undecoded, or nothing when it has none.
Expected<std::optional<Bytes>> archive_read_full_lap_payload(Db& db, std::string_view session_id,
                                                             std::int64_t lap_number);

// A full_laps payload held by column: a local telemetry block decoded chunk by chunk into typed
// columns, CompressedJson parsed and then converted; nothing for a stored null. The texts of the
// failures are those of archive_decode_lap_payload, and "invalid_record" for JSON that is no
// table of cells.
Expected<std::optional<recording::ColumnTable>>
archive_decode_lap_payload_columns(std::span<const std::uint8_t> bytes);

} // namespace quill::archive
