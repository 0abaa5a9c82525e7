// POST /api/runs/inspect: what an upload is before it is imported (name, track, car, lap count,
// best lap, and for a new run its summary), and whether the archive already holds it. A
// version-3 file is read for its preview without its telemetry and staged only when an archived
// run of the same identity holds every lap by number and time; outcomes are remembered by the
// body's SHA-256 while the archive revision is unchanged. Nothing is written to the archive.
#pragma once

#include "api/import_services.hpp"

#include <string>

namespace quill::api {

ApiResult run_inspect_route(ArchiveState& archive, const ArchiveServices& services,
                            const std::string& body, const std::string& filename);

} // namespace quill::api
