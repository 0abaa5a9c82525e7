// Speech through the real worker: packages prepared from VoiceComponents beside the test
// program, then call-outs answered by build/bin's quillstep-voice inside the installed runtime.
#include "core/base64.hpp"
#include "platform/process.hpp"
#include "voice/speech.hpp"
#include "voice/voice_service.hpp"

#include "../eventually.hpp"
#include "voice_test_support.hpp"

#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quill;
using namespace quill::voice;
namespace fs = std::filesystem;

namespace {

// Speech is exercised through the voice routes and through voice_speak itself, with a new voices
// folder for each fixture test. The fixture builds a VoiceState from the built-in manifest,
// prepare() installs a language's runtime through the packages route, and speak() then asks for a
// call-out that the worker in state->worker_slot answers. Faults are picked by an environment
// variable that a worker takes from its start, so a running worker has to end before another fault
// can act. Tear-down raises the stop flag, stops the worker and waits for the install lock before
// the state and its folder go.
const char* kLap =
    R"({"voice":"en-gb","kind":"lap","include_lap_number":true,"lap_number":5,"seconds":83.45,"lap_delta":-0.512})";

// Unsetting in the destructor also covers an ASSERT that leaves the test early, so no later worker
// starts with the fault by accident.
struct FaultScope {
  explicit FaultScope(const char* mode) { ::setenv("QUILLSTEP_VOICE_FAULT", mode, 1); }
  ~FaultScope() { ::unsetenv("QUILLSTEP_VOICE_FAULT"); }
};

class VoiceSpeech : public ::testing::Test {
protected:
  void SetUp() override {
    ::unsetenv("QUILLSTEP_VOICE_FAULT");
    auto made = voice_manifest_validate(dir.path / "voices", *voice_manifest_value());
    ASSERT_TRUE(made) << made.error();
    state = std::shared_ptr<VoiceState>(std::move(*made));
    // The sink writes the level, a space and the text as one entry; the log tests rely on that
    // form when they strip the six bytes of "ERROR ".
    state->log =
        std::make_shared<const LogSink>([this](std::string_view level, std::string_view m) {
          std::lock_guard lock(log_mutex);
          log.emplace_back(std::string(level) + " " + std::string(m));
        });
  }
  void TearDown() override {
    // The flag goes up first, so that new preparation is refused while the worker is being
    // stopped.
    state->stop = true;
    voice_worker_stop(*state);
    // Preparation threads hold the install lock while they run; wait for them to finish.
    (void)state->install_lock.lock();
  }

  // Asks voice_status instead of reading state->packages, so it also gives a status ("missing")
  // for a language that was never prepared.
  std::string package_status(const char* language) {
    return std::string(voice_status(*state).at("packages").at(language).at("status").as_string());
  }

  // Prepares a language through the route and waits (bounded) for the record to settle.
  json::value prepare(const char* language) {
    auto answer = engineer_packages_route(state, language);
    EXPECT_EQ(answer.status, 202u);
    EXPECT_EQ(answer.body, R"({"accepted":true})");
    // Stays null if the wait runs out, so a caller never mistakes an unfinished preparation for a
    // settled record.
    json::value settled = nullptr;
    quill::test::eventually([&] {
      // The lock is taken anew at each poll and dropped between polls, which lets the preparation
      // update the record meanwhile.
      auto packages = state->packages.lock();
      auto it = packages->find(voice_package_key(language));
      // No record yet and "downloading" both mean keep waiting; any other status ends the wait, a
      // failure included.
      if (it == packages->end() || json::get_string(it->second, "status") == "downloading")
        return false;
      settled = it->second;
      return true;
    });
    return settled;
  }

  // Goes past the route, so errors come back as status and code instead of a JSON body. The
  // request must be valid JSON, because the parse result is used unchecked.
  std::expected<quill::voice::Speech, ApiError>
  speak(const char* request, std::chrono::milliseconds limit = std::chrono::seconds(110)) {
    return voice_speak(*state, *json::parse(request), limit);
  }

  // The folder is found from the runtime's hash. Both results are used unchecked, so the language
  // must be one the manifest knows.
  fs::path runtime_folder(const char* language) {
    auto id = voice_runtime_hash(*state, language);
    return *voice_runtime_folder(*state, id->hash);
  }

  // Declared before state and therefore destroyed after it: the folder outlasts the fixture's
  // handle on the state that works in it.
  voice::test::TempDir dir;
  VoiceStateHandle state;
  // The lock and the log are destroyed before state, whose sink points at them, so logging has to
  // be over when TearDown returns.
  std::mutex log_mutex;
  std::vector<std::string> log;
};

} // namespace

TEST_F(VoiceSpeech, PreparedVoicesSpeakWavThatSoxReads) {
  EXPECT_EQ(package_status("en"), "missing");
  json::value record = prepare("en");
  // The whole record is compared, so an extra member such as an error text would fail here too.
  EXPECT_EQ(record, (json::object{{"status", "ready"}, {"progress", 100}}));
  for (const char* language : {"en", "es", "fr", "it", "pt"}) {
    // Kept in a local because p refers to a part of it.
    const json::value status = voice_status(*state);
    const auto& p = status.at("packages").at(language);
    EXPECT_EQ(p.at("status"), "ready") << language;
    EXPECT_EQ(p.at("progress"), 100) << language;
    EXPECT_EQ(p.at("bytes").to_number<std::int64_t>(), 0) << language;
  }
  EXPECT_EQ(package_status("de"), "missing");
  fs::path worker = runtime_folder("en") / "quillstep-voice";
  EXPECT_EQ(fs::status(worker).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto answer = engineer_speak_route(*state, kLap);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  std::map<std::string, std::string> headers(answer.headers.begin(), answer.headers.end());
  EXPECT_EQ(headers["Content-Type"], "audio/wav");
  EXPECT_EQ(headers["Cache-Control"], "no-store");
  // The lap's 83.45 seconds are spoken as one minute and 23.45 seconds, and the delta of -0.512 as
  // 0.512 seconds faster, the sign choosing the word.
  EXPECT_EQ(headers["X-Engineer-Text"],
            engineer_text_header("Lap five. Lap time. one minute, twenty three point four five "
                                 "seconds. zero point five one two seconds faster than last lap."));
  fs::path wav = dir.path / "lap.wav";
  voice::test::spit(wav, answer.body);
  auto sox = voice::test::run_program("/usr/bin/sox", {"--i", "-t", wav.string()});
  EXPECT_EQ(sox.exit_code, 0) << sox.err;
  EXPECT_EQ(sox.out, "wav\n");

  // The same worker serves the next call-out in another language of the same engine.
  pid_t first = (*state->worker_slot.lock())->pid();
  auto spanish = speak(R"({"voice":"es","kind":"race_start"})");
  ASSERT_TRUE(spanish) << spanish.error().code;
  EXPECT_EQ((*state->worker_slot.lock())->pid(), first);
  // Russian is another engine, whose runtime is not installed.
  EXPECT_EQ(speak(R"({"voice":"ru","kind":"test"})").error().code, "Voice runtime not installed");

  EXPECT_EQ(engineer_speak_route(*state, "{").body, R"({"detail":"invalid_json"})");
  auto bad = engineer_speak_route(*state, R"({"voice":"en-gb"})");
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.body, R"({"detail":"Missing speech kind"})");
}

TEST_F(VoiceSpeech, SecondCallOutWhileOneRunsIsBusy) {
  ASSERT_EQ(prepare("en").at("status"), "ready");
  FaultScope hang("hang");
  std::atomic<bool> done = false;
  // Written by the thread, so it is read only after the join.
  std::expected<quill::voice::Speech, ApiError> first = std::unexpected(ApiError{});
  std::thread t([&] {
    first = speak(kLap, std::chrono::milliseconds(1500));
    done = true;
  });
  // Wait until the first call-out has its worker, then ask again.
  quill::test::eventually([&] { return static_cast<bool>(*state->worker_slot.lock()); });
  auto second = speak(kLap);
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409u);
  // The code tells a refusal from a wait: a call-out that had queued behind the hung one would
  // have met the invalidated runtime instead.
  EXPECT_EQ(second.error().code, "Voice engine busy");
  // The hung worker is killed at the deadline and the runtime counts as broken.
  EXPECT_EQ(first.error().status, 503u);
  EXPECT_EQ(first.error().code, "Local voice synthesis unavailable");
  EXPECT_FALSE(*state->worker_slot.lock());
}

TEST_F(VoiceSpeech, BrokenRepliesInvalidateTheRuntimeUntilPreparedAgain) {
  ASSERT_EQ(prepare("en").at("status"), "ready");
  // Each round begins with a ready runtime and no worker, and must leave the same behind for the
  // next mode.
  for (const char* mode : {"non_riff", "bad_json", "error", "huge_line", "exit"}) {
    {
      FaultScope fault(mode);
      auto r = speak(kLap);
      ASSERT_FALSE(r) << mode;
      EXPECT_EQ(r.error().status, 503u) << mode;
      EXPECT_EQ(r.error().code, "Local voice synthesis unavailable") << mode;
    }
    auto again = speak(kLap);
    EXPECT_EQ(again.error().status, 409u) << mode;
    EXPECT_EQ(again.error().code, "Voice runtime not installed") << mode;
    EXPECT_EQ(package_status("en"), "missing") << mode;
    // Preparing again installs a fresh copy and moves the old folder aside.
    ASSERT_EQ(prepare("en").at("status"), "ready") << mode;
    auto spoken = speak(kLap);
    EXPECT_TRUE(spoken) << mode << ": " << spoken.error().code;
    // The next fault needs a worker started under it.
    voice_worker_stop(*state);
  }
  std::size_t repairs = 0;
  // Moved folders lie beside the runtime folder; five modes with one repair each give at least
  // five.
  for (const auto& e : fs::directory_iterator(runtime_folder("en").parent_path()))
    if (e.path().filename().string().starts_with(".repair-")) ++repairs;
  EXPECT_GE(repairs, 5u);
  EXPECT_TRUE(fs::exists(runtime_folder("en") / "installed.json"));
}

TEST_F(VoiceSpeech, WorkerThatEndsIsReplacedAndItsErrorsAreLogged) {
  ASSERT_EQ(prepare("en").at("status"), "ready");
  pid_t first = 0;
  {
    FaultScope fault("exit_after");
    ASSERT_TRUE(speak(kLap));
    first = (*state->worker_slot.lock())->pid();
  }
  // Once the worker has ended, the next call-out notices and starts a new one.
  EXPECT_TRUE(quill::test::eventually([&] {
    // The outer result says whether the check itself worked, the inner one whether the process has
    // ended; both are needed.
    auto st = (*state->worker_slot.lock())->try_wait();
    return st && st->has_value();
  }));
  {
    FaultScope flood("stderr_flood");
    auto r = speak(kLap);
    ASSERT_TRUE(r) << r.error().code;
  }
  EXPECT_NE((*state->worker_slot.lock())->pid(), first);
  // Stopped before log_mutex is taken, because the sink needs that lock to deliver remaining
  // lines.
  voice_worker_stop(*state);
  std::lock_guard lock(log_mutex);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().rfind("ERROR xxxx", 0), 0u);
  // A piece holds at most 8192 bytes, and "ERROR " adds six.
  for (const auto& l : log)
    EXPECT_LE(l.size(), 8192u + 6u);
}

// A long line of the worker's error output is cut between characters: every piece is whole
// UTF-8 and together they are the line.
TEST_F(VoiceSpeech, LongErrorLinesAreCutBetweenCharacters) {
  ASSERT_EQ(prepare("en").at("status"), "ready");
  {
    FaultScope fault("stderr_utf8");
    auto r = speak(kLap);
    ASSERT_TRUE(r) << r.error().code;
  }
  voice_worker_stop(*state);
  std::string joined;
  std::lock_guard lock(log_mutex);
  // The line has 1 + 5000 * 2 + 1 = 10002 bytes, more than one piece of 8192 can hold.
  ASSERT_GE(log.size(), 2u);
  for (const auto& l : log) {
    ASSERT_EQ(l.rfind("ERROR ", 0), 0u) << l;
    EXPECT_TRUE(core::utf8_valid(l)) << l.size();
    joined += l.substr(6);
  }
  // The single "x" shifts the two-byte characters to odd offsets. One of them covers bytes 8191
  // and 8192, so a cut after exactly 8192 bytes would split it.
  std::string expected = "x";
  for (int i = 0; i < 5000; ++i)
    expected += "\xC3\xA9";
  EXPECT_EQ(joined, expected + "\n");
}

TEST_F(VoiceSpeech, StopFlagRefusesWork) {
  state->stop = true;
  auto answer = engineer_packages_route(state, "en");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, R"({"detail":"Voice preparation cancelled"})");
  // The language is checked before the stop flag, so an unknown one still answers 422 during
  // shutdown.
  auto unknown = engineer_packages_route(state, "xx");
  EXPECT_EQ(unknown.status, 422u);
  EXPECT_EQ(unknown.body, R"({"detail":"Unsupported language"})");
  // Neither refusal may leave a record behind.
  EXPECT_TRUE(state->packages.lock()->empty());
}

TEST(SpeechWorker, RefusesToRunWithoutItsEnvironment) {
  // The program inherits this process's environment, so the variable must not be set for the
  // tests.
  auto run = voice::test::run_program(voice::test::bin_dir() / "quillstep-voice", {"--voices", "/tmp"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("QUILLSTEP_VOICE_ISOLATED must be set to 1"), std::string::npos)
      << run.err;
}

// The service's voice record: prepared from the built-in manifest, logging through the service's
// log, and stopped at shutdown so that later work is refused.
TEST(VoiceService, PrepareAndStop) {
  voice::test::TempDir dir;
  auto record = std::make_shared<service::VoiceState>();
  record->voices_dir = dir.path / "voices";
  std::vector<std::string> lines;
  record->log = [&](std::string_view level, std::string_view m) {
    lines.push_back(std::string(level) + " " + std::string(m));
  };
  ASSERT_TRUE(voice_service_prepare(*record));
  VoiceStateHandle state = voice_state_of(*record);
  ASSERT_TRUE(state);
  // Preparing the record touches no folder, and neither may the cleanup below when there is
  // nothing to clean.
  EXPECT_FALSE(fs::exists(dir.path / "voices"));
  state->log_line("INFO", "hello");
  EXPECT_EQ(lines, std::vector<std::string>{"INFO hello"});
  EXPECT_TRUE(voice_service_spawn_cleanup(record));
  EXPECT_FALSE(fs::exists(dir.path / "voice-runtime"));
  voice_service_stop(*record);
  EXPECT_TRUE(state->stop.load());
  EXPECT_EQ(engineer_packages_route(state, "en").status, 503u);
}
