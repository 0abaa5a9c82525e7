// Run import: the one gate every run document passes before anything else looks at it, whatever
// its road in (a recording file, an HTTP upload, a catalog item, a downloaded record). The gate
// bounds the document's size and nesting, unwraps the two accepted wrapper forms, checks every
// member the archive relies on (the laps and pit stops by the rules below) and stores the car
// category in its one form. Also the "parse_run_import" operation, which takes a recording file as
// Base64 text and hands its bytes to the container reader.
//
// Every refusal is "invalid_import", or "duplicate_import_laps" for a repeated lap number; neither
// names what failed, and nothing partial is returned. Pure functions, callable from any thread.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quill::recording {

// The longest text member of a run (names, times, sources), in Unicode scalar values.
inline constexpr std::size_t kImportMaxTextChars = 512;

// The rule for a name a user gives to what is stored (a session's display name): at most
// kImportMaxTextChars characters and no control character (U+0000..U+001F, U+007F..U+009F).
bool stored_name_acceptable(std::string_view name);

// The normalised run document: the input itself, unwrapped ({"run": {...}} stands for the inner
// object; a document with "lap_number" and no "laps" is a single lap with its "source_session"),
// with "car_category" trimmed and upper-cased and "full_sample_count" of every lap with full
// telemetry set from its rows. Changes the document in place and copies no laps.
json::Result import_normalize_run(json::value document);

// The size limits over a whole document as received: at most 13 levels (the document is level 0),
// strings of at most 4,096 characters, arrays of at most 216,000 elements, objects of at most 256
// members (keys are not measured). Walks no deeper than the limit, however deep the value.
bool import_within_limits(const json::value& document);

// The check of one pit stop of a run; `seen_stopped_at` holds the "stopped_at" texts of the run's
// earlier pit stops and gains this one's.
std::expected<void, std::string>
import_check_pit_stop(const json::value& pit_stop,
                      std::unordered_set<std::string>& seen_stopped_at);

// The check of one lap of a run; `seen_lap_numbers` holds the numbers of the run's earlier laps
// and gains this one's. Its one change: a lap with full telemetry gets "full_sample_count" from the
// telemetry's rows.
std::expected<void, std::string>
import_check_lap(json::value& lap, std::unordered_set<std::int64_t>& seen_lap_numbers);

// The container reader "parse_run_import" hands the file's bytes to, with the size limit: the
// normalised run document or the reader's error text.
using RecordBytesReader =
    std::function<json::Result(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes)>;

// Default and ceiling of the request's "max_bytes".
inline constexpr std::uint64_t kImportDefaultMaxBytes = 16'777'216;
inline constexpr std::uint64_t kImportMaxBytesCeiling = 536'870'912;

// The operation "parse_run_import": "content" as standard Base64 ("Missing import bytes" when it is
// no text, "invalid_import" when it does not decode), the size limit from "max_bytes", a
// "filename" whose extension is "quillstep" in any letter case ("unsupported_import_format"
// otherwise); then the reader's result, unchanged.
json::Result import_parse_run(const json::value& request, const RecordBytesReader& read_bytes);

// Whether a file name, as the user chose it, has the recording extension: the text after the last
// "." of its last component ("/" and "\" both separate), that "." not being the component's first
// character, equal to "quillstep" ignoring ASCII letter case.
bool import_has_record_extension(std::string_view filename);

} // namespace quill::recording
