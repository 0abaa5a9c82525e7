// Compaction: a copy of a run archive at a new path in which every full lap is stored as a local
// telemetry block where the block encoder accepts it, verified lap by lap, at schema 9, vacuumed,
// checked and in WAL mode before it gets its name. The source is only read.
#pragma once

#include "core/json.hpp"

namespace quill::archive {

// The "compact_archive_copy" operation: reads "path", "destination" and the optional
// "benchmark_session" of `request`.
json::Result archive_compact_copy(const json::value& request);

} // namespace quill::archive
