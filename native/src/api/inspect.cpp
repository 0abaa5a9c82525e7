/*
 * Answers what importing a recording would do without saving a run: whether the archive already
 * holds it, and a preview built from the parsed body. A version 3 body is read directly and staged
 * only when a cheap comparison of identity, lap numbers and lap times finds a candidate; other
 * bodies are staged at once. The staged comparison has the last word on a duplicate. Its answer
 * goes into the archive's inspection cache, which a later inspection of the same version 3 body
 * can use while the archive revision is unchanged.
 */
#include "api/inspect.hpp"

#include "api/import.hpp"
#include "api/matching.hpp"
#include "recording/import.hpp"
#include "recording/record_container.hpp"
#include "recording/record_identity.hpp"
#include "sessions/runs.hpp"

#include <algorithm>

namespace quill::api {
namespace {

// Two laps without a number match each other. The kinds must agree too, so an integer 5 does not
// match 5.0.
bool same_lap_number(const json::value& a, const json::value& b) {
  const json::value* x = json::get(a, "lap_number");
  const json::value* y = json::get(b, "lap_number");
  if (!x || !y) return !x && !y;
  return x->kind() == y->kind() && *x == *y;
}

// Times are compared exactly as doubles, without tolerance: 90 matches 90.0, but 91.0 does not
// match 91.001. Two times that are not numbers also match, whatever they hold.
bool same_lap_time_value(const json::value& a, const json::value& b) {
  const json::value& x = json::member_or_null(a, "lap_time_s");
  const json::value& y = json::member_or_null(b, "lap_time_s");
  if (x.is_number() && y.is_number()) return x.to_number<double>() == y.to_number<double>();
  return !x.is_number() && !y.is_number();
}

// The first archived run of the same identity holding every incoming lap by number and time.
std::expected<bool, ApiError> quick_candidate_found(ArchiveState& archive,
                                                    const ArchiveServices& services,
                                                    const json::value& run) {
  const json::object identity = recording::record_session_identity(run);
  // The ids are copied first because loading laps below takes the archive as mutable; no iterator
  // into the index is held across those calls.
  std::vector<std::string> ids;
  for (const auto& [id, row] : archive.session_index)
    if (recording::record_session_identity(row) == identity) ids.emplace_back(id);
  const json::array* incoming = json::get_array(run, "laps");
  for (const std::string& id : ids) {
    if (auto loaded = services.run_load_laps(archive, id); !loaded)
      return std::unexpected(ApiError{500, loaded.error()});
    // Looked up only after the load, which puts the laps into this row.
    const json::value* row = archive.session_index.if_contains(id);
    const json::array* laps = row ? json::get_array(*row, "laps") : nullptr;
    if (!laps) continue;
    // Extra archived laps do no harm: incoming laps 1 (90.5) and 2 (91.0) pass against an archive
    // run with laps 1 to 3 if those two agree. A run without incoming laps passes against the
    // first candidate that has a lap array.
    bool passes = !incoming || std::all_of(incoming->begin(), incoming->end(),
                                           [&](const json::value& lap) {
                                             return std::any_of(
                                                 laps->begin(), laps->end(),
                                                 [&](const json::value& archived) {
                                                   return same_lap_number(lap, archived) &&
                                                          same_lap_time_value(lap, archived);
                                                 });
                                           });
    if (passes) return true;
  }
  return false;
}

// The staged full check: the existing session id from a staged import of the body.
std::expected<std::optional<std::string>, ApiError>
staged_duplicate(ArchiveState& archive, const ArchiveServices& services, const std::string& body,
                 const std::string& filename, json::value* run_out) {
  auto staged = import_stage_checked(body, filename, archive.data_folder);
  if (!staged) return std::unexpected(staged.error());
  // Copied out because the staged import, with its folder, ends when this function returns.
  if (run_out) *run_out = staged->run();
  return import_find_duplicate_run(archive, services, staged->run(), &*staged);
}

} // namespace

ApiResult run_inspect_route(ArchiveState& archive, const ArchiveServices& services,
                            const std::string& body, const std::string& filename) {
  const core::Sha256 digest = core::sha256_digest(body);
  const recording::ByteView bytes{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  json::value run;
  std::optional<std::string> existing;
  if (recording::record_is_version3(bytes)) {
    if (!recording::import_has_record_extension(filename))
      return std::unexpected(ApiError{400, "unsupported_import_format"});
    auto read = recording::record_read_v3_run(bytes);
    if (!read) return std::unexpected(ApiError{400, read.error()});
    run = std::move(*read);
    if (auto complete = import_require_complete_lap(run); !complete)
      return std::unexpected(complete.error());
    // The digest covers the body but not the file name, so the extension and complete-lap checks
    // must come before this lookup; a hit would otherwise skip them. A hit with an empty id is
    // also an answer: no duplicate at that revision.
    auto cached = archive.inspection_cache.find(digest);
    if (cached != archive.inspection_cache.end() &&
        cached->second.revision == archive.archive_revision) {
      existing = cached->second.existing_session_id;
    } else {
      auto plausible = quick_candidate_found(archive, services, run);
      if (!plausible) return std::unexpected(plausible.error());
      // Without a candidate, `existing` stays empty and the body is never staged.
      if (*plausible) {
        auto found = staged_duplicate(archive, services, body, filename, nullptr);
        if (!found) return std::unexpected(found.error());
        existing = std::move(*found);
      }
    }
  } else {
    auto found = staged_duplicate(archive, services, body, filename, &run);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }
  inspection_cache_store(archive, digest, existing);

  const json::array* run_laps = json::get_array(run, "laps");
  // Must run before the laps are replaced below, since `run_laps` points into `run`. The
  // statistics therefore cover the laps as read.
  json::object stats =
      sessions::runs_compute_stats(run_laps ? std::span<const json::value>(run_laps->data(),
                                                                           run_laps->size())
                                            : std::span<const json::value>());
  json::value summary = nullptr;
  std::size_t laps_count = run_laps ? run_laps->size() : 0;
  json::object preview;
  preview["display_name"] = json::copy_member(run, "display_name");
  preview["track_name"] = json::copy_member(run, "track_name");
  preview["car_name"] = json::copy_member(run, "car_name");
  if (!existing) {
    json::object& doc = run.as_object();
    doc["laps"] = sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), false);
    // A placeholder id for summarising the row; no session is created under it.
    doc["session_id"] = "external-file-preview";
    auto row = sessions::runs_summarize_row(run);
    if (!row) return std::unexpected(ApiError{500, row.error()});
    // The laps are moved out only after the row has been summarised from the complete run.
    json::array laps = sessions::runs_number_session_laps(std::move(doc["laps"].as_array()));
    laps_count = laps.size();
    (*row)["laps"] = std::move(laps);
    (*row)["stats"] = stats;
    summary = std::move(*row);
  }
  // For a duplicate this counts the laps as read and "session" stays null; otherwise it counts the
  // sanitised, numbered laps.
  preview["laps_count"] = static_cast<std::int64_t>(laps_count);
  preview["best_lap_s"] = json::copy_member(stats, "best_lap_s");
  preview["session"] = std::move(summary);
  json::object out;
  out["existing_session_id"] = existing ? json::value(*existing) : json::value(nullptr);
  out["preview"] = std::move(preview);
  return out;
}

} // namespace quill::api
