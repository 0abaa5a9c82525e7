// The telemetry worker's loop on a service state of its own: its fatal texts, the logged
// failures, the once-a-second hand-off without traffic, and the stop sequence.
#include "../eventually.hpp"
#include "worker_fixture.hpp"

#include "api/lap_telemetry.hpp"
#include "api/persist.hpp"
#include "core/time_text.hpp"
#include "intake/decoder.hpp"
#include "standin_console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace quill;
using namespace quill::service;
using namespace quill::service::testing;

namespace {

json::value sample_with_lap(int lap) {
  json::object s;
  s["lap_number"] = lap;
  return s;
}

// The messages of the "telemetry.health" events sent so far, in order.
std::vector<std::string> health_messages(LiveEventReceiver& events) {
  std::vector<std::string> messages;
  for (LiveRecv r = events.try_recv();
       !std::holds_alternative<LiveEmpty>(r) && !std::holds_alternative<LiveClosed>(r);
       r = events.try_recv())
    if (auto* e = std::get_if<EngineEvent>(&r))
      if (json::get_string(*e, "type") == "telemetry.health")
        messages.emplace_back(json::get_string(e->at("payload"), "message").value_or(""));
  return messages;
}

// A worker rig with a scripted receiver and a promise that a test holds one of its services on.
struct HeldWorker {
  WorkerRig rig{true};
  ScriptedReceiver rx;
  WorkerServices services = telemetry_worker_services();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HeldWorker() { services.receiver_op = rx.op(); }
};

// The stand-in console's drive of `laps` laps, queued part by part, decoded as the receiver would.
struct QueuedDrive {
  standin::LapDrive drive;
  json::object decoder;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::uint32_t next = 0;

  explicit QueuedDrive(int laps) {
    drive.line = standin::console_track_line("BB Raceway").value();
    drive.laps = laps;
  }
  // Queues the datagrams up to the one before `end`.
  void queue_to(ScriptedReceiver& rx, std::uint32_t end) {
    for (; next < std::min(end, drive.frames()); ++next) {
      const auto bytes = standin::console_datagram(drive.fields(next), "C", 0x2000 + next);
      ASSERT_TRUE(bytes);
      const json::value at(
          core::rfc3339_micros_text(start + std::chrono::microseconds(16'667 * next)));
      auto sample = intake::decoder_decode_datagram(*bytes, "drive", at, decoder, nullptr, nullptr);
      ASSERT_TRUE(sample && *sample) << next;
      rx.queue_sample(json::value(std::move(**sample)));
    }
  }
  // Queues the datagrams until lap `lap` has ended (a few of the next lap with them).
  void queue_through_lap(ScriptedReceiver& rx, int lap) {
    std::uint32_t end = next;
    while (end < drive.frames() && drive.lap_of(end) <= lap)
      ++end;
    queue_to(rx, end + 3);
  }
  void queue_rest(ScriptedReceiver& rx) { queue_to(rx, drive.frames()); }
};

// Queues one lap of the stand-in console's drive, decoded as the receiver would.
void queue_lap_drive(ScriptedReceiver& rx) {
  QueuedDrive drive(1);
  drive.queue_rest(rx);
}

// Runs the worker thread body until it returns (at most 10 s).
WorkerOutcome run_worker(WorkerRig& rig, const WorkerServices& services) {
  auto done = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    rig.shutdown_tx->send(true);
    ADD_FAILURE() << "the worker did not end";
  }
  return done.get();
}

TEST(TelemetryWorker, FatalConditionsEndItWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(WorkerRig&, ScriptedReceiver&, WorkerServices&)> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"runtime lock poisoned",
       [](WorkerRig& r, ScriptedReceiver&, WorkerServices&) { poison(*r.state.telemetry); },
       "Stream unavailable"},
      {"profile gate poisoned",
       [](WorkerRig& r, ScriptedReceiver&, WorkerServices&) { poison(*r.state.profile_gate); },
       "Profile state unavailable"},
      {"archive lock poisoned at a sample",
       [](WorkerRig& r, ScriptedReceiver& rx, WorkerServices&) {
         poison(*r.state.archive);
         rx.queue_sample(sample_with_lap(1));
       },
       "Archive unavailable"},
      {"snapshot slot poisoned at a lap change",
       [](WorkerRig& r, ScriptedReceiver& rx, WorkerServices&) {
         poison(*r.state.snapshots);
         r.state.telemetry->lock()->engine.runtime.as_object()["last_sample"] = sample_with_lap(1);
         rx.queue_sample(sample_with_lap(2));
       },
       "Finish status unavailable"},
      {"receiver ended while running",
       [](WorkerRig&, ScriptedReceiver& rx, WorkerServices&) {
         rx.queue(json::parse(R"({"event":null,"statuses":[],"done":true})").value());
       },
       "Telemetry receiver stopped unexpectedly"},
      {"lap load failed",
       [](WorkerRig&, ScriptedReceiver& rx, WorkerServices& s) {
         s.run_load_laps = [](ArchiveState&, std::string_view) -> WorkerOutcome {
           return std::unexpected(std::string("no laps today"));
         };
         rx.queue_sample(sample_with_lap(1));
       },
       "no laps today"},
      {"a hook throws with the locks held",
       [](WorkerRig& r, ScriptedReceiver& rx, WorkerServices& s) {
         s.hook = [](std::string_view) { throw std::runtime_error("hook"); };
         r.state.telemetry->lock()->engine.runtime.as_object()["last_sample"] = sample_with_lap(1);
         rx.queue_sample(sample_with_lap(2));
       },
       "Telemetry worker panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(true);
    ScriptedReceiver rx;
    WorkerServices services = telemetry_worker_services();
    services.receiver_op = rx.op();
    c.arrange(rig, rx, services);
    auto result = run_worker(rig, services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // A failing worker stops the whole service, and leaves no snapshot behind.
    EXPECT_TRUE(rig.state.shutdown.is_shutting_down());
    if (!rig.state.snapshots->is_poisoned()) {
      EXPECT_FALSE(rig.state.snapshots->lock()->has_value());
    }
  }
}

TEST(TelemetryWorker, EngineErrorsAndUnreadablePreferencesAreLoggedOnce) {
  WorkerRig rig(true);
  std::filesystem::create_directory(rig.dir.path / "recording-preferences.json");
  ScriptedReceiver rx;
  WorkerServices services = telemetry_worker_services();
  services.receiver_op = rx.op();
  rx.queue_sample(json::value(5));
  rx.queue_sample(json::value("text"));
  // A datagram the receiver could not decode updates the packet record only.
  rx.queue(json::parse(R"({"event":{"payload":"not base64!","sample":null},"statuses":
      ["line one","line two"],"diagnostics":{"received_packets":3},"done":false})")
               .value());
  LiveEventReceiver events = rig.state.live_events.subscribe();
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  EXPECT_TRUE(test::eventually([&] { return rx.count("receiver_poll") >= 6; }));
  rig.shutdown_tx->send(true);
  auto result = worker.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(rig.log.count("ERROR Telemetry processing failed: Sample must be an object"), 2);
  EXPECT_EQ(rig.log.count("WARNING Recording preferences unreadable; keeping recordings enabled"),
            1);
  EXPECT_EQ(rx.count("receiver_stop"), 1);
  EXPECT_EQ(rx.count("receiver_close"), 1);
  {
    auto runtime = rig.state.telemetry->lock();
    EXPECT_FALSE(runtime->last_packet_size.has_value());
    EXPECT_TRUE(runtime->last_packet_time.has_value());
    EXPECT_EQ(json::get_int(runtime->receiver_diagnostics, "received_packets"), 3);
    EXPECT_FALSE(runtime->receiver_running); // the last poll said done
  }
  EXPECT_EQ(health_messages(events), (std::vector<std::string>{"line one", "line two"}));
}

TEST(TelemetryWorker, WithoutTrafficTheHandOffStillRunsOnceASecond) {
  WorkerRig rig(false);
  rig.pend_live_session(R"({"session_id":"live","laps":[
      {"lap_number":1,"lap_time_s":77.5,"is_partial":false,"full_telemetry":{"x":[1,2]}}]})");
  std::vector<std::string> timed;
  std::mutex timed_mutex;
  WorkerServices services = telemetry_worker_services();
  services.timing = [&](std::string_view what, std::chrono::nanoseconds) {
    if (what == "archive hold") return; // every hold is timed; the save's steps are checked here
    std::lock_guard lock(timed_mutex);
    timed.emplace_back(what);
  };
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  EXPECT_TRUE(test::eventually([&] { return !rig.state.archive->lock()->live_session_dirty; }));
  {
    auto archive = rig.state.archive->lock();
    EXPECT_TRUE(archive->pending_sessions.empty());
    EXPECT_EQ(archive->session_revisions.at("live"), 1u);
    EXPECT_FALSE(
        archive->session_index.at("live").at("laps").at(0).as_object().contains("full_telemetry"));
    EXPECT_EQ(archive->stored_sessions, std::set<std::string>{"live"});
  }
  rig.shutdown_tx->send(true);
  ASSERT_TRUE(worker.get());
  EXPECT_FALSE(rig.state.storage_failed->load());
  std::lock_guard lock(timed_mutex);
  EXPECT_EQ(timed, (std::vector<std::string>{"encode", "write"}));
  const std::string stored =
      run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                  "' 'select lap_time_s from laps; select count(*) from full_laps'");
  EXPECT_EQ(stored, "77.5\n1\n");
}

// The hand-off's disk write runs on the encoder thread without the archive mutex, so turns go
// on meanwhile; a writer that comes later (an edit's save) waits for it and writes after it.
TEST(TelemetryWorker, TheHandOffWritesOffTheArchiveMutexAndALaterWriterComesAfterIt) {
  WorkerRig rig(false);
  rig.pend_live_session(R"({"session_id":"live","display_name":"Before","laps":[
      {"lap_number":1,"lap_time_s":70.0,"is_partial":false}]})");
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  WorkerServices services = telemetry_worker_services();
  services.encode = [&writing,
                     released](const json::value& document,
                               std::shared_ptr<const archive::ArchiveWriteBaseline> cache) {
    auto save = api::live_session_encode(document, std::move(cache));
    if (save)
      save->write = [&writing, released, write = save->write](const std::filesystem::path& f) {
        writing.set_value();
        released.wait();
        return write(f);
      };
    return save;
  };
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  ASSERT_EQ(writing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The write is held: the archive mutex is free, and a save made now waits for the file.
  std::future<std::expected<void, std::string>> later;
  {
    auto archive = rig.state.archive->try_lock();
    ASSERT_TRUE(archive.has_value());
  }
  later = std::async(std::launch::async, [&] {
    auto archive = rig.state.archive->lock();
    archive->session_index["live"].as_object()["display_name"] = "After";
    archive->pending_sessions.insert("live");
    return api::service_persist_live_session(*archive);
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(later.get());
  bool applied = false;
  for (int i = 0; i < 3000 && !applied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    applied = !rig.state.archive->lock()->live_session_dirty;
  }
  EXPECT_TRUE(applied);
  rig.shutdown_tx->send(true);
  ASSERT_TRUE(worker.get());
  EXPECT_EQ(run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                        "' 'select display_name from sessions'"),
            "After\n");
}

// A request that holds the archive for long holds the worker's sample up, but never the runtime
// lock with it: /health and the status routes that take only the runtime answer meanwhile.
TEST(TelemetryWorker, WaitingForTheArchiveItHoldsNotTheRuntime) {
  WorkerRig rig(true);
  ScriptedReceiver rx;
  WorkerServices services = telemetry_worker_services();
  services.receiver_op = rx.op();
  std::optional<ArchiveStateLock::Guard> held(rig.state.archive->lock());
  rx.queue_sample(sample_with_lap(1));
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  // Polled: the worker now wants the archive for the sample. Meanwhile the runtime lock is
  // taken again and again, each time within the patience of a test.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(rx.mutex);
    return rx.replies.empty();
  }));
  const int polls = rx.count("receiver_poll");
  bool runtime_free = true;
  for (int i = 0; i < 20 && runtime_free; ++i) {
    auto taken = std::async(std::launch::async, [&] { (void)rig.state.telemetry->lock(); });
    runtime_free = taken.wait_for(test::kPatience) == std::future_status::ready;
    if (!runtime_free) held.reset(); // lets the blocked taker finish
    std::this_thread::yield();
  }
  EXPECT_TRUE(runtime_free) << "the worker held the runtime lock while it waited for the archive";
  EXPECT_EQ(rx.count("receiver_poll"), polls) << "the sample went on without the archive";
  // Once the archive is free the sample's turn ends and the worker polls again.
  held.reset();
  EXPECT_TRUE(test::eventually([&] { return rx.count("receiver_poll") > polls; }));
  rig.shutdown_tx->send(true);
  ASSERT_TRUE(worker.get());
}

// Datagrams queued while the worker waited for the archive are stepped in the hold it then gets,
// the next one always with the turn's own: a worker that waited out another taker's hold for
// every datagram would fall behind the game. Each is stepped and its statuses published, in order.
TEST(TelemetryWorker, DatagramsQueuedBehindATurnsOwnAreSteppedInItsHold) {
  WorkerRig rig(true);
  ScriptedReceiver rx;
  WorkerServices services = telemetry_worker_services();
  services.receiver_op = rx.op();
  std::atomic<int> holds{0};
  services.timing = [&](std::string_view what, std::chrono::nanoseconds) {
    if (what == "archive hold") ++holds;
  };
  constexpr int kQueued = 12;
  std::optional<ArchiveStateLock::Guard> held(rig.state.archive->lock());
  for (int i = 0; i < kQueued; ++i)
    rx.queue(json::value(json::object{
        {"event", json::object{{"payload", "AAAA"}, {"sample", sample_with_lap(1)}}},
        {"statuses", json::array{json::string("datagram " + std::to_string(i))}},
        {"diagnostics", json::object()},
        {"done", false}}));
  LiveEventReceiver events = rig.state.live_events.subscribe();
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  // The first datagram polled, the worker waits for the archive.
  EXPECT_TRUE(test::eventually([&] { return rx.count("receiver_poll") >= 1; }));
  held.reset();
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(rx.mutex);
    return rx.replies.empty();
  }));
  rig.shutdown_tx->send(true);
  ASSERT_TRUE(worker.get());
  EXPECT_LE(holds.load(), kQueued / 2 + 2) << "a hold of the archive for every datagram";
  const std::vector<std::string> published = health_messages(events);
  ASSERT_EQ(published.size(), std::size_t(kQueued));
  for (int i = 0; i < kQueued; ++i)
    EXPECT_EQ(published[std::size_t(i)], "datagram " + std::to_string(i));
}

// A lap's end hands its analysis to a thread of its own: the turns go on meanwhile, and a stop
// files a lap still in analysis before its last write.
TEST(TelemetryWorker, ALapsAnalysisRunsBesideTheTurnsAndTheStopFilesIt) {
  HeldWorker held;
  auto& [rig, rx, services, release, released] = held;
  auto analyses = std::make_shared<std::atomic<int>>(0);
  services.analyse_lap = [released, analyses](engine::LapAnalysisJob job) {
    ++*analyses;
    released.wait();
    return engine::coordinator_analyse_lap(std::move(job));
  };
  ASSERT_NO_FATAL_FAILURE(queue_lap_drive(rx));
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  // The datagrams after the lap's end are all taken while its analysis is held.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(rx.mutex);
    return rx.replies.empty() && analyses->load() == 1;
  }));
  {
    auto archive = rig.state.archive->lock();
    EXPECT_FALSE(archive->session_index.empty());
    for (const auto& session : archive->session_index) {
      const json::value* laps = json::get(session.value(), "laps");
      EXPECT_TRUE(!laps || !laps->is_array() || laps->as_array().empty()) << session.key();
    }
  }
  rig.shutdown_tx->send(true);
  EXPECT_TRUE(test::eventually([&] { return rx.count("receiver_close") > 0; }));
  release.set_value();
  ASSERT_TRUE(worker.get());
  EXPECT_EQ(analyses->load(), 1);
  EXPECT_EQ(run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                        "' 'select lap_number from laps'"),
            "1\n");
}

// A filed lap is handed to the encoder at the turn after its filing, not with the periodic step
// up to a second (hundreds of turns) later, so it reaches the disk soon after its end.
TEST(TelemetryWorker, AFiledLapIsHandedOffAtTheNextTurn) {
  HeldWorker held;
  auto& [rig, rx, services, release, released] = held;
  std::mutex seen_mutex;
  std::optional<int> filed_at;          // polls made when the lap was filed
  std::vector<int> hand_offs;           // polls made when each hand-off began
  const auto filed = services.lap_filed;
  services.lap_filed = [&, filed](ArchiveState& archive, std::string_view key, std::int64_t n,
                                  json::value lap) {
    {
      std::lock_guard lock(seen_mutex);
      filed_at = rx.count("receiver_poll");
    }
    filed(archive, key, n, std::move(lap));
  };
  const auto document = services.archive_document;
  services.archive_document = [&, document](ArchiveState& archive) {
    {
      std::lock_guard lock(seen_mutex);
      hand_offs.push_back(rx.count("receiver_poll"));
    }
    return document(archive);
  };
  ASSERT_NO_FATAL_FAILURE(queue_lap_drive(rx));
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  const auto handed_off_after_filing = [&] {
    std::lock_guard lock(seen_mutex);
    return filed_at && !hand_offs.empty() && hand_offs.back() >= *filed_at;
  };
  EXPECT_TRUE(test::eventually(handed_off_after_filing));
  EXPECT_TRUE(test::eventually([&] {
    return run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                       "' 'select count(*) from full_laps'") == "1\n";
  }));
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(filed_at);
    const auto first_after = std::find_if(hand_offs.begin(), hand_offs.end(),
                                          [&](int polls) { return polls >= *filed_at; });
    ASSERT_NE(first_after, hand_offs.end());
    EXPECT_LE(*first_after - *filed_at, 2) << "polls between the filing and the hand-off";
  }
  rig.shutdown_tx->send(true);
  release.set_value();
  ASSERT_TRUE(worker.get());
}

TEST(TelemetryWorker, AFailedWriteIsLoggedAndRetried) {
  WorkerRig rig(false);
  rig.pend_live_session(
      R"({"session_id":"live","laps":[{"lap_number":1,"lap_time_s":70.0,"is_partial":false}]})");
  // A folder where the archive's write-ahead log must go makes every open of the archive fail.
  const auto wal = rig.dir.path / "player_runs.sqlite3-wal";
  std::filesystem::remove(wal);
  std::filesystem::create_directory(wal);
  WorkerServices services = telemetry_worker_services();
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  EXPECT_TRUE(test::eventually([&] { return rig.state.storage_failed->load(); }));
  std::filesystem::remove(wal);
  EXPECT_TRUE(test::eventually([&] {
    return !rig.state.storage_failed->load() && !rig.state.archive->lock()->live_session_dirty;
  }));
  rig.shutdown_tx->send(true);
  ASSERT_TRUE(worker.get());
  std::lock_guard lock(rig.log.mutex);
  bool logged = false;
  for (const auto& line : rig.log.lines)
    logged = logged || line.starts_with("ERROR Archive flush failed, will retry: ");
  EXPECT_TRUE(logged);
}

// A lap's full telemetry reaches the archive whatever became of the first hand-offs after its
// end: while the archive refuses writes the lap stays in memory with every sample (and answers
// from there), and the write that finally succeeds stores it as the row held it.
TEST(TelemetryWorker, ALapWhoseWritesFailedIsWrittenLaterWithItsFullTelemetry) {
  HeldWorker held;
  auto& [rig, rx, services, release, released] = held;
  ASSERT_NO_FATAL_FAILURE(queue_lap_drive(rx));
  // A folder where the archive's write-ahead log must go makes every open of the archive fail.
  const auto wal = rig.dir.path / "player_runs.sqlite3-wal";
  std::filesystem::remove(wal);
  std::filesystem::create_directory(wal);
  const auto failures = [&] {
    std::lock_guard lock(rig.log.mutex);
    return std::count_if(rig.log.lines.begin(), rig.log.lines.end(), [](const std::string& line) {
      return line.starts_with("ERROR Archive flush failed, will retry: ");
    });
  };
  // The session holding the filed lap, and the lap's telemetry as the row holds it.
  const auto filed = [&]() -> std::optional<std::pair<std::string, std::string>> {
    auto archive = rig.state.archive->lock();
    for (const auto& session : archive->session_index)
      if (const json::array* laps = json::get_array(session.value(), "laps");
          laps && !laps->empty())
        if (const json::value* full = json::get(laps->at(0), "full_telemetry"))
          return std::pair{std::string(session.key()), json::write_compact(*full)};
    return std::nullopt;
  };
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  ASSERT_TRUE(test::eventually([&] { return filed().has_value(); }));
  const auto [session_id, telemetry] = *filed();
  // Two more failed hand-offs: the second one began after the lap was filed.
  const auto before = failures();
  EXPECT_TRUE(test::eventually([&] { return failures() >= before + 2; }));
  {
    auto archive = rig.state.archive->lock();
    EXPECT_TRUE(archive->live_session_dirty);
    auto answer = api::run_load_lap_telemetry(*archive, session_id, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::write_compact(answer->at("full_telemetry")), telemetry);
  }
  EXPECT_EQ(filed()->second, telemetry);
  std::filesystem::remove(wal);
  EXPECT_TRUE(test::eventually([&] {
    return !rig.state.storage_failed->load() && !rig.state.archive->lock()->live_session_dirty;
  }));
  {
    // Written: the row lets its copy go and the answer comes from the archive.
    auto archive = rig.state.archive->lock();
    const json::value& lap = archive->session_index.at(session_id).at("laps").at(0);
    EXPECT_FALSE(lap.as_object().contains("full_telemetry"));
    auto answer = api::run_load_lap_telemetry(*archive, session_id, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::write_compact(answer->at("full_telemetry")), telemetry);
  }
  rig.shutdown_tx->send(true);
  release.set_value();
  ASSERT_TRUE(worker.get());
  EXPECT_EQ(run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                        "' 'select lap_number from laps; select count(*) from full_laps'"),
            "1\n1\n");
}

TEST(TelemetryWorker, TheStopWritesPendingDataAndAnEncodingInFlightIsDropped) {
  HeldWorker held;
  auto& [rig, rx, services, release, released] = held;
  // The encoder is held until the stop has begun; its result must not be written.
  auto encoding = std::make_shared<std::atomic<bool>>(false);
  services.encode = [released,
                     encoding](const json::value& document,
                               std::shared_ptr<const archive::ArchiveWriteBaseline> cache) {
    encoding->store(true);
    released.wait();
    auto save = api::live_session_encode(document, std::move(cache));
    if (save)
      save->write = [](const std::filesystem::path&) -> WorkerOutcome {
        ADD_FAILURE() << "a dropped encoding was written";
        return {};
      };
    return save;
  };
  rig.pend_live_session(
      R"({"session_id":"live","laps":[{"lap_number":1,"lap_time_s":70.0,"is_partial":false}]})");
  auto worker = std::async(std::launch::async, [&] {
    return telemetry_worker_thread(rig.state, *rig.shutdown_tx, services);
  });
  // The periodic step starts the encoding; the stop is under way once it closes the receiver,
  // which it does before it looks at the encoding again.
  const bool began = test::eventually([&] { return encoding->load(); });
  rig.shutdown_tx->send(true);
  const bool closing = test::eventually([&] { return rx.count("receiver_close") > 0; });
  release.set_value();
  ASSERT_TRUE(worker.get());
  EXPECT_TRUE(began);
  EXPECT_TRUE(closing);
  EXPECT_FALSE(rig.state.archive->lock()->live_session_dirty);
  EXPECT_EQ(run_capture("sqlite3 '" + (rig.dir.path / "player_runs.sqlite3").string() +
                        "' 'select lap_time_s from laps'"),
            "70.0\n");
}

} // namespace

namespace {

// An encoder whose first hand-offs each wait for their own release: what the state does while
// a save is under way is then up to the test.
struct HeldEncodes {
  std::mutex mutex;
  std::vector<std::shared_future<void>> gates;
  std::vector<std::promise<void>> releases;
  int started = 0;

  explicit HeldEncodes(int held) : releases(static_cast<std::size_t>(held)) {
    for (auto& r : releases)
      gates.push_back(r.get_future().share());
  }
  ~HeldEncodes() {
    for (auto& r : releases)
      release(r);
  }
  static void release(std::promise<void>& r) {
    try {
      r.set_value();
    } catch (const std::future_error&) {
    }
  }
  void release(int i) { release(releases[static_cast<std::size_t>(i)]); }
  int count() {
    std::lock_guard lock(mutex);
    return started;
  }
  void wrap(WorkerServices& services) {
    services.encode = [this, encode = services.encode](
                          const json::value& document,
                          std::shared_ptr<const archive::ArchiveWriteBaseline> cache) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mutex);
        if (static_cast<std::size_t>(started) < gates.size())
          gate = gates[static_cast<std::size_t>(started)];
        ++started;
      }
      if (gate.valid()) gate.wait();
      return encode(document, std::move(cache));
    };
  }
};

// The one session with laps, as the state holds it.
std::string driven_session(const ArchiveState& archive) {
  for (const auto& session : archive.session_index)
    if (const json::array* laps = json::get_array(session.value(), "laps"); laps && !laps->empty())
      return std::string(session.key());
  return {};
}

template <class State> auto* lap_of(State& archive, const std::string& id, std::int64_t n) {
  auto* row = id.empty() ? nullptr : archive.session_index.if_contains(id);
  auto* laps = row ? json::get(*row, "laps") : nullptr;
  using Lap = std::remove_reference_t<decltype(*row)>;
  if (!laps || !laps->is_array()) return static_cast<Lap*>(nullptr);
  for (auto& lap : laps->as_array())
    if (json::get_int(lap, "lap_number") == n) return &lap;
  return static_cast<Lap*>(nullptr);
}

// The lap's full telemetry as the state holds it now, as text; none when it holds none.
std::optional<std::string> telemetry_in_memory(const ArchiveState& archive, const std::string& id,
                                               std::int64_t n) {
  const json::value* lap = lap_of(archive, id, n);
  const json::value* full = lap ? json::get(*lap, "full_telemetry") : nullptr;
  if (!full) return std::nullopt;
  return json::write_compact(*full);
}

// The lap is among those the last applied save stored.
bool written(const ArchiveState& archive, const std::string& id, std::int64_t n) {
  return archive.write_baseline && archive.write_baseline->lap_fingerprints.contains({id, n});
}

// The lap's telemetry as the lap-telemetry route answers it, as text.
std::string telemetry_answered(ArchiveState& archive, const std::string& id, std::int64_t n) {
  auto answer = api::run_load_lap_telemetry(archive, id, n);
  if (!answer) return "error: " + answer.error().code;
  return json::write_compact(answer->at("full_telemetry"));
}

// A drive of `laps` laps queued part by part into a worker whose first two saves are held.
struct HeldSaves {
  HeldWorker held;
  HeldEncodes encodes{2};
  QueuedDrive drive;
  std::future<WorkerOutcome> worker;
  std::string id; // the driven session, once a lap is filed

  explicit HeldSaves(int laps) : drive(laps) {
    encodes.wrap(held.services);
    drive.queue_through_lap(held.rx, 1); // a failure there is the test's
    worker = std::async(std::launch::async, [this] {
      return telemetry_worker_thread(held.rig.state, *held.rig.shutdown_tx, held.services);
    });
  }
  ArchiveStateLock::Guard archive() { return held.rig.state.archive->lock(); }
  // Lap `n`'s telemetry once the state holds it.
  std::optional<std::string> filed(std::int64_t n) {
    std::optional<std::string> text;
    (void)test::eventually([&] {
      auto state = archive();
      id = driven_session(*state);
      text = telemetry_in_memory(*state, id, n);
      return text.has_value();
    });
    return text;
  }
  bool stop() {
    held.rig.shutdown_tx->send(true);
    held.release.set_value();
    encodes.release(0);
    encodes.release(1);
    return worker.get().has_value();
  }
};

} // namespace

// Once a save is written, each lap it carried lets go of its full telemetry, also while the
// session goes on and a later lap is filed before the save is applied; the stored block then
// answers for it, every sample of it, and later saves carry only the laps filed since.
TEST(TelemetryWorker, WrittenLapsLetGoOfTheirTelemetryWhileTheSessionGoesOn) {
  HeldSaves saves(3);
  auto& rx = saves.held.rx;
  std::map<std::int64_t, std::string> filed; // each lap's telemetry as filed
  const auto filed_lap = [&](std::int64_t n) {
    auto text = saves.filed(n);
    if (text) filed[n] = *text;
    return text.has_value();
  };
  ASSERT_TRUE(filed_lap(1));
  ASSERT_TRUE(test::eventually([&] { return saves.encodes.count() >= 1; }));
  // Lap 2 is filed while the save of lap 1 is under way.
  ASSERT_NO_FATAL_FAILURE(saves.drive.queue_through_lap(rx, 2));
  ASSERT_TRUE(filed_lap(2));
  saves.encodes.release(0);

  // After each save: the laps it wrote hold no telemetry and answer from the file; the others
  // still hold theirs.
  const std::string& id = saves.id;
  const auto after_save_of = [&](std::int64_t last, bool goes_on) {
    ASSERT_TRUE(test::eventually([&] { return written(*saves.archive(), id, last); }));
    auto archive = saves.archive();
    EXPECT_EQ(archive->pending_sessions.contains(id), goes_on);
    for (const auto& [n, text] : filed) {
      SCOPED_TRACE("lap " + std::to_string(n) + " after the save of lap " + std::to_string(last));
      if (written(*archive, id, n))
        EXPECT_FALSE(telemetry_in_memory(*archive, id, n));
      else
        EXPECT_EQ(telemetry_in_memory(*archive, id, n), text);
      EXPECT_EQ(telemetry_answered(*archive, id, n), text);
    }
  };
  ASSERT_NO_FATAL_FAILURE(after_save_of(1, true));
  saves.encodes.release(1);
  ASSERT_NO_FATAL_FAILURE(after_save_of(2, false));
  ASSERT_NO_FATAL_FAILURE(saves.drive.queue_rest(rx));
  ASSERT_TRUE(filed_lap(3));
  ASSERT_NO_FATAL_FAILURE(after_save_of(3, false));
  ASSERT_TRUE(saves.stop());
  const std::string db = (saves.held.rig.dir.path / "player_runs.sqlite3").string();
  EXPECT_EQ(run_capture("sqlite3 '" + db +
                        "' 'select group_concat(lap_number) from (select lap_number from "
                        "full_laps order by lap_number)'"),
            "1,2,3\n");
}

// A lap whose session changed after the hand-off (its revision moved by another holder of the
// state) keeps the telemetry it holds now, which differs from what the save wrote, until a later
// save writes that; only then does it let go, and the file holds the changed telemetry.
TEST(TelemetryWorker, ALapChangedAfterTheHandOffKeepsItsTelemetryUntilWrittenAgain) {
  HeldSaves saves(2);
  ASSERT_TRUE(saves.filed(1));
  ASSERT_TRUE(test::eventually([&] { return saves.encodes.count() >= 1; }));
  const std::string& id = saves.id;
  std::string changed;
  {
    // As an edit does: the lap changes and the session's revision moves.
    auto archive = saves.archive();
    json::value& full = lap_of(*archive, id, 1)->as_object()["full_telemetry"];
    full.as_object()["rows"].as_array().pop_back();
    changed = json::write_compact(full);
    next_count_for_key(*archive, id);
    ++archive->archive_revision;
  }
  saves.encodes.release(0);
  // The first save is applied once the next hand-off starts.
  ASSERT_TRUE(test::eventually([&] { return saves.encodes.count() >= 2; }));
  {
    auto archive = saves.archive();
    EXPECT_EQ(telemetry_in_memory(*archive, id, 1), changed);
    EXPECT_TRUE(archive->pending_sessions.contains(id));
    EXPECT_EQ(telemetry_answered(*archive, id, 1), changed);
  }
  saves.encodes.release(1);
  ASSERT_TRUE(test::eventually([&] {
    auto archive = saves.archive();
    return !telemetry_in_memory(*archive, id, 1) && !archive->pending_sessions.contains(id);
  }));
  EXPECT_EQ(telemetry_answered(*saves.archive(), id, 1), changed);
  ASSERT_TRUE(saves.stop());
}
