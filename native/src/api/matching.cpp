#include "api/matching.hpp"

#include "recording/record_identity.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"

#include <algorithm>
#include <cmath>

namespace quill::api {
namespace {

struct ImportLapKey {
  std::int64_t lap_number = 0;
  double lap_time_s = 0.0;
  core::Sha256 digest{};
};

bool same_lap_time(const json::value& archived, double incoming) {
  const json::value* t = json::get(archived, "lap_time_s");
  if (!t || !t->is_number()) return false;
  return t->to_number<double>() == incoming;
}

double lap_time_of(const json::value& lap) {
  return json::as_number(json::member_or_null(lap, "lap_time_s")).value_or(0.0);
}

// The first archived lap with the same number and time.
const json::value* find_lap(const json::array& laps, std::int64_t number, double time) {
  for (const json::value& lap : laps)
    if (service::lap_number_matches(lap, number) && same_lap_time(lap, time)) return &lap;
  return nullptr;
}
const json::value* find_lap(const json::array&&, std::int64_t number, double time) = delete;

// The session ids of the index whose identity equals the run's, in index order.
std::vector<std::string> candidates_of(const ArchiveState& archive, const json::value& run) {
  const json::object identity = recording::record_session_identity(run);
  std::vector<std::string> out;
  for (const auto& [id, row] : archive.session_index)
    if (recording::record_session_identity(row) == identity) out.emplace_back(id);
  return out;
}

const json::array* row_laps(const ArchiveState& archive, const std::string& id) {
  const json::value* row = archive.session_index.if_contains(id);
  const json::array* laps = row ? json::get_array(*row, "laps") : nullptr;
  return laps && !laps->empty() ? laps : nullptr;
}

} // namespace

std::vector<std::string> import_candidate_sessions(const ArchiveState& archive,
                                                   const json::value& run) {
  return candidates_of(archive, run);
}

std::expected<std::optional<std::string>, ApiError>
import_find_duplicate_run(ArchiveState& archive, const ArchiveServices& services,
                          const json::value& run, const recording::StagedImport* staged) {
  const json::array sanitised = sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), true);
  // Nothing to compare: an empty run is nobody's duplicate.
  if (sanitised.empty()) return std::nullopt;
  std::vector<ImportLapKey> keys;
  keys.reserve(sanitised.size());
  for (const json::value& lap : sanitised) {
    ImportLapKey key{json::get_int(lap, "lap_number").value_or(0), lap_time_of(lap), {}};
    const core::Sha256* known = nullptr;
    if (staged) {
      auto it = staged->lap_digests().find(key.lap_number);
      if (it != staged->lap_digests().end()) known = &it->second;
    }
    key.digest = known ? *known : recording::record_lap_digest(lap);
    keys.push_back(key);
  }
  for (const std::string& id : candidates_of(archive, run)) {
    if (auto loaded = services.run_load_laps(archive, id); !loaded)
      return std::unexpected(ApiError{500, loaded.error()});
    const json::array* laps = row_laps(archive, id);
    if (!laps) continue;
    bool quick = std::all_of(keys.begin(), keys.end(), [&](const ImportLapKey& k) {
      return find_lap(*laps, k.lap_number, k.lap_time_s) != nullptr;
    });
    if (!quick) continue;
    bool digests_equal = true;
    for (const ImportLapKey& k : keys) {
      const json::array* current = row_laps(archive, id);
      if (!current) {
        digests_equal = false;
        break;
      }
      auto first = std::find_if(current->begin(), current->end(), [&](const json::value& lap) {
        return service::lap_number_matches(lap, k.lap_number);
      });
      if (first == current->end()) {
        digests_equal = false;
        break;
      }
      json::value copy = service::strip_full_telemetry(first->as_object());
      ApiResult full = services.run_load_lap_telemetry(archive, id, k.lap_number);
      if (!full) return std::unexpected(full.error());
      if (const json::value* telemetry = json::get(*full, "full_telemetry");
          telemetry && !telemetry->is_null())
        copy.as_object()["full_telemetry"] = *telemetry;
      if (recording::record_lap_digest(copy) != k.digest) {
        digests_equal = false;
        break;
      }
    }
    if (digests_equal) return id;
  }
  return std::nullopt;
}

std::expected<VaultMatchSet, ApiError> vault_find_matching_runs(ArchiveState& archive,
                                                                const ArchiveServices& services,
                                                                const json::value& run) {
  const json::array incoming =
      sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), false);
  std::vector<std::string> ids = candidates_of(archive, run);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  VaultMatchSet set;
  for (const std::string& id : ids) {
    if (auto loaded = services.run_load_laps(archive, id); !loaded)
      return std::unexpected(ApiError{500, loaded.error()});
    const json::value* row = archive.session_index.if_contains(id);
    const json::array* laps = row ? json::get_array(*row, "laps") : nullptr;
    const bool usable = laps && !laps->empty();
    if (!usable && !incoming.empty()) continue;
    VaultMatch match{id, {}};
    bool all = true;
    for (const json::value& lap : incoming) {
      const json::value* found =
          find_lap(*laps, json::get_int(lap, "lap_number").value_or(0), lap_time_of(lap));
      if (!found) {
        all = false;
        break;
      }
      json::array one = sessions::runs_sanitize_laps(json::array{*found}, false);
      if (one.empty()) {
        all = false;
        break;
      }
      json::object& matched = one.front().as_object();
      json::erase_keep_order(matched, "is_reference");
      json::erase_keep_order(matched, "delta_to_best_s");
      match.laps.push_back(std::move(one.front()));
    }
    if (all) set.matches.push_back(std::move(match));
  }
  set.generation_id = archive.generation_id;
  return set;
}

} // namespace quill::api
