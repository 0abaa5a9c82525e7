#include "api/import.hpp"

#include "api/errors.hpp"
#include "api/matching.hpp"
#include "core/strip_text.hpp"
#include "core/text_length.hpp"
#include "core/utf8.hpp"
#include "live/lap_rows.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "recording/import.hpp"
#include "service/helpers.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>

namespace quill::api {
namespace {

const ApiError kNoCompleteLaps{400, "import_no_complete_laps"};

recording::ByteView bytes_of(std::string_view body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

const json::value* first_truthy(const json::value& run, std::initializer_list<std::string_view> names) {
  return run.is_object() ? json_first_truthy(run.get_object(), names) : nullptr;
}
const json::value* first_truthy(const json::value&&,
                                std::initializer_list<std::string_view> names) = delete;

json::value copy_or_null(const json::value& run, std::string_view name) {
  return json::copy_member(run, name);
}

// The final name component up to its last dot; a component whose only dot is its first
// character is its own stem. Lossy UTF-8, at most 120 characters.
std::string file_stem(std::string_view filename) {
  std::size_t slash = filename.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string text = platform::utf8_with_replacement(name);
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < 120) {
    if (!core::utf8_next_code_point(text, i)) ++i;
    ++count;
  }
  text.resize(std::min(i, text.size()));
  return text;
}

std::expected<std::string, ApiError> draw_import_id(const ArchiveState& archive) {
  // A drawn id that is already taken is drawn again rather than merged into that session.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto hex = platform::random_uuid_v4_hex();
    if (!hex) return std::unexpected(ApiError{500, "import_save_failed"});
    std::string id = "import-" + *hex;
    if (!archive.session_index.contains(id)) return id;
  }
  return std::unexpected(ApiError{500, "import_save_failed"});
}

// The imported session's row, members in their fixed order.
json::object imported_session(const json::value& run, const json::value& catalog_item,
                              const json::value& author, std::string_view filename,
                              const std::string& id, const std::string& imported_at,
                              json::array laps) {
  json::object row;
  row["session_id"] = id;
  const json::value* source = first_truthy(run, {"source_session_id", "session_id"});
  row["source_session_id"] = source ? *source : json::value(nullptr);
  row["imported_at"] = imported_at;
  row["catalog_publication_id"] = copy_or_null(catalog_item, "id");
  row["catalog_author"] = author;
  row["is_favorite"] = false;
  row["recording_source"] =
      json::get_string(run, "recording_source") == std::optional<std::string_view>("replay")
          ? "replay"
          : "live";
  const json::value* driver = first_truthy(run, {"driver_name"});
  row["driver_name"] = driver ? *driver : json::value("");
  row["pit_stops"] = copy_or_null(run, "pit_stops");
  const json::value* display = first_truthy(run, {"display_name", "track_name"});
  row["display_name"] = display ? *display : json::value(file_stem(filename));
  row["track_name"] = copy_or_null(run, "track_name");
  row["car_name"] = copy_or_null(run, "car_name");
  const json::value* car_id = first_truthy(run, {"car_id"});
  row["car_id"] = car_id ? *car_id : json::value(nullptr);
  row["car_category"] = copy_or_null(run, "car_category");
  const json::value* started = first_truthy(run, {"started_at"});
  row["started_at"] = started ? *started : json::value(imported_at);
  row["updated_at"] = imported_at;
  const json::value* ended = first_truthy(run, {"ended_at", "updated_at"});
  row["ended_at"] = ended ? *ended : json::value(imported_at);
  row["status"] = "imported";
  std::int64_t lowest = 0, highest = 0, completed = 0;
  for (const json::value& lap : laps) {
    std::int64_t n = json::get_int(lap, "lap_number").value_or(0);
    if (lowest == 0 || n < lowest) lowest = n;
    highest = std::max(highest, n);
    if (live::lap_row_is_complete(lap)) ++completed;
  }
  row["laps_count"] = highest;
  row["laps_driven"] = static_cast<std::int64_t>(laps.size());
  row["laps_completed"] = completed;
  row["first_lap_number"] = lowest;
  row["max_lap_number"] = highest;
  row["laps"] = std::move(laps);
  return row;
}

ApiResult answer(ArchiveState& archive, const ArchiveServices& services, const std::string& id,
                 bool already_exists) {
  ApiResult run = services.run_get(archive, id);
  if (!run) return run;
  json::object out;
  out["run"] = std::move(*run);
  if (already_exists) out["already_exists"] = true;
  out["ts"] = service::now_unix_ms();
  return out;
}

bool has_complete_lap(const json::array& laps) {
  return std::any_of(laps.begin(), laps.end(),
                     [](const json::value& lap) { return live::lap_row_is_complete(lap); });
}

} // namespace

bool catalog_author_acceptable(std::string_view name) {
  if (!core::text_within(name, 150)) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto cp = core::utf8_next_code_point(name, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

json::value imported_catalog_author(const json::value& catalog_item, const json::value& run) {
  std::optional<std::string_view> text = json::get_string(catalog_item, "author");
  if (!text) text = json::get_string(run, "catalog_author");
  if (!text) return nullptr;
  std::string_view trimmed = core::trim_unicode_white_space(*text);
  if (trimmed.empty() || !catalog_author_acceptable(trimmed)) return nullptr;
  return json::value(trimmed);
}

void inspection_cache_store(ArchiveState& archive, const core::Sha256& digest,
                            std::optional<std::string> existing_session_id) {
  if (archive.inspection_cache.size() >= service::kInspectionCacheLimit)
    archive.inspection_cache.clear();
  archive.inspection_cache[digest] =
      service::InspectionCacheEntry{archive.archive_revision, std::move(existing_session_id)};
}

ApiCheck import_require_complete_lap(const json::value& run) {
  if (!has_complete_lap(sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), false)))
    return std::unexpected(kNoCompleteLaps);
  return {};
}

std::expected<recording::StagedImport, ApiError>
import_stage_checked(std::string_view body, std::string_view filename,
                     const std::filesystem::path& data_folder) {
  if (!recording::import_has_record_extension(filename))
    return std::unexpected(ApiError{400, "unsupported_import_format"});
  auto staged = recording::record_import_stage(bytes_of(body), data_folder);
  if (!staged) return std::unexpected(ApiError{400, staged.error()});
  if (auto complete = import_require_complete_lap(staged->run()); !complete)
    return std::unexpected(complete.error()); // the staging folder goes with `staged`
  return std::move(*staged);
}

ApiResult run_import_route(ArchiveState& archive, const ArchiveServices& services,
                           const std::string& body, const std::string& filename,
                           const std::optional<CatalogItem>& catalog_item) {
  std::optional<recording::StagedImport> staged;
  json::value run;
  if (catalog_item) {
    auto document = json::parse(body);
    if (!document) return std::unexpected(ApiError{400, "invalid_import"});
    auto normalised = recording::import_normalize_run(std::move(*document));
    if (!normalised) return std::unexpected(ApiError{400, normalised.error()});
    run = std::move(*normalised);
    if (auto complete = import_require_complete_lap(run); !complete)
      return std::unexpected(complete.error());
  } else {
    auto checked = import_stage_checked(body, filename, archive.data_folder);
    if (!checked) return std::unexpected(checked.error());
    staged.emplace(std::move(*checked));
    run = staged->run();
  }
  const recording::StagedImport* staging = staged ? &*staged : nullptr;
  auto duplicate = import_find_duplicate_run(archive, services, run, staging);
  if (!duplicate) return std::unexpected(duplicate.error());
  const json::value item = catalog_item ? json::value(*catalog_item) : json::value(nullptr);
  return import_save_run(archive, services, body, filename, item, staging, run, *duplicate);
}

ApiResult import_save_run(ArchiveState& archive, const ArchiveServices& services,
                          std::string_view body, std::string_view filename,
                          const json::value& catalog_item, const recording::StagedImport* staged,
                          const json::value& run, const std::optional<std::string>& duplicate) {
  const json::value author = imported_catalog_author(catalog_item, run);
  if (duplicate) {
    const std::string& id = *duplicate;
    json::value* row = archive.session_index.if_contains(id);
    if (!row) return std::unexpected(ApiError{404, "session_not_found"});
    std::optional<std::string_view> own = json::get_string(*row, "catalog_author");
    const bool fill = !author.is_null() && json::get_string(*row, "imported_at") &&
                      (!own || core::trim_unicode_white_space(*own).empty());
    if (fill) {
      if (auto loaded = services.run_load_laps(archive, id); !loaded)
        return std::unexpected(ApiError{500, loaded.error()});
      row = archive.session_index.if_contains(id);
      json::value saved_row = *row;
      std::set<std::string> saved_pending = archive.pending_sessions;
      row->as_object()["catalog_author"] = author;
      archive.pending_sessions.insert(id);
      if (auto written = services.persist(archive, std::nullopt); !written) {
        archive.session_index[id] = std::move(saved_row);
        archive.pending_sessions = std::move(saved_pending);
        return std::unexpected(ApiError{500, "import_save_failed"});
      }
    }
    inspection_cache_store(archive, core::sha256_digest(body), id);
    return answer(archive, services, id, true);
  }

  json::array laps = sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), true);
  if (!has_complete_lap(laps)) return std::unexpected(kNoCompleteLaps);
  const std::string imported_at = service::now_rfc3339_micros();
  auto id = draw_import_id(archive);
  if (!id) return std::unexpected(id.error());
  archive.session_index[*id] =
      imported_session(run, catalog_item, author, filename, *id, imported_at, std::move(laps));
  std::set<std::string> saved_pending = archive.pending_sessions;
  archive.pending_sessions.insert(*id);
  std::optional<archive::StagedFull> full;
  if (staged) full = archive::StagedFull{staged->database_path().string(), *id};
  if (auto written = services.persist(archive, full); !written) {
    json::erase_keep_order(archive.session_index, *id);
    archive.pending_sessions = std::move(saved_pending);
    return std::unexpected(ApiError{500, "import_save_failed"});
  }
  if (staged) inspection_cache_store(archive, core::sha256_digest(body), *id);
  return answer(archive, services, *id, false);
}

} // namespace quill::api
