// The progression routes of the local API: the progression screen's snapshot, goal start and
// presentation choice (`progression_route`), and the community progress synchronisation's
// pending batch and merge (`pilot_progress_payload`). Both run the progress store on
// `pilot-progress.json` of the state's data folder and save what it answers.
//
// `progression_route` feeds the store the driver's own sessions with their laps and keeps two
// caches, so that polling while nothing changed costs a look at the session rows and two file
// stamps: the last document with the stamp of its file, and the last snapshot answer with the
// session list (and its key) and the stamps of the progress and credential files it was made from.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/poison_lock.hpp"
#include "service/helpers.hpp"
#include "service/state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::api {

using ProgressResult = std::expected<json::value, core::ApiError>;

// What a session list is made of, read without building it: the archive state's change counters
// and, for each session that counts, its id, revision, identifying members (as a digest) and how
// many laps it holds in memory (-1: its laps come from the compact-lap cache). Every change of a
// row moves the state's revision counters on (that is how the archive saves know what to write),
// so an equal key means an equal list.
struct SessionListKey {
  struct Session {
    std::string id;
    std::uint64_t revision = 0;
    std::uint64_t members = 0;
    std::int64_t laps = -1;
    friend bool operator==(const Session&, const Session&) = default;
  };
  std::filesystem::path folder;
  std::string generation;
  std::uint64_t archive_revision = 0;
  std::vector<Session> sessions;
  friend bool operator==(const SessionListKey&, const SessionListKey&) = default;
};
SessionListKey progression_session_list_key(const service::ArchiveState& state);

// The progression answer cache, shared by an archive state and all its working copies.
struct ProgressCache {
  struct Document {
    json::value root;
    std::optional<service::FileStamp> stamp;
  };
  struct Snapshot {
    json::array sessions;
    SessionListKey list_key; // of `sessions`: a poll with the same key skips building the list
    json::value answer;
    std::optional<service::FileStamp> progress_stamp;
    std::optional<service::FileStamp> credential_stamp;
  };
  std::optional<Document> document;
  std::optional<Snapshot> snapshot;
};
using ProgressCacheLock = core::PoisonLock<ProgressCache>;

// A new, empty cache handle for `ArchiveState::progress_cache` (made by whoever builds a state).
std::shared_ptr<void> progress_cache_new();

// What the routes need of the accounts part, bound by the module list.
struct ProgressionServices {
  // The ledger identity of the state's linked local profile: null when none is linked.
  std::function<std::expected<json::value, std::string>(const service::ArchiveState&)>
      ledger_identity;
  // The "username" of the stored community credential at that path; null without a valid one.
  std::function<json::value(const std::filesystem::path& credential_file)> credential_username;
};

// Whether a progression action may write the progress document. Its writers hold the
// community client's mutex; a reader that could not take it gets its answer unsaved.
enum class ProgressWrites { Allowed, Never };

// "snapshot", "start_goal" or "set_presentation" with the request body; the action's result
// without "repeat_events" and "metrics". With `ProgressWrites::Never` a result that would change
// the document is answered without writing it (and without caching it).
ProgressResult progression_route(service::ArchiveState& state, const ProgressionServices& services,
                                 const std::string& action, const json::object& body,
                                 ProgressWrites writes = ProgressWrites::Allowed);

// "pending" (remote null) or "merge" for the community user name; no sessions, no cache.
ProgressResult pilot_progress_payload(service::ArchiveState& state,
                                      const ProgressionServices& services,
                                      const std::string& action, const json::value& username,
                                      const json::value& remote);

// Drops cached compact laps of sessions that are gone, no longer count for progression or hold
// their laps in memory again.
void retain_progression_sessions(service::CompactLapCache& cache,
                                 const service::ArchiveState& state);

struct ApiHandlers;
struct CategoryBestServices;
// Fills the progression, category-best and training-task slots (native/src/lib/modules.cpp);
// `runs` gives the category best its run reads.
void bind_progress_handlers(ApiHandlers& handlers, CategoryBestServices runs);

} // namespace quill::api
