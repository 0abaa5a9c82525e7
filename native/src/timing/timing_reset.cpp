/*
 * Keeps the per-lap part of the runtime: clears it for a new lap, notes telemetry holes and merges
 * finished sectors into the best ones. A reset opens the lap as complete and continuous with no
 * issues; marking it incomplete withdraws the first of these until a later reset. Sector times are
 * compared only under an equal basis, so times from differently cut laps never mix.
 */
#include "live/lap_rows.hpp"
#include "live/fuel.hpp"
#include "timing/timing.hpp"
#include "timing/timing_support.hpp"

namespace quill::timing {

using namespace detail;

namespace {
constexpr std::size_t kMaxInterruptions = 20;
}

// Changes the sample as well as the runtime, because the lap clock is mirrored in its extras. The
// interruption history is left alone, so it runs on across laps.
void timing_reset_lap(json::value& runtime, json::value& sample, double now, bool keep_best) {
  put_number(runtime, "lap_start_monotonic", now);
  put(runtime, "current_lap_time_s", 0);
  put(runtime, "current_lap_sector_times", null_triple());
  put(runtime, "current_lap_sector_splits", null_triple());
  put(runtime, "current_sector_delta_to_best", null_triple());
  // Null means not yet known and differs from 0: the next progress sets a new starting ratio
  // without reporting a crossing, and the signature origin is projected anew.
  put(runtime, "last_progress_ratio", nullptr);
  put(runtime, "last_sector_ratio", nullptr);
  put(runtime, "signature_lap_origin", nullptr);
  put(runtime, "current_lap_start_distance", copy_of(sample, "lap_distance_m"));
  put(runtime, "current_lap_start_position",
      json::array{copy_of(sample, "pos_x"), copy_of(sample, "pos_z")});
  put(extras_of(sample), "lap_elapsed_s", 0);
  put(runtime, "lap_integrated_length_m", 0);
  put(runtime, "lap_telemetry_complete", true);
  put(runtime, "lap_trajectory_continuous", true);
  put(runtime, "lap_telemetry_issues", json::array());
  live::live_reset_fuel(runtime, sample);
  if (!keep_best) {
    put(runtime, "last_lap_time_s", nullptr);
    put(runtime, "best_lap_time_s", nullptr);
    // Cleared with the times, so the next accepted lap sets its own basis.
    put(runtime, "best_sector_basis", nullptr);
    put(runtime, "best_sector_times", null_triple());
  }
}

void timing_mark_incomplete(json::value& runtime, std::string_view reason,
                            const json::value& sample, const json::value& gap) {
  put(runtime, "lap_telemetry_complete", false);
  json::array issues;
  if (const json::value* v = member(runtime, "lap_telemetry_issues"); v && v->is_array())
    issues = v->get_array();
  // A repeated reason ends here, after the lap was marked incomplete: three packet gaps in one lap
  // leave one issue and one history entry, that of the first gap.
  for (const auto& issue : issues)
    if (issue.is_string() && issue.get_string() == reason) return;
  issues.emplace_back(json::string(reason));
  put(runtime, "lap_telemetry_issues", std::move(issues));

  json::array history;
  if (const json::value* v = member(runtime, "telemetry_interruptions"); v && v->is_array())
    history = v->get_array();
  json::object entry;
  entry["reason"] = json::string(reason);
  entry["lap_number"] = copy_of(sample, "lap_number");
  entry["at"] = copy_of(sample, "timestamp");
  entry["gap_s"] = gap;
  history.emplace_back(std::move(entry));
  // The oldest entries stand at the front and go first; a 21st entry pushes out one.
  if (history.size() > kMaxInterruptions)
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxInterruptions));
  put(runtime, "telemetry_interruptions", std::move(history));
}

void timing_update_best_sectors(json::value& runtime, const json::value& sectors, double lap_time,
                                const std::optional<std::string>& basis) {
  // Comes before the basis check, so a rejected lap cannot wipe the stored best sectors even when
  // its basis differs.
  if (!live::sectors_match_lap_time(sectors, lap_time)) return;
  std::string text = basis ? *basis : timing_sector_basis(runtime);
  auto current = json::get_string(runtime, "best_sector_basis");
  // A missing basis counts as a change, since times of unknown origin cannot be compared.
  if (!current || *current != text) {
    put(runtime, "best_sector_times", null_triple());
    put(runtime, "best_sector_basis", json::string(text));
  }
  // A best list that is not three entries long (only a caller-made state can be) is rebuilt
  // rather than indexed out of range.
  json::value& best_v = as_object(runtime)["best_sector_times"];
  if (!best_v.is_array() || best_v.get_array().size() != 3) best_v = null_triple();
  json::array& best = best_v.as_array();
  const json::array& laps = sectors.as_array();
  for (std::size_t i = 0; i < 3; ++i) {
    double candidate = live::json_number(&laps[i]);
    double current_best = live::json_number(&best[i]);
    // Each sector is judged alone, so the best list can combine laps: best 30, 40, 35 and a lap of
    // 31, 39, 35 give 30, 39, 35. An empty slot takes the lap's value without a comparison.
    if (best[i].is_null() || candidate < current_best) best[i] = laps[i];
  }
}

}  // namespace quill::timing
