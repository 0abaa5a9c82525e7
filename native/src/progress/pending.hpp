// What the community service has not acknowledged yet of one profile's progress record, in one
// bounded batch: finished achievements and goals, lap credits and distance credits. A large
// backlog is reported over several batches; nothing is changed here.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace quill::progress {

// {"distance_credits", "achievements", "goals", "lap_credits"} (at most 20, 50, 50 and 20
// entries; chunks of at most 200 laps), then "presentation" when the whole backlog fits and the
// record has a presentation. Members of the wrong type read as empty.
json::object progress_pending_batch(const json::value& record, std::string_view username);

} // namespace quill::progress
