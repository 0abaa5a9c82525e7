// The shared state of the running service. `ServiceState` is a set of shared handles: copying it
// copies the handles, never the data, so the router's handlers, the telemetry worker thread and
// the service tasks all see the same state. Lock order: the profile gate first (shared for every
// request and worker turn, exclusive only when a profile switch tries it), then the telemetry
// runtime, then the archive state, then the snapshot slot.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/poison_lock.hpp"
#include "engine/coordinator.hpp"
#include "service/helpers.hpp"
#include "service/lap_telemetry_cache.hpp"
#include "service/live_stream.hpp"
#include "service/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quill::archive {
struct ArchiveWriteBaseline; // the archive's record of what its last write stored
} // namespace quill::archive

namespace quill::service {

// The service log function: (level, message), levels "INFO", "WARNING" and "ERROR". Where lines
// go is the starter's business; it may be called from any service thread.
using ServiceLog = std::function<void(std::string_view level, std::string_view message)>;

// A read-write lock that guards no data: request handling and each worker turn hold it shared;
// exclusive takers (a profile switch, a community sign-out) only try it.
using ProfileGate = core::PoisonLock<std::monostate, std::shared_mutex>;

// What one inspected upload was found to be: the archive revision counter of that time and the
// archived session that holds the run, if any. Valid only while the counter is unchanged.
struct InspectionCacheEntry {
  std::uint64_t revision = 0;
  std::optional<std::string> existing_session_id;
  friend bool operator==(const InspectionCacheEntry&, const InspectionCacheEntry&) = default;
};
// SHA-256 of an uploaded body -> its entry; emptied before an insertion once it holds 16.
using InspectionCache = std::map<core::Sha256, InspectionCacheEntry>;
inline constexpr std::size_t kInspectionCacheLimit = 16;

// Session id -> progression's compact lap rows of that session. Readers that hold the archive
// state only for reading may fill it, so it carries its own lock; copying or moving it takes the
// source's lock. A copy shares the source's entries until either side changes them (the change
// copies them first), so the working copy of every progression request costs no lap copies.
class CompactLapCache {
  using Map = std::map<std::string, json::value>;

public:
  CompactLapCache() = default;
  CompactLapCache(const CompactLapCache& other) : map_(other.shared()) {}
  CompactLapCache(CompactLapCache&& other) noexcept : map_(other.release()) {}
  CompactLapCache& operator=(const CompactLapCache& other) {
    if (this != &other) share(other);
    return *this;
  }
  CompactLapCache& operator=(CompactLapCache&& other) noexcept {
    if (this != &other) {
      auto taken = other.release();
      std::lock_guard lock(mutex_);
      map_ = std::move(taken);
    }
    return *this;
  }

  std::map<std::string, json::value> entries() const {
    std::lock_guard lock(mutex_);
    return map_ ? *map_ : Map{};
  }
  // The session ids held, without their laps.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    if (map_)
      for (const auto& entry : *map_)
        out.push_back(entry.first);
    return out;
  }
  std::optional<json::value> find(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    if (!map_) return std::nullopt;
    auto it = map_->find(session_id);
    if (it == map_->end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& session_id, json::value rows) {
    std::lock_guard lock(mutex_);
    own()[session_id] = std::move(rows);
  }
  void erase(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    if (map_ && map_->contains(session_id)) own().erase(session_id);
  }
  // Empties the cache and gives what it held.
  std::map<std::string, json::value> take() {
    auto taken = release();
    if (!taken) return {};
    if (taken.use_count() == 1) return std::move(*taken);
    return *taken;
  }
  void replace(std::map<std::string, json::value> entries) {
    std::lock_guard lock(mutex_);
    map_ = std::make_shared<Map>(std::move(entries));
  }
  // Holds the entries of `other` as they are now, without copying them.
  void share(const CompactLapCache& other) {
    auto shared = other.shared();
    std::lock_guard lock(mutex_);
    map_ = std::move(shared);
  }
  // Both hold the very entries one shared from the other, and neither changed them since.
  bool same_entries(const CompactLapCache& other) const {
    return this == &other || (shared() == other.shared());
  }

private:
  std::shared_ptr<Map> shared() const {
    std::lock_guard lock(mutex_);
    return map_;
  }
  std::shared_ptr<Map> release() noexcept {
    std::lock_guard lock(mutex_);
    return std::exchange(map_, nullptr);
  }
  // The entries for a change, copied first while another cache shares them. The lock is held.
  Map& own() {
    if (!map_)
      map_ = std::make_shared<Map>();
    else if (map_.use_count() > 1)
      map_ = std::make_shared<Map>(*map_);
    return *map_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Map> map_;
};

// The archive and live-session state of the active profile's archive. The archive module's
// loader fills it (`ServiceModules::load_archive_index`); the service itself reads only the data
// folder and the unsaved-data mark (`live_session_dirty`).
struct ArchiveState {
  std::filesystem::path data_folder;
  json::object session_index;             // session id -> session object, in order
  std::set<std::string> pending_sessions; // ids whose laps go into the next save
  std::map<std::string, std::uint64_t> session_revisions;
  std::uint64_t archive_revision = 0;
  bool live_session_dirty = false; // the unsaved-data mark
  std::string generation_id;
  json::value write_caches; // the archive module's own caches
  std::string active_profile_id;
  std::shared_ptr<ProfileGate> profile_gate;
  // The archive's owner: the local profile store that `active_profile_id` belongs to (its
  // document under the store's mutex) and the data directory it was opened for. Absent when the
  // service runs without local profiles.
  std::shared_ptr<core::PoisonLock<json::value>> profile_store;
  std::filesystem::path profile_store_dir;
  // The progression routes' answer cache; a working copy shares it with the real state.
  std::shared_ptr<void> progress_cache;
  // Earlier inspections and imports: body digest -> archive revision then and the session that
  // holds the run (at most 16 entries).
  std::map<core::Sha256, InspectionCacheEntry> inspection_cache;
  // Progression's compact lap rows per session, behind a lock of its own.
  CompactLapCache compact_laps;
  // The compact lap rows made from the loaded laps of a session, with the session's revision and
  // lap count they were made at: a session's laps change only with its revision. Never part of a
  // working copy.
  struct LoadedCompactRows {
    std::uint64_t revision = 0;
    std::size_t laps = 0;
    json::array rows;
  };
  std::map<std::string, LoadedCompactRows> loaded_compact_rows;
  // Moves whenever a row's lap cache fills (a load or a merge), which changes what the row reads
  // as without a revision change; with `archive_revision` it says whether the rows may differ
  // from the time an answer was read from them.
  std::uint64_t lap_cache_epoch = 0;
  // The local API's finished answers read from this state (never part of a working copy); a
  // state loaded anew starts without them.
  std::shared_ptr<void> answer_cache;
  // Held by whoever writes the archive file, taken while the archive mutex is held: the worker's
  // encoder thread and a run edit take it before they let the mutex go and write without it, so
  // their write comes before any later writer's, which waits here (without the mutex where it
  // can). Made on first use (archive_file_lock_of).
  std::shared_ptr<std::mutex> archive_file_lock;
  // Imports take turns from their duplicate search to the filing of their session (their staging
  // needs no turn): each new session is a candidate of every other import of the same run, so
  // side by side every search would go stale before it is filed. Never taken with the archive
  // mutex held. Made on first use (archive_import_turn_of).
  std::shared_ptr<std::mutex> archive_import_turn;
  // The write cache: the fingerprints of the rows and laps the last write stored, replaced as a
  // whole after each successful write (so copies share it). Null before the first write.
  std::shared_ptr<const archive::ArchiveWriteBaseline> write_baseline;
  // Ids of the sessions the archive holds: those loaded and those written since. A save keeps
  // them all, since the archive write deletes every session its document leaves out.
  std::set<std::string> stored_sessions;
};
using ArchiveStateLock = core::PoisonLock<ArchiveState>;

// The state's archive file lock; the caller holds the archive mutex.
inline std::shared_ptr<std::mutex> archive_file_lock_of(ArchiveState& state) {
  if (!state.archive_file_lock) state.archive_file_lock = std::make_shared<std::mutex>();
  return state.archive_file_lock;
}

// The state's import turn; the caller holds the archive mutex (and lets it go before taking it).
inline std::shared_ptr<std::mutex> archive_import_turn_of(ArchiveState& state) {
  if (!state.archive_import_turn) state.archive_import_turn = std::make_shared<std::mutex>();
  return state.archive_import_turn;
}

// The telemetry side of the service: receiver, engine state and the service clock.
struct TelemetryRuntimeState {
  std::optional<std::uint64_t> receiver_handle;
  bool receiver_running = false;
  engine::EngineState engine;
  std::string receiver_session_id;
  json::object receiver_diagnostics;
  // The service clock: seconds since this instant are the `_monotonic` times of the engine.
  std::chrono::steady_clock::time_point start_instant;
  // The last datagram the worker took: its size (none when its payload was not base64) and when.
  std::optional<std::uint64_t> last_packet_size;
  std::optional<std::chrono::steady_clock::time_point> last_packet_time;
  // Moves after every successful changing API request and every profile switch, so clients
  // that poll the live state notice that stored runs changed.
  std::uint64_t change_counter = 0;
  // The engine's excluded recording categories came from a load or a save of the preferences.
  bool recording_preferences_set = false;
};
using TelemetryRuntimeLock = core::PoisonLock<TelemetryRuntimeState>;

// The voice engineer's state as the service sees it. The voice module keeps its own data in
// `module`; the shutdown flag refuses new package preparations and cancels running ones.
struct VoiceState {
  std::filesystem::path voices_dir;
  std::atomic<bool> shutdown{false};
  ServiceLog log;
  std::shared_ptr<void> module;
};

// The open, exclusively locked `local-profiles.lock`; the lock lasts while any reference lives.
class ProfileLockFile {
public:
  explicit ProfileLockFile(int fd) : fd_(fd) {}
  ProfileLockFile(const ProfileLockFile&) = delete;
  ProfileLockFile& operator=(const ProfileLockFile&) = delete;
  ~ProfileLockFile();

private:
  int fd_;
};

struct ServiceState {
  std::filesystem::path data_dir;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<ProfileGate> profile_gate;
  std::shared_ptr<ArchiveStateLock> archive;
  LiveEventSender live_events;
  ShutdownReceiver shutdown;
  ServiceLog log;
  std::shared_ptr<TelemetryRuntimeLock> telemetry;
  std::shared_ptr<core::PoisonLock<>> api_lock_a;            // the local HTTP API's own use
  std::shared_ptr<core::PoisonLock<json::value>> api_lock_b; // the local HTTP API's own record
  std::shared_ptr<core::PoisonLock<json::value>> relay_settings;
  std::shared_ptr<core::PoisonLock<std::shared_ptr<void>>> community_client;
  std::shared_ptr<VoiceState> voice;
  std::shared_ptr<std::atomic<bool>> storage_failed;
  std::shared_ptr<PendingValueSlot> snapshots;
  std::shared_ptr<void> overlay;     // the OBS overlay; absent when it could not start
  std::shared_ptr<void> obs_control; // the OBS control state
  std::shared_ptr<core::PoisonLock<json::value>> local_profiles;
  // Finished lap-telemetry answers; emptied whenever the archive state is replaced.
  std::shared_ptr<core::PoisonLock<LapTelemetryCache>> lap_telemetry_cache =
      std::make_shared<core::PoisonLock<LapTelemetryCache>>();
  // The live WebSocket sessions under way: the listener no longer holds their connections, so the
  // shutdown sequence waits on this set for their Close handshakes before the runtime ends.
  std::shared_ptr<TaskSet> live_sessions = std::make_shared<TaskSet>();
};

} // namespace quill::service
