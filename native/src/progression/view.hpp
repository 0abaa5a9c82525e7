// The progression view: the driver's whole progression recomputed from archived session rows:
// counts, metrics, a record per track and car-category combination with its sessions, repeat
// events, every achievement with where it was reached, and the latest session's summary. Pure
// computation; the same rows always give the same view.
#pragma once

#include "core/json.hpp"

#include <span>

namespace quill::progression {

json::object build_progression_view(std::span<const json::value> rows);

} // namespace quill::progression
