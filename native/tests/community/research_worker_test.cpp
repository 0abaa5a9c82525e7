// Research worker passes on a real archive and queue, against the HTTPS stand-in: the job
// outcomes, the scan order, the claim, and what stops a pass.
#include "community/research_worker.hpp"

#include "accounts/community_client.hpp"
#include "accounts/credential_writers.hpp"
#include "api/export.hpp"
#include "community/research_actions.hpp"
#include "research_support.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace quill::community {
namespace {

using namespace testing;

class ResearchWorker : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    ASSERT_GT(Standin::get().port, 0);
    Standin::get().control("{}");
    Standin::get().clear_log();
    folder = dir.path / "data";
    fs::create_directories(folder);
    // The test keeps the sending end so that it can stop a pass that is under way; the receiving
    // end goes into the service state below.
    auto [tx, rx] = service::shutdown_channel();
    sender.emplace(std::move(tx));
    service::ArchiveState archive;
    archive.data_folder = folder;
    // The archive state points at `folder`, which write_archive and queue() also use, so the
    // worker sees exactly the rows a test writes and the test reads the queue the worker fills.
    state.emplace(service::ServiceState{
        .data_dir = dir.path,
        .token = {},
        .profile_gate = std::make_shared<service::ProfileGate>(),
        .archive = std::make_shared<service::ArchiveStateLock>(std::move(archive)),
        .live_events = service::LiveEventSender(),
        .shutdown = rx,
        .log = {},
        .telemetry = std::make_shared<service::TelemetryRuntimeLock>(),
        .api_lock_a = {},
        .api_lock_b = {},
        .relay_settings = {},
        .community_client = {},
        .voice = {},
        .storage_failed = {},
        .snapshots = {},
        .overlay = {},
        .obs_control = {},
        .local_profiles = {},
        .lap_telemetry_cache = {}});
    // The worker reaches the export through this hook. The real export is used, with its arguments
    // packed into an ExportDocument and only the temporary file taken from its result.
    services.record_export_temp_file =
        [](const std::string& id, json::object document, archive::Db snapshot,
           const fs::path& in) -> std::expected<core::TempFile, ApiError> {
      auto file = api::record_export_temp_file(
          id, api::ExportDocument{std::move(document), std::move(snapshot), in});
      if (!file) return std::unexpected(file.error());
      return std::move(file->file);
    };
    // A short pause keeps the paced uploads from slowing the tests.
    services.limits.pause = std::chrono::milliseconds(5);
  }
  // Runs even when an ASSERT has ended the test early, so answers set by one test do not reach the
  // next.
  void TearDown() override { Standin::get().control("{}"); }

  fs::path queue() const { return folder / "research-queue.sqlite3"; }
  // Enrols a research guest through the research action and opens its policy to every session.
  void enrol_guest() {
    service::ArchiveState archive;
    archive.data_folder = folder;
    auto enrolled = community_research_action(archive, "research-update",
                                              json::parse(R"({"enabled":true})")->as_object());
    ASSERT_TRUE(enrolled) << enrolled.error().code;
    // The sessions have fixed start dates in March 2026, so the policy's start is moved well
    // before them and the result does not depend on the day the test runs.
    sql(queue(), "UPDATE policy SET since='2000-01-01T00:00:00.000000000Z'");
  }
  // The older session is written first, so a scan in row order would not give the newest-first
  // order the tests expect. Lap 2 of the newer session is partial, which leaves one uploadable lap
  // per session.
  void two_finished_sessions() {
    json::array rows;
    rows.push_back(archive_session("older", "2026-03-01T10:00:00.000000Z", "finished",
                                   json::array{archive_lap(1)}));
    rows.push_back(archive_session("newer", "2026-03-02T10:00:00.000000Z", "finished",
                                   json::array{archive_lap(1), archive_lap(2, true)}));
    ASSERT_TRUE(write_archive(folder, std::move(rows)));
  }
  std::expected<json::object, ApiError> pass() { return research_worker_pass(*state, services); }
  // Gives one text per job in insertion order. A job without an error ends in a bare colon, as in
  // "newer:1:done:".
  std::vector<std::string> jobs() {
    return sql_texts(queue(), "SELECT session||':'||lap||':'||status||':'||error FROM queue "
                              "ORDER BY rowid");
  }

  // Declared first and so destroyed last: the folder is removed only after the service state and
  // the sender are gone.
  TempDir dir;
  fs::path folder;
  std::optional<service::ShutdownSender> sender;
  std::optional<service::ServiceState> state;
  ResearchWorkerServices services;
};

TEST_F(ResearchWorker, WithoutCredentialsAPassDoesNothing) {
  two_finished_sessions();
  auto r = pass();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Without a credential the pass must not even create the queue database, although the archive
  // has sessions to offer.
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_TRUE(Standin::get().log().empty());
}

TEST_F(ResearchWorker, PassesScanNewerClosedSessionsFirstAndUploadALapEach) {
  two_finished_sessions();
  enrol_guest();
  Standin::get().clear_log();
  auto first = pass();
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->at("status"), "stored");
  EXPECT_EQ(jobs(), std::vector<std::string>{"newer:1:done:"});
  auto second = pass();
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(jobs(), (std::vector<std::string>{"newer:1:done:", "older:1:done:"}));
  EXPECT_EQ(sql_texts(queue(), "SELECT session FROM scanned ORDER BY rowid"),
            (std::vector<std::string>{"newer", "older"}));
  // Each upload was a status query that found nothing, then the paced body.
  const auto uploads = Standin::get().requests("/api/desktop/research/records/");
  // Two laps, each with one GET and one POST, make four requests.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].at("method"), "GET");
  EXPECT_EQ(uploads[1].at("method"), "POST");
  EXPECT_GT(uploads[1].at("body_bytes").to_number<std::int64_t>(), 0);
  // Nothing left: the next pass asks for the state and stops.
  auto third = pass();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_FALSE(fs::exists(folder / ".record-export-tmp"));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".record-export")) << e.path();
}

TEST_F(ResearchWorker, JobOutcomesFollowTheStatusQueryAndTheUpload) {
  two_finished_sessions();
  enrol_guest();
  const std::string records = "/api/desktop/research/records/";
  struct Case {
    std::string control;
    std::string job; // the newer session's lap 1 afterwards
    bool uploaded;
  };
  // The first four cases set the answer to the status query. The last two set post_only, so the
  // query is answered as usual and only the upload meets the fault. An expired upload is sent
  // again, a digest mismatch leaves the job new with its error noted, and a 404 fails it with the
  // service's detail text.
  const std::vector<Case> cases = {
      {R"({"record_status":{"status":"stored","error":""},"post_only":false})", "done:", false},
      {R"({"record_status":{"status":"processing","error":""}})", "queued:", false},
      {R"({"record_status":{"status":"failed","error":"rejected"}})", "failed:rejected", false},
      {R"({"record_status":{"status":"failed","error":"upload_expired"}})", "done:", true},
      {R"({"mode":"digest_mismatch","post_only":true})", "new:digest_mismatch", true},
      {R"({"raw":{"status":404,"body":"{\"detail\":\"gone\"}"},"post_only":true})", "failed:gone",
       true},
  };
  for (const Case& c : cases) {
    // Both tables are emptied so that the same lap is found and queued afresh for each case; the
    // policy and the guest's credential stay.
    sql(queue(), "DELETE FROM queue; DELETE FROM scanned");
    // Builds one object keyed by the path, such as
    // {"/api/desktop/research/records/":{"mode":"digest_mismatch","post_only":true}}.
    Standin::get().control(R"({")" + records + R"(":)" + c.control + "}");
    Standin::get().clear_log();
    (void)pass();
    const auto rows = jobs();
    ASSERT_FALSE(rows.empty()) << c.control;
    EXPECT_EQ(rows[0], "newer:1:" + c.job) << c.control;
    bool posted = false;
    for (const auto& line : Standin::get().requests(records))
      posted = posted || line.at("method") == "POST";
    EXPECT_EQ(posted, c.uploaded) << c.control;
  }
}

TEST_F(ResearchWorker, AServerErrorBacksOffTwoThenFourMinutes) {
  two_finished_sessions();
  enrol_guest();
  Standin::get().control(R"({"/api/desktop/research/records/":{"mode":"error500"}})");
  for (std::int64_t delay : {120, 240}) {
    // The clock is read before and after the pass, so retry_at must lie between the two readings
    // plus the delay, however long the pass takes.
    const std::int64_t before = std::time(nullptr);
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError{500, "server_error"}));
    const std::int64_t at = sql_int(queue(), "SELECT retry_at FROM queue WHERE session='newer'");
    EXPECT_GE(at, before + delay);
    EXPECT_LE(at, std::time(nullptr) + delay);
    // Makes the job due at once. The attempts count is left alone, which is why the second failure
    // waits 240 seconds instead of 120.
    sql(queue(), "UPDATE queue SET retry_at=0");
  }
  EXPECT_EQ(sql_int(queue(), "SELECT attempts FROM queue WHERE session='newer'"), 2);
}

TEST_F(ResearchWorker, APartialLapFailsAndAShutdownLeavesTheJobAsItWas) {
  two_finished_sessions();
  enrol_guest();
  const auto generation = sql_texts(queue(), "SELECT generation FROM policy")[0];
  // Marks both sessions as scanned, so the queue holds only the jobs this test adds by hand.
  sql(queue(), "INSERT INTO scanned VALUES('guest','" + generation +
                   "','newer');"
                   "INSERT INTO scanned VALUES('guest','" +
                   generation + "','older')");
  // Lap 2 is the partial one, which the scan would not have queued.
  ASSERT_TRUE(research_job_enqueue(folder, "guest", generation, "newer", 2));
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{404, "session_or_lap_not_found"}));
  EXPECT_EQ(jobs(), std::vector<std::string>{"newer:2:failed:session_or_lap_not_found"});

  ASSERT_TRUE(research_job_enqueue(folder, "guest", generation, "older", 1));
  // The upload is under way (the stand-in holds it) when the stop comes.
  Standin::get().clear_hold();
  Standin::get().control(
      R"({"/api/desktop/research/records/":{"hold_body":0,"post_only":true}})");
  std::thread stopper([&] {
    Standin::get().wait_marker("held");
    sender->send(true);
  });
  r = pass();
  stopper.join();
  Standin::get().release_body();
  EXPECT_TRUE(Standin::get().wait_marker("ended"));
  Standin::get().clear_hold();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{503, "research_cancelled"}));
  EXPECT_EQ(jobs()[1], "older:1:new:");
  // A stopped upload does not count as an attempt.
  EXPECT_EQ(sql_int(queue(), "SELECT attempts FROM queue WHERE session='older'"), 0);
}

TEST_F(ResearchWorker, TheOwnerFollowsTheCredentialFileNotTheTokensLook) {
  two_finished_sessions();
  enrol_guest();
  const auto generation = sql_texts(queue(), "SELECT generation FROM policy")[0];
  // An account whose token happens to look like a guest's, and whose own policy is enabled.
  ASSERT_TRUE(accounts::credential_delete(folder / "research-guest.dpapi"));
  ASSERT_TRUE(accounts::credential_save(folder / "community-token.dpapi",
                                        "qs_" + std::string(64, 'a'), "Driver", 5));
  // The account, member 5, gets its own enabled policy row, since the guest's row belongs to
  // another owner.
  sql(queue(),
      "INSERT INTO policy VALUES('5','" + generation + "',1,'2000-01-01T00:00:00.000000000Z')");
  Standin::get().clear_log();
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{401, "invalid_token"})); // the stand-in knows no such account
  EXPECT_EQ(sql_texts(queue(), "SELECT DISTINCT owner FROM queue"), std::vector<std::string>{"5"});
}

TEST_F(ResearchWorker, ALeftoverGuestIsClaimedAndNothingElseHappensThatPass) {
  two_finished_sessions();
  enrol_guest();
  ASSERT_TRUE(pass()); // one job done as the guest
  auto login =
      accounts::community_request("/api/desktop/login/", std::nullopt,
                                  R"({"username":"Worker","password":"pw"})", false, 65'536);
  ASSERT_TRUE(login);
  const std::uint64_t member = login->at("account").at("member_id").to_number<std::uint64_t>();
  ASSERT_TRUE(accounts::credential_save(folder / "community-token.dpapi",
                                        login->at("token").as_string(), "Worker", member));
  Standin::get().clear_log();
  auto r = pass();
  ASSERT_TRUE(r) << r.error().code;
  const auto lines = Standin::get().log();
  // The claim is the only request: the older session's lap is still waiting, yet it is not
  // uploaded in this pass.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("target"), "/api/desktop/research/claim/");
  EXPECT_FALSE(fs::exists(folder / "research-guest.dpapi"));
  EXPECT_EQ(sql_texts(queue(), "SELECT owner FROM queue"),
            std::vector<std::string>{std::to_string(member)});
  // The next pass works under the account.
  auto next = pass();
  ASSERT_TRUE(next) << next.error().code;
  // The two are the guest's job, now under the account, and the older session's lap uploaded by
  // this pass.
  EXPECT_EQ(sql_int(queue(), "SELECT count(*) FROM queue WHERE owner='" + std::to_string(member) +
                                 "' AND status='done'"),
            2);
}

TEST_F(ResearchWorker, AReplayOrABusyEngineStopsThePassBeforeAnyFile) {
  enrol_guest();
  Standin::get().clear_log();
  {
    auto engine = state->telemetry->lock();
    // The engine's lock is held by this same thread, so the pass has to report it as busy at once;
    // waiting for it would never end.
    EXPECT_EQ(pass().error(), (ApiError{409, "recording_active"}));
    engine->engine.replay = json::object{{"active", true}};
  }
  auto r = pass();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  {
    auto gate = state->profile_gate->lock();
    // The replay is still set here, so getting profile_busy and not an empty answer shows that the
    // gate is tried before the replay is looked at.
    EXPECT_EQ(pass().error(), (ApiError{409, "profile_busy"}));
  }
  EXPECT_TRUE(Standin::get().log().empty());
}

} // namespace
} // namespace quill::community
