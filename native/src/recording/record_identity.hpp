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

namespace quill::recording {

// SHA-256 of the sorted compact text of the sanitised lap, with "full_sample_count" taken from
// the full telemetry's rows and without "is_reference" and "delta_to_best_s". A lap the sanitiser
// drops (lap number or time not positive) is digested as it stands, through the same steps.
core::Sha256 record_lap_digest(const json::value& lap);

// {"track_name", "car_name", "car_id", "recording_source"} of a session: copies of the first two
// (null when absent), "car_id" null unless truthy, and "replay" only for exactly "replay", else
// "live". Two sessions are candidates for the same run when their identities are equal.
json::object record_session_identity(const json::value& session);

} // namespace quill::recording
