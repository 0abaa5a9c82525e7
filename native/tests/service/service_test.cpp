// The embedded service in this process: start, ready report, stop with the final save, the stop
// before an update, the tasks and the grace period, with faults and limits injected.
#include "service/embedded.hpp"
#include "../eventually.hpp"
#include "service_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace quill;
using namespace quill::service;
using namespace quill::service::testing;

namespace {

EmbeddedServiceConfig config_for(const TempDir& dir, RecordingLog& log) {
  EmbeddedServiceConfig c;
  c.data_dir = dir.path / "data";
  c.log_sink = log.sink();
  c.modules = service_standin_modules();
  return c;
}

// A telemetry worker that marks the live session unsaved, as a worker with driving would.
Outcome dirtying_worker(const ServiceState& state, ShutdownSender) {
  state.archive->lock()->live_session_dirty = true;
  state.shutdown.wait();
  return {};
}

bool base64url(const std::string& s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

} // namespace

TEST(EmbeddedService, StartsReportsAndStops) {
  TempDir dir;
  RecordingLog log;
  auto first = service_start(config_for(dir, log));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token.size(), 43u);
  EXPECT_TRUE(base64url(first->token));
  EXPECT_GT(first->port, 0);
  EXPECT_FALSE(first->udp_port);
  EXPECT_TRUE(service_is_running(*first));
  EXPECT_FALSE(service_data_retained(*first));
  // The ready report comes first, then its log line; the stand-in overlay warns exactly once.
  EXPECT_TRUE(log.wait_for("INFO Telemetry listener ready", std::chrono::seconds(5)));
  EXPECT_EQ(log.count("WARNING OBS widgets unavailable; telemetry continues"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "voices"));

  // A second service on the same data directory, in this same process, is refused.
  RecordingLog log2;
  auto second = service_start(config_for(dir, log2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "local_profile_in_use");
  EXPECT_EQ(log2.count("ERROR local_profile_in_use"), 1);

  ASSERT_TRUE(service_stop(*first));
  EXPECT_FALSE(service_is_running(*first));
  EXPECT_TRUE(service_stop(*first)); // a stopped handle joins nothing

  // The lock is free again, and every start draws a new token.
  auto third = service_start(config_for(dir, log));
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(third->token, first->token);
}

TEST(EmbeddedService, StartFailures) {
  TempDir dir;
  RecordingLog log;
  {
    auto c = config_for(dir, log);
    c.modules.load_archive_index =
        [](const std::filesystem::path&) -> std::expected<ArchiveState, std::string> {
      return std::unexpected(std::string("schema too new"));
    };
    auto s = service_start(std::move(c));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "schema too new");
    EXPECT_EQ(log.count("ERROR schema too new"), 1);
  }
  {
    // Preparation outlasting the limit: the start fails only after the thread has ended.
    auto c = config_for(dir, log);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto standin = c.modules.load_archive_index;
    c.modules.start_limit = std::chrono::milliseconds(100);
    c.modules.load_archive_index = [finished, standin](const std::filesystem::path& p) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      finished->store(true);
      return standin(p);
    };
    auto s = service_start(std::move(c));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Service startup failed: timed out waiting on channel");
    EXPECT_TRUE(finished->load());
  }
  {
    // A thread that ends without a message (a panic escaping the body).
    auto c = config_for(dir, log);
    c.modules.local_profiles_open =
        [](const std::filesystem::path&) -> std::expected<LocalProfilesOpened, std::string> {
      throw std::runtime_error("x");
    };
    auto s = service_start(std::move(c));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Embedded service panicked; state discarded");
  }
}

TEST(EmbeddedService, NonLegacyProfileServesItsOwnFolder) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  auto loaded = std::make_shared<std::vector<std::filesystem::path>>();
  auto standin = c.modules.load_archive_index;
  c.modules.load_archive_index = [loaded, standin](const std::filesystem::path& p) {
    loaded->push_back(p);
    return standin(p);
  };
  const auto folder = c.data_dir / "profiles" / "p2";
  c.modules.local_profiles_open =
      [folder](const std::filesystem::path&) -> std::expected<LocalProfilesOpened, std::string> {
    return LocalProfilesOpened{json::object{{"active", "p2"}}, "p2", folder};
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], dir.path / "data");
  EXPECT_EQ((*loaded)[1], folder);
  EXPECT_EQ(s->archive_state->lock()->data_folder, folder);
  EXPECT_EQ(s->archive_state->lock()->active_profile_id, "p2");
}

TEST(EmbeddedService, FailedFinalSaveKeepsDataAndLock) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  auto attempts = std::make_shared<int>(0);
  c.modules.telemetry_worker = dirtying_worker;
  c.modules.persist_live_session = [attempts](ArchiveState& a) -> Outcome {
    if (++*attempts <= 2) return std::unexpected(std::string("disk full"));
    a.live_session_dirty = false;
    return {};
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  // The shutdown save fails first (the thread's result), then the stop's own save.
  auto stopped = service_stop(*s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "disk full");
  EXPECT_TRUE(service_storage_failed(*s));
  EXPECT_TRUE(service_data_retained(*s));
  EXPECT_TRUE(log.wait_for("ERROR disk full", std::chrono::seconds(1)));
  RecordingLog log2;
  auto blocked = service_start(config_for(dir, log2));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "local_profile_in_use");
  // The next stop tries the save again, which now succeeds and frees the lock.
  EXPECT_TRUE(service_stop(*s));
  EXPECT_FALSE(service_storage_failed(*s));
  EXPECT_FALSE(service_data_retained(*s));
  auto again = service_start(config_for(dir, log2));
  EXPECT_TRUE(again) << again.error();
}

// The final save's fallbacks, in order: the save itself, the save once more after the storage
// reserve was given up (only when there was one), then staging for the next start.
TEST(EmbeddedService, FinalSaveFallsBackToTheReserveThenToRecovery) {
  struct Case {
    const char* name;
    bool dirty;
    int failing_saves; // saves that fail before one succeeds
    bool reserve;
    bool staging_works;
    int saves;     // saves tried
    bool released; // the reserve was asked for
    bool staged;   // staging was tried
    bool ok;       // the outcome
    bool still_dirty;
  };
  const Case cases[] = {
      {"nothing unsaved", false, 9, true, true, 0, false, false, true, false},
      {"the save works", true, 0, true, true, 1, false, false, true, false},
      {"the reserve makes room", true, 1, true, true, 2, true, false, true, false},
      {"no room even so: staged", true, 9, true, true, 2, true, true, false, false},
      {"no reserve: staged", true, 9, false, true, 1, true, true, false, false},
      {"nothing takes it", true, 9, false, false, 1, true, true, false, true},
  };
  for (const Case& k : cases) {
    ArchiveState state;
    state.live_session_dirty = k.dirty;
    state.data_folder = "/profiles/p";
    state.profile_store_dir = "/data";
    int saves = 0;
    bool released = false, staged = false;
    RecordingLog log;
    FinalSaveServices services{
        .persist = [&](ArchiveState& a) -> Outcome {
          if (++saves <= k.failing_saves) return std::unexpected(std::string("disk full"));
          a.live_session_dirty = false;
          return {};
        },
        .stage_recovery = [&](ArchiveState&) -> Outcome {
          staged = true;
          if (!k.staging_works) return std::unexpected(std::string("no room"));
          return {};
        },
        .release_reserve =
            [&](const std::filesystem::path& dir) {
              EXPECT_EQ(dir, "/data") << k.name;
              released = true;
              return k.reserve;
            },
        .log = log.sink(),
    };
    const Outcome outcome = service_final_save(state, services);
    EXPECT_EQ(outcome.has_value(), k.ok) << k.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error(), "disk full") << k.name;
    }
    EXPECT_EQ(saves, k.saves) << k.name;
    EXPECT_EQ(released, k.released) << k.name;
    EXPECT_EQ(staged, k.staged) << k.name;
    EXPECT_EQ(state.live_session_dirty, k.still_dirty) << k.name;
  }
}

// The service's own save fails on a full disk, and so does the stop's first try; the stop gives up
// the storage reserve and the save goes in: the stop succeeds.
TEST(EmbeddedService, AStopThatSavesInTheRoomOfTheReserveSucceeds) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  auto attempts = std::make_shared<int>(0);
  auto released = std::make_shared<int>(0);
  c.modules.telemetry_worker = dirtying_worker;
  c.modules.persist_live_session = [attempts, released](ArchiveState& a) -> Outcome {
    ++*attempts;
    if (*released == 0) return std::unexpected(std::string("database or disk is full"));
    a.live_session_dirty = false;
    return {};
  };
  c.modules.storage_reserve_release = [released](const std::filesystem::path&) {
    return ++*released == 1;
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  auto stopped = service_stop(*s);
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*attempts, 3);
  EXPECT_EQ(*released, 1);
  EXPECT_FALSE(service_data_retained(*s));
  EXPECT_FALSE(service_storage_failed(*s));
}

TEST(EmbeddedService, StopForUpdateOutcomes) {
  struct Case {
    bool staging_works;
    bool allow_data_loss;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {true, false, std::string("recovery_saved")},
      {false, true, std::string("data_loss_accepted")},
      {false, false, std::unexpected(std::string("update_save_failed"))},
  };
  for (const auto& k : cases) {
    TempDir dir;
    RecordingLog log;
    auto c = config_for(dir, log);
    c.modules.telemetry_worker = dirtying_worker;
    c.modules.persist_live_session = [](ArchiveState&) -> Outcome {
      return std::unexpected(std::string("disk full"));
    };
    if (k.staging_works)
      c.modules.stage_update_recovery = [](ArchiveState&) -> Outcome { return {}; };
    auto s = service_start(std::move(c));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(service_stop_for_update(*s, k.allow_data_loss), k.expected)
        << k.staging_works << k.allow_data_loss;
    EXPECT_EQ(service_data_retained(*s), !k.staging_works);
    s->persist_live_session = [](ArchiveState& a) -> Outcome {
      a.live_session_dirty = false;
      return {};
    };
  }
  // A thread that failed after its data was saved: the update may go on.
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  c.modules.telemetry_worker = [](const ServiceState&, ShutdownSender) -> Outcome {
    return std::unexpected(std::string("Telemetry receiver stopped unexpectedly"));
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  // The worker's failure ends the service by itself.
  EXPECT_TRUE(quill::test::eventually([&] { return !service_is_running(*s); }));
  EXPECT_EQ(service_stop_for_update(*s, false), std::string("saved"));
}

TEST(EmbeddedService, WorkerFailureIsTheStopOutcome) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  c.modules.telemetry_worker = [](const ServiceState&, ShutdownSender) -> Outcome {
    throw std::runtime_error("bad sample");
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  auto stopped = service_stop(*s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Telemetry worker panicked");
}

TEST(EmbeddedService, ResearchRunsAtOnceAndIsAwaitedAtShutdown) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  c.modules.research_period = std::chrono::hours(1);
  c.modules.research_worker = [gate](const ServiceState&) {
    std::unique_lock lock(gate->m);
    ++gate->runs;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  {
    // The first run starts without waiting for the period.
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->runs == 1; }));
  }
  auto stop = std::async(std::launch::async, [&] { return service_stop(*s); });
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lock(gate->m);
    gate->release = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(stop.get());
  std::lock_guard lock(gate->m);
  EXPECT_EQ(gate->runs, 1);
}

// Each research tick waits on the stop signal; tick after tick the signal holds the same number
// of wake-ups (one timer for the task's life, not one per tick).
TEST(EmbeddedService, ResearchTicksLeaveNoRegistrationsBehind) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> registrations;
  };
  auto seen = std::make_shared<Seen>();
  c.modules.research_period = std::chrono::milliseconds(2);
  c.modules.research_worker = [seen](const ServiceState& state) {
    std::lock_guard lock(seen->m);
    seen->registrations.push_back(state.shutdown.registrations());
    seen->cv.notify_all();
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  // The listener answers once the service's own waits are in place.
  EXPECT_FALSE(http_exchange(s->port, get_request("/health", s->token)).empty());
  std::size_t first = 0;
  {
    std::lock_guard lock(seen->m);
    first = seen->registrations.size() + 1;
  }
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return seen->registrations.size() >= first + 100; }));
    EXPECT_EQ(seen->registrations[first + 99], seen->registrations[first]);
  }
  EXPECT_TRUE(service_stop(*s));
}

TEST(EmbeddedService, HungRequestGetsTheGracePeriod) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  c.modules.shutdown_grace = std::chrono::milliseconds(300);
  c.modules.fallback = [entered, released](const ServiceState&, HttpRequest) {
    entered->set_value();
    released.wait();
    return HttpResponse::error(200, "late");
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  std::thread client([port = s->port, token = s->token] {
    (void)http_exchange(port, get_request("/hang", token));
  });
  entered->get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return service_stop(*s); });
  EXPECT_TRUE(log.wait_for("WARNING Closing unfinished HTTP requests during shutdown",
                           std::chrono::seconds(10)));
  release->set_value();
  EXPECT_TRUE(stop.get());
  client.join();
}

TEST(EmbeddedService, ListenerAnswersThroughTheRoutes) {
  TempDir dir;
  RecordingLog log;
  auto c = config_for(dir, log);
  c.receiver_config = json::parse(R"({"host":"127.0.0.1","port":0,"auto_discover":false,
                                      "relay_path":"/elsewhere.json"})")
                          .value();
  c.modules.fallback = [](const ServiceState& state, HttpRequest req) {
    json::object o;
    o["method"] = req.method;
    o["body"] = req.body;
    o["diagnostics"] = state.telemetry->lock()->receiver_diagnostics;
    o["receiver_running"] = state.telemetry->lock()->receiver_running;
    return HttpResponse::json(200, o);
  };
  auto s = service_start(std::move(c));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->udp_port);
  auto answer = http_exchange(s->port, "POST /api/x HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                                           s->token +
                                           "\r\nOrigin: http://o\r\nContent-Length: 3\r\n"
                                           "Connection: close\r\n\r\nabc");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("access-control-allow-origin: http://o"), std::string::npos);
  auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << answer;
  EXPECT_EQ(*json::get_string(*body, "body"), "abc");
  EXPECT_EQ(json::member_or_null(*body, "receiver_running"), json::value(true));
  EXPECT_EQ(json::member_or_null(json::member_or_null(*body, "diagnostics"), "port"),
            json::value(*s->udp_port));
  // The relay settings file is the data directory's, whatever the configuration said.
  EXPECT_FALSE(std::filesystem::exists("/elsewhere.json"));

  // A refused request is closed after its answer: the bytes behind it are never a request.
  auto smuggled =
      http_exchange(s->port, "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 60\r\n\r\n"
                             "GET /api/y HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                                 s->token + "\r\n\r\n");
  EXPECT_NE(smuggled.find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(smuggled.find("Connection: close"), std::string::npos);
  EXPECT_EQ(smuggled.find("HTTP/1.1 200"), std::string::npos) << smuggled;

  // A body beyond its limit is refused before it is read.
  auto big = http_exchange(s->port, "POST /api/runs/import HTTP/1.1\r\nHost: a\r\nAuthorization: "
                                    "Bearer " +
                                        s->token + "\r\nContent-Length: 536870913\r\n\r\n");
  EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big;
  EXPECT_NE(big.find(R"({"detail":"import_too_large"})"), std::string::npos);
  EXPECT_TRUE(service_stop(*s));
}
