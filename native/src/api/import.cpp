#include "api/import.hpp"

#include "api/archive_copy.hpp"
#include "api/errors.hpp"
#include "api/export.hpp"
#include "api/matching.hpp"
#include "core/strip_text.hpp"
#include "core/text_length.hpp"
#include "core/utf8.hpp"
#include "live/lap_rows.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "recording/import.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "service/worker.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <set>

namespace quill::api {
namespace {

const ApiError kNoCompleteLaps{400, "import_no_complete_laps"};

recording::ByteView bytes_of(std::string_view body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

const json::value* first_truthy(const json::value& run,
                                std::initializer_list<std::string_view> names) {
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
  // Which laps sanitising keeps and whether they are complete does not rest on their bulk.
  if (!has_complete_lap(
          sessions::runs_sanitize_laps(laps_without_bulk(json::member_or_null(run, "laps")), false)))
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

namespace {

// What an import brings before it looks at the archive: the staged recording file (its folder
// goes with it) or the normalised catalog document.
struct PreparedImport {
  std::optional<recording::StagedImport> staged;
  json::value document;
  const json::value& run() const { return staged ? staged->run() : document; }
  const recording::StagedImport* staging() const { return staged ? &*staged : nullptr; }
};

std::expected<PreparedImport, ApiError>
prepare_import(const std::string& body, const std::string& filename,
               const std::optional<CatalogItem>& catalog_item,
               const std::filesystem::path& data_folder) {
  PreparedImport prepared;
  if (catalog_item) {
    auto document = json::parse(body);
    if (!document) return std::unexpected(ApiError{400, "invalid_import"});
    auto normalised = recording::import_normalize_run(std::move(*document));
    if (!normalised) return std::unexpected(ApiError{400, normalised.error()});
    if (auto complete = import_require_complete_lap(*normalised); !complete)
      return std::unexpected(complete.error());
    prepared.document = std::move(*normalised);
  } else {
    auto checked = import_stage_checked(body, filename, data_folder);
    if (!checked) return std::unexpected(checked.error());
    prepared.staged.emplace(std::move(*checked));
  }
  return prepared;
}

json::value catalog_value(const std::optional<CatalogItem>& catalog_item) {
  return catalog_item ? json::value(*catalog_item) : json::value(nullptr);
}

// A copy of `state` with the candidates' rows, so that the duplicate search runs on it outside the
// lock. A stored candidate's laps are left to the search to read from the archive. A candidate
// with unsaved laps (the live session) is left out (into `left_out`) when its laps in memory
// already show it is not the run; otherwise only its laps with the incoming lap times are copied,
// with their full telemetry, which is all the search compares of it.
ArchiveState candidates_copy(const ArchiveState& state, const ArchiveServices& services,
                             const std::vector<std::string>& ids,
                             const std::vector<ImportLapTime>& times,
                             std::set<std::string>& left_out) {
  // No session id is a lone NUL: the snapshot copies the state's bookkeeping and no row.
  ArchiveState copy = services.snapshot(state, false, std::string(1, '\0'));
  for (const std::string& id : ids) {
    const json::value& stored = state.session_index.at(id);
    json::object row = sessions::run_without_laps(stored);
    row["laps"] = nullptr;
    if (state.pending_sessions.contains(id)) {
      if (!import_laps_may_match(state, id, times)) {
        left_out.insert(id);
        continue;
      }
      if (const json::array* laps = json::get_array(stored, "laps")) {
        json::array matching;
        for (const json::value* lap : import_laps_with_times(*laps, times))
          if (lap) matching.push_back(*lap);
        row["laps"] = std::move(matching);
      }
    }
    copy.session_index[id] = std::move(row);
  }
  return copy;
}

// Whether a lap the search compared on the copy (`then`) still reads as the state's lap (`now`):
// each member the same (a lap read back from the archive may carry members the archive adds on
// storing it), and the same full telemetry while the state's lap still holds it (once let go it is
// the one the archive stored, from which the copy read it or which it copied before).
bool lap_reads_as(const json::value& now, const json::value& then) {
  const json::object* a = now.if_object();
  const json::object* b = then.if_object();
  if (!a || !b) return now == then;
  return std::all_of(a->begin(), a->end(), [&](const auto& m) {
    const json::value* other = b->if_contains(m.key());
    return other && *other == m.value();
  });
}

// What the final hold makes of the search on `copy`: whether it still speaks for `state`. It does
// not when a candidate was added since (it may be the run), when the one found is gone, or when a
// candidate changed in a way the laps in memory cannot settle. A candidate gone since changes
// nothing when it was not the one found. One that changed since the copy (the live session, whose
// laps are filed and saved while the search runs) is told from its laps in memory: it is not the
// run when they lack an incoming lap's number and time, and the copy's verdict on it stands while
// the laps with those times read as the laps the search compared.
bool search_still_holds(const ArchiveState& state, const ArchiveState& copy,
                        const std::vector<std::string>& ids, const std::set<std::string>& left_out,
                        const std::vector<ImportLapTime>& times, const json::value& run,
                        const std::optional<std::string>& found) {
  const std::vector<std::string> now = import_candidate_sessions(state, run);
  const auto in = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  if (found && !in(now, *found)) return false;
  // Whether the copy's verdict on `id` still holds.
  const auto holds = [&](const std::string& id) {
    if (!in(ids, id)) return false;
    const bool may_match = import_laps_may_match(state, id, times);
    if (left_out.contains(id)) return !may_match;
    const json::value& row = state.session_index.at(id);
    const json::value& searched = copy.session_index.at(id);
    if (!state.pending_sessions.contains(id) &&
        service::session_revision(state, id) == service::session_revision(copy, id) &&
        sessions::run_without_laps(row) == sessions::run_without_laps(searched))
      return true;
    const json::array* laps = json::get_array(row, "laps");
    if (!laps) return false;
    if (!may_match) return !(found && *found == id);
    const json::array* compared = json::get_array(searched, "laps");
    if (!compared) return false;
    const auto current = import_laps_with_times(*laps, times);
    const auto then = import_laps_with_times(*compared, times);
    for (std::size_t i = 0; i < current.size(); ++i)
      if (!current[i] || !then[i] || !lap_reads_as(*current[i], *then[i])) return false;
    return true;
  };
  // The first found in index order is the answer: the search read nothing after it.
  for (const std::string& id : now) {
    if (!holds(id)) return false;
    if (found && *found == id) break;
  }
  return true;
}

constexpr int kSearchAttempts = 3;

// A new imported session made ready without the archive lock: its row, the archive write of it
// alone (row, laps and staged full laps), and the answer read from a copy of the row.
struct ReadyImport {
  std::string id;
  json::value row;
  archive::ArchiveWriteRequest write;
  ApiResult run = json::value(nullptr);
};

std::expected<ReadyImport, ApiError>
ready_new_session(const ArchiveServices& services, std::string_view filename,
                  const json::value& catalog_item, const recording::StagedImport* staged,
                  const json::value& run, const std::filesystem::path& folder) {
  const ApiError save_failed{500, "import_save_failed"};
  json::array laps = sessions::runs_sanitize_laps(json::member_or_null(run, "laps"), true);
  if (!has_complete_lap(laps)) return std::unexpected(kNoCompleteLaps);
  auto hex = platform::random_uuid_v4_hex();
  if (!hex) return std::unexpected(save_failed);
  ReadyImport ready;
  ready.id = "import-" + *hex;
  const json::value author = imported_catalog_author(catalog_item, run);
  ready.row = imported_session(run, catalog_item, author, filename, ready.id,
                               service::now_rfc3339_micros(), std::move(laps));
  // The summary row reads the laps whole; the answer and the write are then built with the
  // laps' bulk held aside (stand-ins in its place), which is copied only into the answer and
  // lent to the write, and goes back into the row at the end.
  const service::SessionRef ref{ready.id, &ready.row};
  json::array rows = service::archive_save_rows(
      std::span(&ref, 1), [](std::string_view) { return false; }, nullptr);
  LapBulkAside bulk;
  json::value* row_laps = json::get(ready.row, "laps");
  if (row_laps && row_laps->is_array()) bulk.take(row_laps->as_array());
  {
    ArchiveState one;
    one.data_folder = folder;
    one.session_index[ready.id] = ready.row;
    ready.run = services.run_get(one, ready.id);
    if (json::value* answered = ready.run ? json::get(*ready.run, "laps") : nullptr;
        answered && answered->is_array())
      bulk.give(answered->as_array(), true);
  }
  // The save's row carries the session's laps, as a pending session's row does.
  for (json::value& saved : rows)
    saved.as_object()["laps"] = row_laps ? *row_laps : json::value(nullptr);
  json::value document = json::object();
  document.as_object()["rows"] = std::move(rows);
  if (staged) {
    document.as_object()["staged_full"] =
        json::object{{"path", staged->database_path().string()}, {"session_id", ready.id}};
  } else {
    document.as_object()["staged_full"] = nullptr;
  }
  const auto lend = [&] {
    for (json::value& saved : document.as_object()["rows"].as_array())
      if (json::value* laps = json::get(saved, "laps"); laps && laps->is_array())
        bulk.exchange(laps->as_array());
  };
  lend();
  auto write = archive::archive_build_write_request(document, {}, true);
  lend();
  if (row_laps && row_laps->is_array()) bulk.give(row_laps->as_array(), false);
  if (!write) return std::unexpected(save_failed);
  ready.write = std::move(*write);
  // The write adds this session beside the others and touches none of them.
  ready.write.keep_unlisted = true;
  return ready;
}

std::filesystem::path archive_file_in(const std::filesystem::path& folder) {
  return folder / "player_runs.sqlite3";
}

// Whether the archive file holds the session, on a connection opened beforehand: a writer whose
// document did not list it yet may have removed it since it was written.
bool file_holds_session(archive::Db& db, const std::string& id) {
  auto st = db.prepare("SELECT 1 FROM sessions WHERE session_id=?");
  if (!st || !st->bind_text(1, id)) return false;
  auto row = st->step();
  return row && *row;
}

// A session written into the archive file before it is filed into the state: unless it is filed,
// it is taken out of the file again (laps and full laps with it). Should that fail, the next save,
// whose document does not list it, removes it.
class WrittenSession {
public:
  WrittenSession(std::filesystem::path file, std::string id)
      : file_(std::move(file)), id_(std::move(id)) {}
  WrittenSession(const WrittenSession&) = delete;
  WrittenSession& operator=(const WrittenSession&) = delete;
  ~WrittenSession() {
    if (id_.empty()) return;
    auto db = archive::archive_open(file_, true);
    if (!db) return;
    auto st = db->prepare("DELETE FROM sessions WHERE session_id=?");
    if (st && st->bind_text(1, id_)) (void)st->run();
  }
  void filed() { id_.clear(); }

private:
  std::filesystem::path file_;
  std::string id_;
};

// Files the ready session, which the archive file already holds, into the state; the caller holds
// the archive mutex, and no other writer is writing the file. A new generation makes the worker's
// encoding under way (made without this session, so its write would remove it) start over.
ApiResult file_new_session(ArchiveState& state, ReadyImport ready, std::string_view body,
                           bool staged) {
  const ApiError save_failed{500, "import_save_failed"};
  if (state.session_index.contains(ready.id)) return std::unexpected(save_failed);
  auto generation = platform::random_uuid_v4();
  if (!generation) return std::unexpected(save_failed);
  auto baseline = std::make_shared<archive::ArchiveWriteBaseline>(
      state.write_baseline ? *state.write_baseline : archive::ArchiveWriteBaseline{});
  baseline->session_fingerprints.merge(ready.write.baseline.session_fingerprints);
  baseline->lap_fingerprints.merge(ready.write.baseline.lap_fingerprints);
  state.write_baseline = std::move(baseline);
  service::drop_lap_full_telemetry(ready.row);
  state.session_index[ready.id] = std::move(ready.row);
  state.stored_sessions.insert(ready.id);
  service::next_count_for_key(state, ready.id);
  ++state.archive_revision;
  state.generation_id = std::move(*generation);
  if (staged) inspection_cache_store(state, core::sha256_digest(body), ready.id);
  if (!ready.run) return ready.run;
  json::object out;
  out["run"] = std::move(*ready.run);
  out["ts"] = service::now_unix_ms();
  return out;
}

} // namespace

ApiResult run_import_route(ArchiveState& archive, const ArchiveServices& services,
                           const std::string& body, const std::string& filename,
                           const std::optional<CatalogItem>& catalog_item) {
  auto prepared = prepare_import(body, filename, catalog_item, archive.data_folder);
  if (!prepared) return std::unexpected(prepared.error());
  const json::value& run = prepared->run();
  auto duplicate = import_find_duplicate_run(archive, services, run, prepared->staging());
  if (!duplicate) return std::unexpected(duplicate.error());
  return import_save_run(archive, services, body, filename, catalog_value(catalog_item),
                         prepared->staging(), run, *duplicate);
}

ApiResult run_import_unlocked(service::ArchiveStateLock& lock, const ArchiveServices& services,
                              const std::string& body, const std::string& filename,
                              const std::optional<CatalogItem>& catalog_item) {
  std::filesystem::path folder;
  std::shared_ptr<std::mutex> turn;
  {
    auto state = lock.lock();
    if (state.poisoned()) return std::unexpected(state_unavailable_error());
    folder = state->data_folder;
    turn = service::archive_import_turn_of(*state);
  }
  // The staging (or the document's parse) is the import's own work: its folder and database are
  // its own, so it needs no lock.
  auto prepared = prepare_import(body, filename, catalog_item, folder);
  if (!prepared) return std::unexpected(prepared.error());
  std::lock_guard taking_turn(*turn);
  const json::value& run = prepared->run();
  const json::value item = catalog_value(catalog_item);

  // The duplicate search reads only the sessions of the run's identity: their laps and full
  // telemetry are read on a copy outside the lock, and a new session is made ready (its row,
  // its archive write, the answer) and written into the archive file outside it too. The lock is
  // taken again to check that those sessions did not change meanwhile, then to file the new
  // session into the state or note the duplicate.
  const std::vector<ImportLapTime> times = import_lap_times(run, prepared->staging() != nullptr);
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    std::vector<std::string> ids;
    std::set<std::string> left_out;
    ArchiveState copy;
    {
      auto state = lock.lock();
      if (state.poisoned()) return std::unexpected(state_unavailable_error());
      ids = import_candidate_sessions(*state, run);
      copy = candidates_copy(*state, services, ids, times, left_out);
    }
    std::expected<std::optional<std::string>, ApiError> duplicate = std::nullopt;
    if (left_out.size() < ids.size())
      duplicate = import_find_duplicate_run(copy, services, run, prepared->staging());
    std::optional<std::expected<ReadyImport, ApiError>> ready;
    if (duplicate && !*duplicate)
      ready = ready_new_session(services, filename, item, prepared->staging(), run, folder);
    // A new session is written into the archive file before the lock is taken again (one
    // transaction: the file holds all of it or nothing), and filed into the state in that hold,
    // so that no reader sees it before the file holds it whole.
    std::optional<WrittenSession> written;
    std::optional<archive::Db> check;
    if (ready && *ready) {
      auto opened = archive::archive_open(archive_file_in(folder), false);
      if (!opened) return std::unexpected(ApiError{500, "import_save_failed"});
      check.emplace(std::move(*opened));
      if (!archive::archive_write_session(archive_file_in(folder), (*ready)->write))
        return std::unexpected(ApiError{500, "import_save_failed"});
      written.emplace(archive_file_in(folder), (*ready)->id);
    }
    bool again = false;
    bool filed_new = false;
    std::optional<std::string> chosen;
    std::optional<SessionHandOver> hand_over;
    // Taken while no other writer is writing the file, so none removes the session after it is
    // found there.
    ApiResult filed = archive_locked_write(lock, [&](ArchiveState& state) -> ApiResult {
      const std::optional<std::string> found =
          duplicate ? *duplicate : std::optional<std::string>();
      if (!search_still_holds(state, copy, ids, left_out, times, run, found)) {
        again = true;
        return nullptr;
      }
      if (!duplicate) return std::unexpected(duplicate.error());
      chosen = *duplicate;
      if (!chosen) {
        filed_new = true;
        if (!*ready) return std::unexpected(ready->error());
        const auto file_lock = service::archive_file_lock_of(state);
        std::lock_guard writing(*file_lock);
        if (state.data_folder != folder || !file_holds_session(*check, (*ready)->id)) {
          again = true;
          return nullptr;
        }
        ApiResult answer =
            file_new_session(state, std::move(**ready), body, prepared->staging() != nullptr);
        if (answer) written->filed();
        return answer;
      }
      if (auto noted = import_note_duplicate(state, services, body, item, run, *chosen); !noted)
        return std::unexpected(noted.error());
      auto handed = session_hand_over(state, *chosen);
      if (!handed) return std::unexpected(handed.error());
      hand_over.emplace(std::move(*handed));
      return nullptr;
    });
    if (again) continue;
    if (!filed || filed_new) return filed;
    // The archived run's answer is read from the archive as it was when the lock was let go.
    ApiResult archived = session_run_from(services, *hand_over, *chosen);
    if (!archived) return archived;
    json::object out;
    out["run"] = std::move(*archived);
    out["already_exists"] = true;
    out["ts"] = service::now_unix_ms();
    return out;
  }
  auto state = lock.lock();
  if (state.poisoned()) return std::unexpected(state_unavailable_error());
  auto duplicate = import_find_duplicate_run(*state, services, run, prepared->staging());
  if (!duplicate) return std::unexpected(duplicate.error());
  return import_save_run(*state, services, body, filename, item, prepared->staging(), run,
                         *duplicate);
}

ApiCheck import_note_duplicate(ArchiveState& archive, const ArchiveServices& services,
                               std::string_view body, const json::value& catalog_item,
                               const json::value& run, const std::string& id) {
  const json::value author = imported_catalog_author(catalog_item, run);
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
  return {};
}

ApiResult import_save_run(ArchiveState& archive, const ArchiveServices& services,
                          std::string_view body, std::string_view filename,
                          const json::value& catalog_item, const recording::StagedImport* staged,
                          const json::value& run, const std::optional<std::string>& duplicate) {
  if (duplicate) {
    if (auto noted = import_note_duplicate(archive, services, body, catalog_item, run, *duplicate);
        !noted)
      return std::unexpected(noted.error());
    return answer(archive, services, *duplicate, true);
  }
  const json::value author = imported_catalog_author(catalog_item, run);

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
