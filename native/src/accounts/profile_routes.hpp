// The profile guard that every profile-bound request passes, the two local-profile routes (list,
// activate) and the profile switch they and the sign-in and sign-out share.
//
// Lock order, shared by every holder: the profile gate (exclusive takers only try it), the
// store, the engine state, the archive state, the lap telemetry answer cache. The store is taken
// after the archive state only under the shared gate (the same-account check of a request that
// runs on an archive working copy).
#pragma once

#include "accounts/local_profiles.hpp"
#include "api/handlers.hpp"
#include "service/state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::accounts {

using api::ApiCheck;
using api::ApiRequest;
using api::ApiResult;
using core::ApiError;

// The service's store taken under its mutex, seen as a `LocalProfilesStore` for as long as this
// lives (the document goes back under the mutex at the end, changed or not).
class LockedStore {
public:
  LockedStore(core::PoisonLock<json::value>::Guard guard, std::filesystem::path data_folder);
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;
  ~LockedStore();
  LocalProfilesStore& operator*() { return store_; }
  LocalProfilesStore* operator->() { return &store_; }

private:
  core::PoisonLock<json::value>::Guard guard_;
  LocalProfilesStore store_;
};

// Waits for the store's mutex; 500 "state_unavailable" when it is poisoned.
std::expected<std::unique_ptr<LockedStore>, ApiError>
lock_store(const std::shared_ptr<core::PoisonLock<json::value>>& lock,
           const std::filesystem::path& data_folder);

// What a profile switch needs of the modules that own the archive and the lap telemetry cache.
struct ProfileSwitchServices {
  // Opens, upgrades and checks a folder's run archive into a new archive state.
  std::function<std::expected<service::ArchiveState, std::string>(const std::filesystem::path&)>
      load_archive_index;
  // Closes an open pit stop (forced), folds the live session into the totals and writes it into
  // the archive of the profile that is still active.
  std::function<std::expected<void, std::string>(const service::ServiceState&,
                                                  service::TelemetryRuntimeState&,
                                                  service::ArchiveState&)>
      persist_live_session;
  // Takes the lap telemetry answer cache's lock and gives a function that empties the cache;
  // the lock lasts as long as that function. Nothing when the lock is poisoned. Unset: the
  // service has no such cache.
  std::function<std::optional<std::function<void()>>(const service::ServiceState&)>
      hold_lap_telemetry_cache;
};

// Passes when the header value (the first `X-QuillStep-Profile`, or the live stream's
// `profile_id`) names the active profile, or when there is no usable value and the legacy
// profile is active. Without a store every request passes.
ApiCheck check_request_profile_value(const service::ServiceState& state,
                                     std::optional<std::string_view> value);
ApiCheck check_request_profile(const service::ServiceState& state, const ApiRequest& request);

// GET /api/local-profiles (the list) and POST /api/local-profiles/activate (a switch).
ApiResult local_profiles_route(const service::ServiceState& state, const ApiRequest& request,
                               const ProfileSwitchServices& services);

// Whether a switch must wait for the telemetry: a replay runs, a datagram came in less than
// 4.0 s ago, or the receiver reports queued packets.
bool profile_recording_active(const service::TelemetryRuntimeState& engine);

// The work a switch does once the gate is held exclusively and the store is locked: the engine
// state, the archive state and the cache are taken in this order, the target's archive loaded,
// the live session written into the current archive, `persist_store` run (it writes the store),
// and only then the new state installed and "profiles.changed" sent. `target_folder` is the
// target's data folder. Any failure leaves the active profile as it was.
struct SwitchPlan {
  std::string target_id;
  std::filesystem::path target_folder;
  bool switching = true;
  // Runs after the live session was written; its failure ends the switch.
  std::function<ApiCheck(service::ArchiveState& current)> persist_store;
};
ApiCheck local_profile_switch(const service::ServiceState& state, LocalProfilesStore& store,
                              const ProfileSwitchServices& services, const SwitchPlan& plan);

// The "profiles.changed" event for the profile now active.
void send_profiles_changed(const service::ServiceState& state, std::string_view profile_id);

} // namespace quill::accounts
