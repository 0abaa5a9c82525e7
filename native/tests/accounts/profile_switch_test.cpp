// The profile switch inside one process: the lock rules (an exclusive taker never waits for a
// request, the same-account check takes the store after the archive only under the shared gate),
// what a switch does with the live session and the lap telemetry answers, and a failed live
// session write leaving everything as it was.
#include "../api/api_test_services.hpp"
#include "accounts/credential_writers.hpp"
#include "accounts/local_profiles.hpp"
#include "accounts/profile_routes.hpp"
#include "accounts/sign_in.hpp"
#include "api/archive_load.hpp"
#include "api/handlers.hpp"
#include "core/dispatch.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace json = quill::json;
namespace accounts = quill::accounts;
namespace service = quill::service;
using quill::api::ApiRequest;
using quill::test::TestService;
using quill::test::community::make_temp_dir;
using quill::test::community::read_file;

namespace {

// A session of the live recording with one complete lap, as the engine leaves it in the index.
json::object live_row(const std::string& id) {
  // The numbers agree with each other: three sectors of 30 s make the lap of 90 s, and both lap
  // counts below match this one lap.
  json::object lap{{"lap_number", 1},      {"lap_time_s", 90.0},
                   {"is_partial", false},  {"telemetry_complete", true},
                   {"sample_count", 5400}, {"sectors", json::array{30.0, 30.0, 30.0}}};
  return json::object{{"session_id", id},
                      {"track_name", "Test Circuit"},
                      {"car_name", "Test Car"},
                      {"started_at", "2026-03-01T09:00:00"},
                      {"updated_at", "2026-03-01T09:02:00"},
                      {"status", "completed"},
                      {"laps_count", 1},
                      {"laps_completed", 1},
                      {"recording_source", "live"},
                      {"laps", json::array{std::move(lap)}}};
}

// Sets up a service with two profiles: legacy_, the active guest whose data lies in the root
// folder, and other_, which is bound to member 7. The tests send activation requests to the route
// and then compare the store file, the store in memory and the archive, which have to change
// together or not at all.
class ProfileSwitchTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = make_temp_dir("quill-switch");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto store = accounts::local_profiles_open(root_);
    ASSERT_TRUE(store) << store.error();
    // A second profile, bound to an account, to switch to and back.
    auto other = accounts::local_profile_new("Second");
    ASSERT_TRUE(other);
    (*other)["account"] = json::object{{"member_id", 7}, {"username", "second"}};
    // The id is copied out first because the profile object is moved into the document below.
    other_ = std::string(other->at("id").as_string());
    json::object doc = store->document;
    doc["profiles"].as_array().push_back(std::move(*other));
    ASSERT_TRUE(accounts::local_profiles_write_document(*store, doc));
    legacy_ = accounts::local_profiles_active_id(*store);
    svc_ = std::make_unique<TestService>(root_);
    *svc_->state.local_profiles->lock() = json::value(store->document);
    // Provides the lock with an empty client inside, as no test here talks to the community
    // service.
    svc_->state.community_client =
        std::make_shared<quill::core::PoisonLock<std::shared_ptr<void>>>();
    auto loaded = quill::api::service_load_archive_index(root_);
    ASSERT_TRUE(loaded) << loaded.error();
    auto archive = svc_->state.archive->lock();
    *archive = std::move(*loaded);
    archive->active_profile_id = legacy_;
    // The archive gets the service's own gate and store, not copies. The same-account check
    // receives only the archive and the credential, so it has to reach both through these members.
    archive->profile_gate = svc_->state.profile_gate;
    archive->profile_store = svc_->state.local_profiles;
    archive->profile_store_dir = root_;
  }
  void TearDown() override {
    // The service goes first, so that nothing of it still uses the folder when that is removed.
    svc_.reset();
    fs::remove_all(root_);
  }
  // The activation as the front end sends it while `active` is the active profile.
  ApiRequest activate_from(const std::string& active, const std::string& target) const {
    ApiRequest r;
    r.method = "POST";
    r.path = "/api/local-profiles/activate";
    r.body = R"({"id":")" + target + R"("})";
    // The header names the profile the sender believes to be active; it is left out while that is
    // the legacy one.
    if (active != legacy_) r.headers.emplace_back("X-QuillStep-Profile", active);
    return r;
  }
  // Reads the store in memory under its lock. Comparing this with the file shows whether the two
  // moved together.
  std::string active() const {
    return accounts::local_profiles_active_id(
        accounts::LocalProfilesStore{root_, svc_->state.local_profiles->lock()->as_object()});
  }
  // Sets only the archive loader and leaves the other hooks at their defaults, so a test can add
  // just the one it wants to watch.
  static accounts::ProfileSwitchServices plain_services() {
    accounts::ProfileSwitchServices s;
    s.load_archive_index = quill::api::service_load_archive_index;
    return s;
  }
  fs::path root_;
  std::string legacy_, other_;
  std::unique_ptr<TestService> svc_;
};

TEST_F(ProfileSwitchTest, ExclusiveTakersRefuseAtOnceWhileARequestRuns) {
  const std::string store_before = read_file(root_ / "local-profiles.json");
  // This thread keeps the shared side of the gate until the test ends, so an exclusive taker
  // cannot succeed in the meantime.
  auto reader = svc_->state.profile_gate->read();
  // The switch runs on a thread of its own so that one which waits for the gate shows up as a
  // timeout after 10 seconds.
  auto switched = std::async(std::launch::async, [&] {
    return accounts::local_profiles_route(svc_->state, activate_from(legacy_, other_),
                                          plain_services());
  });
  ASSERT_EQ(switched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = switched.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (quill::core::ApiError{409, "profile_busy"}));
  ApiRequest logout;
  logout.method = "POST";
  logout.path = "/api/community/logout";
  logout.body = "{}";
  const auto& handlers = quill::api::api_handlers();
  ASSERT_TRUE(handlers.community_sign_out_route);
  auto out = std::async(std::launch::async,
                        [&] { return handlers.community_sign_out_route(svc_->state, logout); });
  ASSERT_EQ(out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto signed_out = out.get();
  // The legacy profile is the guest here: nothing to do, and nothing waited for the gate.
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "profile_busy");
  // Both refusals must come before anything is written, so the file and the store in memory are as
  // they were.
  EXPECT_EQ(read_file(root_ / "local-profiles.json"), store_before);
  EXPECT_EQ(active(), legacy_);
}

// Requests that check the credential's account take the store while they hold the archive
// (under the shared gate); switches take the store, then the archive (under the exclusive
// gate). Run side by side, neither order may block the other for good.
TEST_F(ProfileSwitchTest, SameAccountChecksAndSwitchesRunSideBySide) {
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  auto checker = std::async(std::launch::async, [&] {
    const json::object credential{{"member_id", 7}};
    while (!stop) {
      // The order is gate, then archive, and the check takes the store inside. All are released at
      // the end of each round, which gives a switch its chance to get the gate.
      auto gate = svc_->state.profile_gate->read();
      auto archive = svc_->state.archive->lock();
      auto same = accounts::profile_require_same_account(*archive, credential);
      // The guest carries no account; the second profile's is member 7.
      if (same || same.error().code == "profile_reauthentication_required") ++checks;
    }
  });
  int switches = 0, busy = 0, other = 0;
  std::string current = legacy_;
  const auto services = plain_services();
  for (int i = 0; i < 60; ++i) {
    const std::string target = current == legacy_ ? other_ : legacy_;
    auto done = std::async(std::launch::async, [&] {
      return accounts::local_profiles_route(svc_->state, activate_from(current, target), services);
    });
    // No switch should take anywhere near 20 seconds, so running out of time is treated as a
    // deadlock.
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a switch waited for good";
      // Leaving the test normally would destroy the future, which waits for its thread; with that
      // thread stuck the program would never end. _Exit skips the destructors.
      std::_Exit(1);
    }
    auto answer = done.get();
    if (answer) {
      ++switches;
      // Follows successful switches only. After a busy answer the next round sends the same
      // request again, still naming the profile that is really active.
      current = target;
    } else if (answer.error().code == "profile_busy") {
      ++busy;
      // Gives the checker a chance to let go of the gate before the next attempt.
      std::this_thread::yield();
    } else {
      ++other;
      ADD_FAILURE() << answer.error().code;
    }
  }
  stop = true;
  if (checker.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a same-account check waited for good";
    std::_Exit(1);
  }
  EXPECT_EQ(other, 0);
  // Without at least one finished check the switches would have run alone and proved nothing about
  // the lock order.
  EXPECT_GT(checks.load(), 0);
  // Refusals are allowed in any number, but each of the 60 attempts must end as a switch or as
  // busy.
  EXPECT_EQ(switches + busy, 60);
  EXPECT_EQ(active(), current);
  // The store and the archive each record the active profile, and the two must still agree after
  // all the switches.
  EXPECT_EQ(svc_->state.archive->lock()->active_profile_id, current);
}

TEST_F(ProfileSwitchTest, ASwitchSavesTheLiveSessionAndForgetsTheLapTelemetryAnswers) {
  {
    // The inner block releases both locks before the route is called, since the switch needs them
    // itself.
    auto archive = svc_->state.archive->lock();
    archive->session_index["live-1"] = live_row("live-1");
    auto engine = svc_->state.telemetry->lock();
    // Marks the session as not yet written. It exists only in memory at this point, so a switch
    // that did not save it would lose it.
    engine->engine.dirty.insert("live-1");
    engine->engine.changed = true;
  }
  svc_->state.lap_telemetry_cache->lock()->insert(service::LapTelemetryKey{"live-1", 0, 1},
                                                  std::make_shared<const std::string>("{}"));
  // Takes the route from the handler table, so the hooks the service really uses are tested and
  // not the reduced set of plain_services.
  const auto& handlers = quill::api::api_handlers();
  ASSERT_TRUE(handlers.local_profiles_route);
  auto answer = handlers.local_profiles_route(svc_->state, activate_from(legacy_, other_));
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(active(), other_);
  EXPECT_TRUE(svc_->state.lap_telemetry_cache->lock()->entries.empty());
  EXPECT_FALSE(svc_->state.archive->lock()->session_index.contains("live-1"));
  // The live session went into the archive of the profile that was left.
  auto left = quill::api::service_load_archive_index(root_);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->session_index.contains("live-1"));
}

TEST_F(ProfileSwitchTest, AFailedLiveSessionWriteKeepsProfileArchiveAndCache) {
  svc_->state.lap_telemetry_cache->lock()->insert(service::LapTelemetryKey{"a", 0, 1},
                                                  std::make_shared<const std::string>("{}"));
  const std::string store_before = read_file(root_ / "local-profiles.json");
  auto services = plain_services();
  // Stands in for a full disk: the write of the live session fails, and the switch has to stop
  // there.
  services.persist_live_session = [](const service::ServiceState&, service::TelemetryRuntimeState&,
                                     service::ArchiveState&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Archive flush failed: disk full"));
  };
  // Locks the cache when called and returns the function that empties it. The guard lives inside
  // that function, so the cache stays locked until it is run or dropped. The guard is held through
  // a shared_ptr because std::function needs something it can copy.
  services.hold_lap_telemetry_cache =
      [](const service::ServiceState& state) -> std::optional<std::function<void()>> {
    auto guard = std::make_shared<quill::core::PoisonLock<service::LapTelemetryCache>::Guard>(
        state.lap_telemetry_cache->lock());
    return [guard] { (*guard)->clear(); };
  };
  auto answer =
      accounts::local_profiles_route(svc_->state, activate_from(legacy_, other_), services);
  ASSERT_FALSE(answer);
  // The text from the failed write reaches the caller unchanged, with status 500.
  EXPECT_EQ(answer.error(), (quill::core::ApiError{500, "Archive flush failed: disk full"}));
  EXPECT_EQ(read_file(root_ / "local-profiles.json"), store_before);
  EXPECT_EQ(active(), legacy_);
  EXPECT_EQ(svc_->state.archive->lock()->data_folder, root_);
  // The entry is still there, so the clearing function was dropped without being run. Dropping it
  // also released the lock, or this line would wait for good.
  EXPECT_EQ(svc_->state.lap_telemetry_cache->lock()->entries.size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "profiles" / other_ / "local-profiles.json"));
}

} // namespace
