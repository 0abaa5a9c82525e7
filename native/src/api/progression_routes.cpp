/*
 * Answers progression requests by running the core's "progress_store" operation over the JSON
 * document in the data folder and saving the root it gives back. progression_route adds the
 * driver's session rows and works through a cache; pilot_progress_payload sends no rows and reads
 * the file anew. Both hold the same cache lock from before the document is read until after it is
 * saved, so one read-compute-save sequence cannot overwrite the result of another. The session
 * list key and the stamps of two files decide whether a cached answer still stands.
 */
#include "api/progression_routes.hpp"

#include "core/dispatch.hpp"
#include "platform/random.hpp"
#include "progression/keys.hpp"
#include "sessions/runs.hpp"

#include <span>

namespace quill::api {
namespace {

using core::ApiError;
using json::value;

constexpr const char* kProgressFile = "pilot-progress.json";
// Not opened here: its stamp tells when the user name may have changed, and its path goes to the
// credential_username service.
constexpr const char* kCredentialFile = "community-token.dpapi";
constexpr const char* kArchiveFile = "player_runs.sqlite3";

std::unexpected<ApiError> error(std::uint16_t status, std::string code) {
  return std::unexpected(ApiError{status, std::move(code)});
}

// The inner optional is passed on as it comes: an answer without a stamp is no error, and two such
// answers compare equal, so the caches work in that case too.
std::expected<std::optional<service::FileStamp>, ApiError> stamp_of(const std::filesystem::path& p) {
  auto stamp = service::file_metadata_or_error(p);
  if (!stamp) return error(500, stamp.error());
  return *stamp;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// One core operation with "op" set; its error text with the given status.
std::expected<value, ApiError> core_op(const char* op, json::object request, std::uint16_t status) {
  // The request is this function's own copy, so setting "op" leaves the caller's object alone.
  // Callers pass 500 for loading and saving the file and 400 for the progress store, whose refusal
  // is put down to the request.
  request["op"] = op;
  auto answer = core::core_dispatch_op(request);
  if (!answer) return error(status, answer.error());
  return std::move(*answer);
}

std::expected<value, ApiError> load_progress(const std::filesystem::path& file) {
  return core_op("load_progress", json::object{{"path", path_text(file)}}, 500);
}

std::expected<void, ApiError> save_progress(const std::filesystem::path& file, const value& root) {
  auto saved = core_op("save_progress", json::object{{"path", path_text(file)}, {"state", root}}, 500);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<value, ApiError> identity_of(const service::ArchiveState& state,
                                           const ProgressionServices& services) {
  // An unbound service gives the same null as a profile that is not linked, so the store needs no
  // separate case.
  if (!services.ledger_identity) return value();
  auto identity = services.ledger_identity(state);
  if (!identity) return error(500, identity.error());
  return std::move(*identity);
}

std::shared_ptr<ProgressCacheLock> cache_of(service::ArchiveState& state) {
  // The state keeps the handle as a shared_ptr to void. The cast below holds only while everything
  // put there comes from progress_cache_new or is another ProgressCacheLock.
  if (!state.progress_cache) state.progress_cache = progress_cache_new();
  return std::static_pointer_cast<ProgressCacheLock>(state.progress_cache);
}

// The driver's own sessions in index order, each with its compact lap rows: from the row when it
// holds its laps, otherwise from the compact-lap cache, filled from the archive on a miss.
// The cache is pruned first (`retain_progression_sessions`).
std::expected<json::array, ApiError> progression_session_list(service::ArchiveState& state) {
  json::array list;
  for (const auto& entry : state.session_index) {
    const value& row = entry.value();
    // The same filter as in progression_session_list_key. The two must stay alike, or an equal key
    // would no longer mean an equal list.
    if (!progression::session_counts_for_progression(row)) continue;
    json::object compact = progression::progression_compact_session_laps(row);
    // Indexing adds a null "laps" when the compact row has none, so absent and non-array laps both
    // take the cache path, and the member is filled in below.
    if (!compact["laps"].is_array()) {
      const std::string id(entry.key());
      auto cached = state.compact_laps.find(id);
      if (!cached) {
        auto loaded = service::archive_call(state.data_folder / kArchiveFile, "load_laps",
                                            json::object{{"session_id", id}});
        if (!loaded) return error(500, loaded.error());
        cached = value(sessions::runs_sanitize_laps(*loaded, false));
        // Stored after sanitising, so a hit saves that work as well as the archive read. It has to
        // come before the move below, which empties the local value.
        state.compact_laps.set(id, *cached);
      }
      compact["laps"] = std::move(*cached);
    }
    list.emplace_back(std::move(compact));
  }
  return list;
}

// FNV-1a over the bytes, continuing from `h`.
std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
  // The bytes are taken as unsigned: a signed 0xE9 would widen to 0xFFFFFFFFFFFFFFE9 and flip the
  // upper bits of the hash too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Hashes the object's bytes in memory, so it suits plain scalars without padding. The result
// depends on the machine's byte order and is meant for comparison within the process, not for
// storage.
template <class T> std::uint64_t fnv_of(std::uint64_t h, const T& v) {
  return fnv(h, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
}

bool identifying_member(std::string_view name) {
  for (std::string_view m : progression::progression_session_members())
    if (m.size() == name.size() && m == name) return true;
  return false;
}

// A digest of the row's identifying members: name, kind and value of each one present, in the
// row's order (one pass over the row; a reordered row merely builds the list again).
std::uint64_t members_digest(const json::object& row) {
  // The usual 64-bit FNV start value. An object row without identifying members digests to this,
  // while a row that is no object keeps the key's default of 0.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& member : row) {
    const std::string_view name = member.key();
    if (!identifying_member(name)) continue;
    const value* v = &member.value();
    h = fnv(h, name);
    // The kind goes in before the value, so that a null, which adds no bytes of its own, still
    // counts, and a signed 1 differs from an unsigned 1 with the same bytes.
    h = fnv_of(h, static_cast<int>(v->kind()));
    switch (v->kind()) {
    case json::kind::null:
      break;
    case json::kind::bool_:
      h = fnv_of(h, v->get_bool());
      break;
    case json::kind::int64:
      h = fnv_of(h, v->get_int64());
      break;
    case json::kind::uint64:
      h = fnv_of(h, v->get_uint64());
      break;
    case json::kind::double_:
      h = fnv_of(h, v->get_double());
      break;
    case json::kind::string:
      h = fnv(h, v->get_string());
      // The length closes the text, which has no end mark of its own and would otherwise run into
      // the next member's name.
      h = fnv_of(h, v->get_string().size());
      break;
    default:
      h = fnv(h, json::write_compact(*v));
      break;
    }
  }
  return h;
}

value without_bulky_members(value result) {
  if (json::object* o = result.if_object()) {
    json::erase_keep_order(*o, "repeat_events");
    json::erase_keep_order(*o, "metrics");
  }
  return result;
}

} // namespace

std::shared_ptr<void> progress_cache_new() { return std::make_shared<ProgressCacheLock>(); }

SessionListKey progression_session_list_key(const service::ArchiveState& state) {
  SessionListKey key{state.data_folder, state.generation_id, state.archive_revision, {}};
  key.sessions.reserve(state.session_index.size());
  for (const auto& entry : state.session_index) {
    const value& row = entry.value();
    if (!progression::session_counts_for_progression(row)) continue;
    SessionListKey::Session s;
    // A session without an entry in session_revisions keeps revision 0.
    s.id = std::string(entry.key());
    if (auto it = state.session_revisions.find(s.id); it != state.session_revisions.end())
      s.revision = it->second;
    if (const json::object* o = row.if_object()) s.members = members_digest(*o);
    // An empty array gives 0 and a missing one leaves -1, so the key changes when a row with no
    // laps yet lets go of its array.
    if (const json::array* laps = json::get_array(row, "laps"))
      s.laps = static_cast<std::int64_t>(laps->size());
    key.sessions.push_back(std::move(s));
  }
  return key;
}

void retain_progression_sessions(service::CompactLapCache& cache,
                                 const service::ArchiveState& state) {
  for (const std::string& id : cache.ids()) {
    // A row that holds its laps may be given new ones, so the cached copy goes; once the laps
    // leave memory again, the next list reads them from the archive.
    const value* row = state.session_index.if_contains(id);
    if (!row || !progression::session_counts_for_progression(*row) ||
        json::get_array(*row, "laps"))
      cache.erase(id);
  }
}

ProgressResult progression_route(service::ArchiveState& state, const ProgressionServices& services,
                                 const std::string& action, const json::object& body,
                                 ProgressWrites writes) {
  retain_progression_sessions(state.compact_laps, state);
  // Later stored as the description of the list built below, so the session rows must not change
  // between the two steps.
  SessionListKey list_key = progression_session_list_key(state);
  const std::filesystem::path progress_file = state.data_folder / kProgressFile;
  const std::filesystem::path credential_file = state.data_folder / kCredentialFile;
  auto progress_stamp = stamp_of(progress_file);
  if (!progress_stamp) return std::unexpected(progress_stamp.error());
  // Taken before the user name is read: if the file changes in between, the snapshot carries the
  // older stamp and the next poll computes again.
  auto credential_stamp = stamp_of(credential_file);
  if (!credential_stamp) return std::unexpected(credential_stamp.error());
  auto cache_handle = cache_of(state);
  const auto same_files = [&](const ProgressCache::Snapshot& s) {
    return s.progress_stamp == *progress_stamp && s.credential_stamp == *credential_stamp;
  };
  // A poll over the rows the cached answer was made from answers it without building the list
  // (building copies every lap row).
  if (action == "snapshot") {
    // This lock ends with the block, so the list below, which may read laps from the archive, is
    // built without holding it.
    auto cache = cache_handle->lock();
    if (cache.poisoned()) return error(500, "state_unavailable");
    if (cache->snapshot && cache->snapshot->list_key == list_key && same_files(*cache->snapshot))
      return cache->snapshot->answer;
  }

  auto sessions = progression_session_list(state);
  if (!sessions) return std::unexpected(sessions.error());
  auto cache = cache_handle->lock();
  if (cache.poisoned()) return error(500, "state_unavailable");
  // The key can move while the rows stay equal, for example when archive_revision goes from 7 to 8
  // over a session that does not count. The old answer then gets the new key, and the next poll
  // takes the short way above.
  if (action == "snapshot" && cache->snapshot && cache->snapshot->sessions == *sessions &&
      same_files(*cache->snapshot)) {
    cache->snapshot->list_key = std::move(list_key);
    return cache->snapshot->answer;
  }
  // Dropped before the work starts, so that neither a failure further down nor another action
  // leaves an outdated answer behind.
  cache->snapshot.reset();

  value root;
  if (cache->document && cache->document->stamp == *progress_stamp) {
    root = cache->document->root;
  } else {
    auto loaded = load_progress(progress_file);
    if (!loaded) return std::unexpected(loaded.error());
    root = std::move(*loaded);
  }

  auto identity = identity_of(state, services);
  if (!identity) return std::unexpected(identity.error());
  auto id = platform::random_uuid_v4();
  if (!id) return error(500, id.error());
  // The root and the sessions are copied in: the root is compared with the stored one afterwards,
  // and the sessions go into the snapshot. A body without "kind" sends null.
  json::object request{
      {"root", root},
      {"rows", *sessions},
      {"action", action},
      {"kind", body.contains("kind") ? body.at("kind") : value()},
      {"value", body},
      {"username",
       services.credential_username ? services.credential_username(credential_file) : value()},
      {"identity", std::move(*identity)},
      {"now", service::now_rfc3339_micros()},
      {"id", std::move(*id)}};
  auto answer = core_op("progress_store", std::move(request), 400);
  if (!answer) return std::unexpected(answer.error());
  value& stored = answer->as_object()["root"];
  value result = without_bulky_members(std::move(answer->as_object()["result"]));
  // A snapshot is saved only when the store changed the root, so polling does not rewrite the
  // file; the other actions save even an equal root.
  if (action != "snapshot" || stored != root) {
    // Not written now: the answer stands, and neither cache claims the file holds it, so the
    // next request that may write computes it again and saves it.
    if (writes == ProgressWrites::Never) return result;
    if (auto saved = save_progress(progress_file, stored); !saved)
      return std::unexpected(saved.error());
  }

  // Read again because a save changes the file; with the earlier stamp the next request would miss
  // both caches.
  auto new_stamp = stamp_of(progress_file);
  if (!new_stamp) return std::unexpected(new_stamp.error());
  cache->document = ProgressCache::Document{std::move(stored), *new_stamp};
  if (action == "snapshot")
    cache->snapshot = ProgressCache::Snapshot{std::move(*sessions), std::move(list_key), result,
                                              *new_stamp, *credential_stamp};
  return result;
}

ProgressResult pilot_progress_payload(service::ArchiveState& state,
                                      const ProgressionServices& services,
                                      const std::string& action, const json::value& username,
                                      const json::value& remote) {
  const std::filesystem::path progress_file = state.data_folder / kProgressFile;
  // Every writer of the document holds the cache's lock, so no progression action works on the
  // file meanwhile; the cached document notices the new file by its stamp.
  auto cache_handle = cache_of(state);
  auto cache = cache_handle->lock();
  if (cache.poisoned()) return error(500, "state_unavailable");
  auto loaded = load_progress(progress_file);
  if (!loaded) return std::unexpected(loaded.error());
  auto identity = identity_of(state, services);
  if (!identity) return std::unexpected(identity.error());
  json::object request{{"root", *loaded},        {"rows", json::array{}},
                       {"username", username},    {"identity", std::move(*identity)},
                       {"action", action},        {"remote", remote}};
  auto answer = core_op("progress_store", std::move(request), 400);
  if (!answer) return std::unexpected(answer.error());
  const value& stored = answer->as_object()["root"];
  // An unchanged root leaves the file and its stamp alone, so a cached snapshot stays usable.
  if (stored != *loaded)
    if (auto saved = save_progress(progress_file, stored); !saved)
      return std::unexpected(saved.error());
  return json::copy_member(*answer, "result");
}

} // namespace quill::api
