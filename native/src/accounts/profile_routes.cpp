/*
 * Lists the profiles, checks that a request was made for the profile now active, and moves the
 * running service from one profile to another. A POST to the route ends in activate, which takes
 * the gate, runs the guard, locks the store and picks a target, then hands local_profile_switch a
 * plan whose callback writes the store. The switch prepares and writes everything that can fail
 * first and replaces the state in memory last, so an error return needs no undo there. The
 * document is moved out of its mutex while a LockedStore lives and moved back when it ends.
 */
#include "accounts/profile_routes.hpp"

#include "accounts/community_client.hpp"
#include "engine/coordinator.hpp"
#include "service/helpers.hpp"
#include "sessions/values.hpp"

#include <chrono>

namespace quill::accounts {

namespace {

ApiError state_unavailable() { return api_error(500, "state_unavailable"); }

// A header value that may be compared: tab and visible ASCII only.
bool usable_header(std::string_view v) {
  // One byte outside the range spoils the whole value, such as the 0xD0 that starts many Cyrillic
  // letters in UTF-8. An empty value has no byte to refuse, so it counts as usable and is
  // compared.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Accepts each JSON form a count may come in: true, 3 and 0.5 are positive, while 0, false, null,
// a string or an absent member are not.
bool positive_count(const json::value* v) {
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int64()) return v->as_int64() > 0;
  if (v->is_uint64()) return v->as_uint64() > 0;
  if (v->is_double()) return v->as_double() > 0;
  return false;
}

ApiResult activate(const service::ServiceState& state, const ApiRequest& request,
                   const ProfileSwitchServices& services) {
  // 1. The body.
  auto body = json::parse(request.body);
  if (!body) return std::unexpected(api_error(422, "invalid_json"));
  // 2. The gate, exclusively and without waiting.
  auto gate = state.profile_gate->try_lock();
  // A gate in use answers 409 at once instead of waiting. Once held, it stays held to the end of
  // the function, so no other switch can come between the guard, which lets the store go again,
  // and the lock_store below.
  if (!gate) return std::unexpected(api_error(409, "profile_busy"));
  if (gate->poisoned()) return std::unexpected(state_unavailable());
  // 3. The guard.
  if (auto checked = check_request_profile(state, request); !checked)
    return std::unexpected(checked.error());
  // 4. The store.
  auto locked = lock_store(state.local_profiles, state.data_dir);
  if (!locked) return std::unexpected(locked.error());
  LocalProfilesStore& store = ***locked;
  // 5. Only the activation path switches.
  if (request.path == "/api/local-profiles")
    return std::unexpected(api_error(400, "account_login_required"));
  // 6. The target.
  std::optional<LocalProfilesStore> candidate;
  std::string target;
  const json::value* guest = body->is_object() ? body->as_object().if_contains("guest") : nullptr;
  // Only a JSON true asks for the guest and then wins over any "id"; false, 1 or "true" fall
  // through to the "id" branch. The guest is made in a candidate, so a refusal further down leaves
  // the held store and its file untouched.
  if (guest && guest->is_bool() && guest->as_bool()) {
    auto made = local_profiles_ensure_guest(store);
    if (!made) return std::unexpected(api_error(500, made.error()));
    candidate = std::move(*made);
    target = local_profiles_active_id(*candidate);
  } else {
    auto id = json::get_string(*body, "id");
    if (!id) return std::unexpected(api_error(422, "invalid_profile_id"));
    target = std::string(*id);
  }
  // The checks read the candidate when there is one, because a guest just made is not in the store
  // yet.
  const LocalProfilesStore& view = candidate ? *candidate : store;
  // 7-9. The target may be used.
  auto requires_account = local_profile_requires_account(view, target);
  if (!requires_account) return std::unexpected(api_error(404, requires_account.error()));
  if (*requires_account) return std::unexpected(api_error(409, "account_login_required"));
  auto profile = local_profile_find(view, target);
  if (!profile) return std::unexpected(api_error(404, profile.error()));
  if (const json::value* rl = (*profile)->if_contains("requires_login");
      rl && rl->is_bool() && rl->as_bool())
    return std::unexpected(api_error(409, "profile_reauthentication_required"));
  // 10. Nothing to switch.
  if (target == local_profiles_active_id(store)) return local_profiles_public_list(store);
  // 11. The target's folder.
  auto folder = local_profile_data_dir(view, target);
  if (!folder) return std::unexpected(api_error(404, folder.error()));
  // 12. The switch.
  SwitchPlan plan;
  plan.target_id = target;
  plan.target_folder = *folder;
  plan.persist_store = [&](service::ArchiveState&) -> ApiCheck {
    // A candidate already names the guest as active and is saved whole; an existing profile only
    // needs the active id changed. Both run from inside the switch, after the target's archive has
    // loaded.
    auto saved = candidate ? local_profiles_save(store, *candidate)
                           : local_profiles_set_active(store, target);
    if (!saved) return std::unexpected(api_error(500, saved.error()));
    return {};
  };
  if (auto switched = local_profile_switch(state, store, services, plan); !switched)
    return std::unexpected(switched.error());
  // Read after the switch, so the list already carries the new active id.
  return local_profiles_public_list(store);
}

} // namespace

LockedStore::LockedStore(core::PoisonLock<json::value>::Guard guard,
                         std::filesystem::path data_folder)
    : guard_(std::move(guard)) {
  store_.data_folder = std::move(data_folder);
  // The document is moved, not copied, so the value under the mutex must not be read through the
  // guard until the destructor has put it back. A value that is no object leaves the store's
  // document empty, and that empty object is what goes back.
  if (guard_->is_object()) store_.document = std::move(guard_->as_object());
}

// The body runs before the members are destroyed, so guard_ still holds the mutex while the
// document returns.
LockedStore::~LockedStore() { *guard_ = json::value(std::move(store_.document)); }

std::expected<std::unique_ptr<LockedStore>, ApiError>
lock_store(const std::shared_ptr<core::PoisonLock<json::value>>& lock,
           const std::filesystem::path& data_folder) {
  auto guard = lock->lock();
  if (guard.poisoned()) return std::unexpected(state_unavailable());
  // Built on the heap because the class can be neither copied nor moved: a second instance would
  // write its own document back over the first one's.
  return std::make_unique<LockedStore>(std::move(guard), data_folder);
}

// Takes the store's mutex itself and lets it go on return, so callers run it before their own
// lock_store.
ApiCheck check_request_profile_value(const service::ServiceState& state,
                                     std::optional<std::string_view> value) {
  if (!state.local_profiles) return {};
  auto locked = lock_store(state.local_profiles, state.data_dir);
  if (!locked) return std::unexpected(locked.error());
  const LocalProfilesStore& store = ***locked;
  const std::string active = local_profiles_active_id(store);
  // With active id "a", the value "a" passes and "b" gets 409, even when "a" is the legacy
  // profile. An unusable value is treated as if none was sent and falls to the legacy rule below.
  if (value && usable_header(*value)) {
    if (*value == active) return {};
    return std::unexpected(api_error(409, "local_profile_changed"));
  }
  auto profile = local_profile_find(store, active);
  if (!profile) return std::unexpected(api_error(500, profile.error()));
  const json::value* legacy = (*profile)->if_contains("legacy");
  if (legacy && legacy->is_bool() && legacy->as_bool()) return {};
  return std::unexpected(api_error(409, "local_profile_changed"));
}

ApiCheck check_request_profile(const service::ServiceState& state, const ApiRequest& request) {
  return check_request_profile_value(state, request.header("X-QuillStep-Profile"));
}

ApiResult local_profiles_route(const service::ServiceState& state, const ApiRequest& request,
                               const ProfileSwitchServices& services) {
  // This check also covers activate, since lock_store follows the pointer without testing it.
  if (!state.local_profiles) return std::unexpected(api_error(404, "profiles_unavailable"));
  if (request.method == "GET" && request.path == "/api/local-profiles") {
    // Held shared, so an activate arriving meanwhile gets its 409. The guard is not run here: a
    // client whose header names a profile no longer active can still learn which one is.
    auto gate = state.profile_gate->read();
    if (gate.poisoned()) return std::unexpected(state_unavailable());
    auto locked = lock_store(state.local_profiles, state.data_dir);
    if (!locked) return std::unexpected(locked.error());
    return local_profiles_public_list(***locked);
  }
  if (request.method == "POST") return activate(state, request, services);
  return std::unexpected(api_error(405, "method_not_allowed"));
}

bool profile_recording_active(const service::TelemetryRuntimeState& engine) {
  if (sessions::json_truthy(json::get(engine.engine.replay, "active"))) return true;
  if (engine.last_packet_time) {
    const std::chrono::duration<double> age =
        std::chrono::steady_clock::now() - *engine.last_packet_time;
    // An age of 3.9 s still blocks the switch, 4.0 s does not. The steady clock keeps changes of
    // the system time out of the measure.
    if (age.count() < 4.0) return true;
  }
  return positive_count(engine.receiver_diagnostics.if_contains("queued_packets"));
}

void send_profiles_changed(const service::ServiceState& state, std::string_view profile_id) {
  json::object event;
  event["type"] = "profiles.changed";
  event["profile_id"] = profile_id;
  event["ts"] = service::now_unix_ms();
  state.live_events.send(json::value(std::move(event)));
}

// The caller must hold the gate exclusively and pass the store it has locked; the locks taken here
// last until the return.
ApiCheck local_profile_switch(const service::ServiceState& state, LocalProfilesStore& store,
                              const ProfileSwitchServices& services, const SwitchPlan& plan) {
  // 1-2. The engine state; no switch while telemetry is being recorded or replayed.
  auto engine = state.telemetry->lock();
  if (engine.poisoned()) return std::unexpected(state_unavailable());
  if (plan.switching && profile_recording_active(*engine))
    return std::unexpected(api_error(409, "profile_recording_active"));
  // 3. The archive state, then the cache.
  auto archive = state.archive->lock();
  if (archive.poisoned()) return std::unexpected(state_unavailable());
  std::optional<std::function<void()>> cache;
  if (services.hold_lap_telemetry_cache) {
    cache = services.hold_lap_telemetry_cache(state);
    // An empty optional from the service means a poisoned lock, unlike the empty optional left
    // when the service has no cache, which is accepted.
    if (!cache) return std::unexpected(state_unavailable());
  }
  std::optional<service::ArchiveState> next;
  if (plan.switching) {
    // 4-5. The target's archive, beside the current one.
    if (!services.load_archive_index)
      return std::unexpected(api_error(500, "Archive loading is not part of this build"));
    auto loaded = services.load_archive_index(plan.target_folder);
    if (!loaded) return std::unexpected(api_error(500, loaded.error()));
    next = std::move(*loaded);
    // The loaded state comes from a folder alone. These four members tie it to its profile and to
    // the shared gate and store, which profile_require_same_account later reads from the archive
    // state.
    next->active_profile_id = plan.target_id;
    next->profile_gate = state.profile_gate;
    next->profile_store = state.local_profiles;
    next->profile_store_dir = store.data_folder;
    // 6-8. The live session goes into the archive of the profile that is still active.
    if (services.persist_live_session)
      if (auto persisted = services.persist_live_session(state, *engine, *archive); !persisted)
        return std::unexpected(api_error(500, persisted.error()));
  }
  // 9. The files.
  if (auto persisted = plan.persist_store(*archive); !persisted) return persisted;
  // A sign-in that stays on the active profile ends here: its files are written, but archive,
  // engine and cache stay as they are and no event is sent.
  if (!plan.switching) return {};
  // 10-14. The new state in memory, then the news.
  *archive = std::move(*next);
  // Emptied while the archive and cache locks are still held, so no answer made from the old
  // archive outlives the switch.
  if (cache && *cache) (*cache)();
  engine->engine = engine::engine_default_state();
  // The fresh engine excludes nothing: the next sample loads the new profile's recording
  // preferences from its own folder before it is recorded, never the old profile's.
  engine->recording_preferences_set = false;
  engine->last_packet_size = 0;
  engine->last_packet_time.reset();
  ++engine->change_counter;
  // Sent last, when the store, the archive and the engine already belong to the new profile.
  send_profiles_changed(state, plan.target_id);
  return {};
}

} // namespace quill::accounts
