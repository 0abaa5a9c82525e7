#include "api/matching.hpp"

#include "api/export.hpp"
#include "archive/archive.hpp"
#include "archive/archive_columns.hpp"
#include "core/parallel.hpp"
#include "recording/import_staging.hpp"
#include "recording/record_identity.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quill::api {
namespace {

struct ImportLapKey {
  std::int64_t lap_number = 0;
  double lap_time_s = 0.0;
  // Known from the start, or (for a lap staged by column) worked out when first needed.
  std::optional<core::Sha256> digest;
  const recording::StagedLapShell* shell = nullptr;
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

json::array sanitised_lap_heads(const json::value& run, bool staged) {
  return staged ? sessions::runs_sanitize_laps(
                      laps_without_bulk(json::member_or_null(run, "laps")), true)
                : sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), true);
}

} // namespace

std::vector<ImportLapTime> import_lap_times(const json::value& run, bool staged) {
  std::vector<ImportLapTime> out;
  for (const json::value& lap : sanitised_lap_heads(run, staged))
    out.push_back({json::get_int(lap, "lap_number").value_or(0), lap_time_of(lap)});
  return out;
}

bool import_laps_may_match(const ArchiveState& archive, const std::string& id,
                           const std::vector<ImportLapTime>& times) {
  if (times.empty()) return false;
  const json::value* row = archive.session_index.if_contains(id);
  if (!row) return false;
  const json::value* laps = json::get(*row, "laps");
  if (!laps || !laps->is_array()) return true;
  return std::all_of(times.begin(), times.end(), [&](const ImportLapTime& t) {
    return find_lap(laps->get_array(), t.lap_number, t.lap_time_s) != nullptr;
  });
}

std::vector<const json::value*> import_laps_with_times(const json::array& laps,
                                                       const std::vector<ImportLapTime>& times) {
  std::vector<const json::value*> out;
  out.reserve(times.size());
  for (const ImportLapTime& t : times)
    out.push_back(find_lap(laps, t.lap_number, t.lap_time_s));
  return out;
}

std::vector<std::string> import_candidate_sessions(const ArchiveState& archive,
                                                   const json::value& run) {
  return candidates_of(archive, run);
}

namespace {

// The incoming lap's record digest, worked out from its staged block the first time.
std::expected<core::Sha256, ApiError> incoming_digest(ImportLapKey& key,
                                                      const recording::StagedImport* staged) {
  if (!key.digest) {
    auto worked = staged ? staged->lap_digest(key.lap_number)
                         : std::expected<std::optional<core::Sha256>, std::string>();
    if (!worked) return std::unexpected(ApiError{500, worked.error()});
    if (!*worked) return std::unexpected(ApiError{500, "import_save_failed"});
    key.digest = **worked;
  }
  return *key.digest;
}

// Whether an archived lap (`copy`, without its full telemetry) with the stored block `stored` is
// the incoming lap, when that can be told from the blocks: the same staged block and the same
// digest without the telemetry, or the record digests with the stored telemetry read by column.
// Nothing when the stored payload is of another form or does not read; the caller then compares
// through the lap telemetry service, which answers its failure.
std::expected<std::optional<bool>, ApiError>
same_by_block(const json::value& copy, const recording::Bytes& stored, ImportLapKey& key,
              const recording::StagedImport* staged) {
  if (!recording::telemetry_block_recognised(stored)) return std::nullopt;
  if (key.shell && staged) {
    auto incoming = staged->staged_block(key.lap_number);
    if (!incoming) return std::unexpected(ApiError{500, incoming.error()});
    const json::value* lap = staged->lap(key.lap_number);
    if (*incoming && lap) {
      // The same block, or blocks of the same chunks, hold the same telemetry text.
      bool same_telemetry = **incoming == stored;
      if (!same_telemetry) {
        auto chunks = recording::telemetry_blocks_same_chunks(stored, **incoming);
        same_telemetry = chunks && *chunks;
      }
      if (same_telemetry)
        return recording::record_lap_shell_digest(copy, key.shell->rows) ==
               recording::record_lap_shell_digest(*lap, key.shell->rows);
    }
  }
  auto table = recording::telemetry_block_decode_columns(stored);
  if (!table) return std::nullopt;
  auto digest = incoming_digest(key, staged);
  if (!digest) return std::unexpected(digest.error());
  return recording::record_lap_digest(copy, *table) == *digest;
}

} // namespace

std::expected<std::optional<std::string>, ApiError>
import_find_duplicate_run(ArchiveState& archive, const ArchiveServices& services,
                          const json::value& run, const recording::StagedImport* staged) {
  // A staged run's laps are each digested or staged, so only their numbers and times are read
  // here, and their bulk need not be copied.
  const json::array sanitised = sanitised_lap_heads(run, staged != nullptr);
  // Nothing to compare: an empty run is nobody's duplicate.
  if (sanitised.empty()) return std::nullopt;
  std::vector<ImportLapKey> keys;
  keys.reserve(sanitised.size());
  for (const json::value& lap : sanitised) {
    ImportLapKey key{json::get_int(lap, "lap_number").value_or(0), lap_time_of(lap), {}, nullptr};
    if (staged) {
      if (auto it = staged->lap_digests().find(key.lap_number); it != staged->lap_digests().end())
        key.digest = it->second;
      else if (auto shell = staged->lap_shells().find(key.lap_number);
               shell != staged->lap_shells().end())
        key.shell = &shell->second;
    }
    if (!key.digest && !key.shell) {
      // Every lap of a staged run is staged; should one not be, it is digested whole.
      const json::value* whole = &lap;
      json::array full;
      if (staged) {
        full = sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), true);
        for (const json::value& candidate : full)
          if (service::lap_number_matches(candidate, key.lap_number)) whole = &candidate;
      }
      key.digest = recording::record_lap_digest(*whole);
    }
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
    // The stored blocks are read from one view of the archive; without one, each lap goes
    // through the lap telemetry service.
    auto db = archive::archive_open_snapshot(archive.data_folder / "player_runs.sqlite3");
    // Each incoming lap's archived lap and stored payload are found in lap order; the laps told
    // apart by their blocks are then compared side by side (digesting them is most of the
    // search), and the answers read in lap order, so the first failure or difference in that
    // order decides, as when they were compared one after the other. The lap telemetry service
    // is asked in that order too, for the laps the blocks could not tell.
    struct Compared {
      const json::value* archived = nullptr;
      std::optional<recording::Bytes> stored;
      bool read = false; // a payload was read (or found absent) from the view
      std::expected<std::optional<bool>, ApiError> same = std::nullopt;
    };
    std::vector<Compared> compared(keys.size());
    const json::array* current = row_laps(archive, id);
    std::size_t found = 0;
    for (; current && found < keys.size(); ++found) {
      const ImportLapKey& k = keys[found];
      auto first = std::find_if(current->begin(), current->end(), [&](const json::value& lap) {
        return service::lap_number_matches(lap, k.lap_number);
      });
      if (first == current->end()) break;
      Compared& c = compared[found];
      c.archived = &*first;
      if (db && !sessions::json_truthy(json::get(*first, "full_telemetry"))) {
        auto stored = archive::archive_read_full_lap_payload(*db, id, k.lap_number);
        if (stored) {
          c.read = true;
          c.stored = std::move(*stored);
        }
      }
    }
    std::atomic<std::size_t> first_decided{found};
    core::parallel_for(found, core::parallel_threads(), [&](std::size_t i, std::size_t) {
      Compared& c = compared[i];
      if (!c.read || i > first_decided.load()) return;
      ImportLapKey& k = keys[i];
      const json::value copy = service::strip_full_telemetry(c.archived->as_object());
      if (c.stored) {
        c.same = same_by_block(copy, *c.stored, k, staged);
      } else {
        // No stored telemetry: the lap is digested as it is.
        auto digest = incoming_digest(k, staged);
        c.same = digest ? std::expected<std::optional<bool>, ApiError>(
                              recording::record_lap_digest(copy) == *digest)
                        : std::unexpected(digest.error());
      }
      if (c.same && (!*c.same || **c.same)) return;
      for (std::size_t seen = first_decided.load();
           i < seen && !first_decided.compare_exchange_weak(seen, i);)
        ;
    });
    bool digests_equal = found == keys.size();
    for (std::size_t i = 0; i < found; ++i) {
      Compared& c = compared[i];
      ImportLapKey& k = keys[i];
      if (!c.same) return std::unexpected(c.same.error());
      std::optional<bool> same = *c.same;
      if (!same) {
        json::value copy = service::strip_full_telemetry(c.archived->as_object());
        ApiResult full = services.run_load_lap_telemetry(archive, id, k.lap_number);
        if (!full) return std::unexpected(full.error());
        if (const json::value* telemetry = json::get(*full, "full_telemetry");
            telemetry && !telemetry->is_null())
          copy.as_object()["full_telemetry"] = *telemetry;
        auto digest = incoming_digest(k, staged);
        if (!digest) return std::unexpected(digest.error());
        same = recording::record_lap_digest(copy) == *digest;
      }
      if (!*same) {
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
