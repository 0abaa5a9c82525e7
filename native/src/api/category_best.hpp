// The category best of a lap: the fastest comparable lap among the archived runs on the same
// track in the same car category, for the front end to offer as the lap to compare against.
// Comparable laps are clean, complete laps outside every pit stop, with a usable reference trace
// and readable speed, throttle and brake in every trace point.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "service/state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quill::api {

// The run reads the route needs, bound by the module list.
struct CategoryBestServices {
  // Loads a run's laps into its row's "laps" (nothing when already loaded); the archive's text.
  std::function<std::expected<void, std::string>(service::ArchiveState&, std::string_view)>
      run_load_laps;
  // The run as the run screens read it.
  std::function<std::expected<json::value, core::ApiError>(service::ArchiveState&,
                                                           const std::string&)>
      run_get;
};

// {"status": "no_match" | "already_best"} or {"status": "selected", "run", "lap_number"}.
// `scope` is "own" (the driver's live recordings) or "all".
std::expected<json::value, core::ApiError>
category_best_route(service::ArchiveState& state, const CategoryBestServices& services,
                    const std::string& session_id, std::int64_t lap_number,
                    const std::string& scope);

} // namespace quill::api
