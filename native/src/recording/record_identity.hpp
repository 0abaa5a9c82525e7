// Recording identity: the fingerprints with which the program tells whether the archive already
// holds the same driving. The lap digest covers one lap with its metrics and full telemetry, taken
// over a canonical text of the sanitised lap, so the same lap gives the same digest whether it
// comes from the archive, a recording file or an upload; the session identity names track, car
// and recording source, and narrows down the candidate runs before laps are compared.
//
// Both are pure and never fail. The digest writes and hashes the text of the whole lap, full
// telemetry included (hundreds of megabytes for the longest lap; the text is hashed as it is
// written and the telemetry is not copied), so callers compute it once per lap and keep it.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "recording/record_columns.hpp"

#include <cstddef>

namespace quill::recording {

// SHA-256 of the sorted compact text of the sanitised lap, with "full_sample_count" taken from
// the full telemetry's rows and without "is_reference" and "delta_to_best_s". A lap the sanitiser
// drops (lap number or time not positive) is digested as it stands, through the same steps.
core::Sha256 record_lap_digest(const json::value& lap);

// record_lap_digest of the lap with `table` as its full telemetry (whatever "full_telemetry" the
// lap holds is not read), the telemetry's text written from the table by column.
core::Sha256 record_lap_digest(const json::value& lap, const ColumnTable& table);

// The digest of a lap with full telemetry of `rows` rows, the telemetry's own text left out (the
// lap's "full_telemetry" is not read). Two laps whose telemetry texts are equal (the same stored
// block, say) have equal record digests exactly when these are equal, so laps can be compared
// without writing their telemetry.
core::Sha256 record_lap_shell_digest(const json::value& lap, std::size_t rows);

// {"track_name", "car_name", "car_id", "recording_source"} of a session: copies of the first two
// (null when absent), "car_id" null unless truthy, and "replay" only for exactly "replay", else
// "live". Two sessions are candidates for the same run when their identities are equal.
json::object record_session_identity(const json::value& session);

} // namespace quill::recording
