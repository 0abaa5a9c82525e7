// Record sync against the stand-in community service: the push of an archived run on the real
// service (first push, re-push, a block read back, uploads held while the service keeps
// answering), the checks of the service's answers, and the route's own refusals.
#include "vault_standin.hpp"

#include "api/archive_load.hpp"
#include "community/record_sync.hpp"

#include <future>
#include <thread>

using namespace quill;
using namespace quill::community::testing;

namespace {

class RecordSyncTest : public CommunityFixture {};

// The revision is what the caller believes the service holds: 0 for a record that is not there
// yet, 1 after its first push.
json::object push_body(const std::string& record, const std::string& session, std::uint64_t rev) {
  json::object body;
  body["record_id"] = record;
  body["session_id"] = session;
  body["expected_revision"] = rev;
  return body;
}

TEST_F(RecordSyncTest, PushUploadsOnlyWhatIsMissingAndBlocksReadBackOnTheRealService) {
  const fs::path data = root_ / "data";
  json::array rows;
  rows.push_back(generated_session("s1", 2, 150));
  rows.push_back(generated_session("s2", 1, 90));
  seed_archive(data, rows);
  Standin& standin = Standin::get();
  Host host(data);
  ASSERT_EQ(host.sign_in("sync-owner").status, 200);
  // A fresh id guarantees that the service has no such record, which the expected revision 0 and
  // the resulting revision 1 both depend on.
  const std::string kRecord = fresh_uuid();
  const std::string body = json::write_compact(push_body(kRecord, "s1", 0));

  auto first = host.call("POST", "/api/community/records/push", body);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(json::get_int(first.body, "revision"), 1);
  EXPECT_GT(json::get_int(first.body, "uploaded_blocks").value_or(0), 0);
  EXPECT_GT(json::get_int(first.body, "uploaded_bytes").value_or(0), 0);

  // Taken after the first push, so its prepare, uploads and commit stay out of the count for the
  // re-push.
  const std::size_t before = standin.log_size();
  // The same session goes up again, now with expected revision 1. Since nothing changed, the
  // revision stays at 1 instead of moving to 2.
  auto again = host.call("POST", "/api/community/records/push",
                         json::write_compact(push_body(kRecord, "s1", 1)));
  ASSERT_EQ(again.status, 200) << again.text;
  // Comparing the whole object also fails on an additional member, which separate field checks
  // would let through.
  EXPECT_EQ(again.body,
            json::parse(R"({"revision":1,"uploaded_bytes":0,"uploaded_blocks":0})").value());
  auto sent = standin.log_since(before);
  ASSERT_EQ(sent.size(), 1u); // the prepare alone
  EXPECT_EQ(sent[0].at("target"), json::value("/api/desktop/records/" + kRecord + "/prepare/"));
  const json::object& headers = sent[0].at("headers").as_object();
  EXPECT_EQ(headers.at("user-agent"), "QuillStep Desktop");
  EXPECT_EQ(headers.at("content-type"), "application/json");
  EXPECT_FALSE(headers.contains("accept"));

  // The second lap's first block decodes to the rows the archive holds for that lap.
  auto manifest =
      host.call("POST", "/api/community/records/manifest", R"({"record_id":")" + kRecord + R"("})");
  ASSERT_EQ(manifest.status, 200) << manifest.text;
  // Points into manifest.body, so that response must stay alive and unmodified while the pointer
  // is used. Null after the loop means that no entry had lap number 2.
  const json::value* lap2 = nullptr;
  for (const json::value& entry : manifest.body.at("manifest").at("laps").as_array())
    if (json::get_int(entry.at("metadata"), "lap_number") == 2) lap2 = &entry;
  ASSERT_NE(lap2, nullptr);
  const std::string sha(lap2->at("blocks").as_array().at(0).at("sha256").as_string());
  auto block =
      host.call("POST", "/api/community/records/block",
                R"({"record_id":")" + kRecord + R"(","sha256":")" + sha + R"(","revision":1})");
  ASSERT_EQ(block.status, 200) << block.text.substr(0, 300);
  auto snapshot = archive::archive_open_snapshot(data / "player_runs.sqlite3");
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto table = archive::archive_read_full_lap(*snapshot, "s1", 2);
  ASSERT_TRUE(table && table->is_object());
  EXPECT_EQ(block.body.at("columns"), table->at("columns"));
  const json::array& decoded_rows = block.body.at("rows").as_array();
  const json::array& stored_rows = table->at("rows").as_array();
  // The first block must hold as many rows as the whole stored lap, so the generated lap has to
  // stay small enough for one block. A longer lap split over several would fail here.
  ASSERT_EQ(decoded_rows.size(), stored_rows.size());
  // Rows are compared as compact text, and the first difference ends the test with its row index.
  for (std::size_t i = 0; i < stored_rows.size(); ++i)
    ASSERT_EQ(json::write_compact(decoded_rows[i]), json::write_compact(stored_rows[i]))
        << "row " << i;
  // The digest is still valid, but the record stands at revision 1, so asking with revision 0 is
  // answered as a conflict.
  auto stale =
      host.call("POST", "/api/community/records/block",
                R"({"record_id":")" + kRecord + R"(","sha256":")" + sha + R"(","revision":0})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(detail_of(stale), "revision_conflict");

  // An upload the stand-in holds: the archive stays free, so the service answers meanwhile.
  standin.clear_hold();
  // The wildcards cover the object uploads of any record, so the push below is caught without
  // knowing its upload path.
  standin.control_text(R"({"/api/desktop/records/uploads/*/objects/*/":{"hold_body":0}})");
  const std::string other = fresh_uuid();
  // The push runs on its own thread. The destructor of a future from std::async waits for its
  // task, so leaving the test before release_body would block on the held upload. That is why the
  // checks up to the release are EXPECT and not ASSERT, which would return early.
  auto held = std::async(std::launch::async, [&] {
    return host.call("POST", "/api/community/records/push",
                     json::write_compact(push_body(other, "s2", 0)));
  });
  // The result is kept and checked after the release, so a missed marker still lets the push
  // finish.
  const bool holding = standin.wait_marker("held");
  auto health = host.call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  // This one writes as well as reads, so it would stall or fail if the waiting push kept the
  // archive locked.
  auto favorite = host.call("PUT", "/api/runs/s1/favorite", R"({"is_favorite":true})");
  EXPECT_EQ(favorite.status, 200) << favorite.text;
  // The live socket has to deliver too: the client's output must contain a "text" member while the
  // upload is pending.
  auto events = run_capture(
      "/usr/bin/python3 " + std::string(QUILL_SOURCE_DIR) +
      "/native/tests/service/ws_client.py 'ws://127.0.0.1:" + std::to_string(host.ready().port) +
      "/ws/live?access_token=" + host.ready().token + "' --frames 1 --seconds 60");
  EXPECT_NE(events.find("\"text\""), std::string::npos) << events;
  // A wait of zero seconds just polls. A timeout here proves that the push was still running, so
  // the answers above came during the upload and not after it.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  standin.release_body();
  EXPECT_TRUE(holding);
  auto done = held.get();
  EXPECT_EQ(done.status, 200) << done.text;
  // Session s2 was generated with one lap, which makes one block to upload.
  EXPECT_EQ(json::get_int(done.body, "uploaded_blocks"), 1);
  standin.control_text("{}");
  standin.clear_hold();
}

// Calls the sync function with a token and no Host or archive, so the codes seen here come from
// the sync code itself and not from the route around it.
TEST_F(RecordSyncTest, ServiceAnswersAreCheckedBeforeAnythingIsTakenFromThem) {
  const SignedIn s = standin_sign_in("sync-checks");
  const std::string kRecord = fresh_uuid();
  Standin& standin = Standin::get();
  const json::value run = generated_session("checks", 1, 60);
  // The body must be a valid JSON object, since the parse result is used unchecked. A null run
  // stands for a push without a session.
  auto call = [&](const std::string& action, const std::string& body_text,
                  const json::value* r = nullptr) {
    return community::record_sync_run(s.token, action, json::parse(body_text)->as_object(), r);
  };
  // Folds a result into one string such as "422 invalid_revision", so status and code are compared
  // together.
  auto code = [](const community::ApiResult& r) {
    return r ? std::string("ok") : std::to_string(r.error().status) + " " + r.error().code;
  };

  // The list cursor goes out as given; one that is no UUID stays home.
  std::size_t before = standin.log_size();
  EXPECT_EQ(code(call("list", "{}")), "ok");
  EXPECT_EQ(code(call("list", R"({"after":"{5C1D9A4E-2B7F-4E1A-9C3D-7F6E5D4C3B2A}"})")), "ok");
  EXPECT_EQ(code(call("list", R"({"after":"page-2"})")), "422 invalid_record_id");
  auto sent = standin.log_since(before);
  // Three calls but two requests: the cursor "page-2" was refused without an exchange.
  ASSERT_EQ(sent.size(), 2u);
  // A missing cursor still goes out as an empty parameter, and the next one keeps its braces and
  // capitals, neither normalized nor escaped.
  EXPECT_EQ(sent[0].at("target"), "/api/desktop/records/?after=");
  EXPECT_EQ(sent[1].at("target"),
            "/api/desktop/records/?after={5C1D9A4E-2B7F-4E1A-9C3D-7F6E5D4C3B2A}");

  // A record the manifest and block cases read.
  const std::string kept = fresh_uuid();
  // Besides giving the read cases a record at revision 1, this push leaves the run's blocks at the
  // service, which the last push of this test relies on.
  auto made = call("push", R"({"record_id":")" + kept + R"(","expected_revision":0})", &run);
  ASSERT_TRUE(made) << code(made);
  const std::string id = R"("record_id":")" + kRecord + "\"";
  const std::string kept_id = R"("record_id":")" + kept + "\"";
  struct Case {
    const char* name;
    std::string control;
    std::string action;
    std::string body;
    bool with_run;
    std::string expected;
  };
  // The star matches whichever record is pushed, while the manifest path names the kept record
  // exactly.
  const std::string prepare = "/api/desktop/records/*/prepare/";
  const std::string manifest = "/api/desktop/records/" + kept + "/manifest/";
  // Rows are paired to pin both the limits and the order of the checks. "PUSH" with an id gives
  // 404 but without one gives 422, so the id is checked before the action. Revision
  // 9223372036854775806 reaches the service and conflicts there, while one more is refused at
  // home. A charset parameter directly after the media type is accepted, but capitals or a blank
  // before the semicolon are not. A malformed block digest counts as a bad response with 502,
  // whereas a bad block revision is a 422.
  const std::vector<Case> cases = {
      {"push in capitals", "{}", "PUSH", "{" + id + "}", true, "404 unknown_record_sync_action"},
      {"push in capitals without id", "{}", "PUSH", "{}", true, "422 invalid_record_id"},
      {"revision 2^63-1", "{}", "push", "{" + id + R"(,"expected_revision":9223372036854775807})",
       true, "422 invalid_revision"},
      {"revision -1", "{}", "push", "{" + id + R"(,"expected_revision":-1})", true,
       "422 invalid_revision"},
      {"revision 1.5", "{}", "push", "{" + id + R"(,"expected_revision":1.5})", true,
       "422 invalid_revision"},
      {"revision 2^63-2 reaches the service", "{}", "push",
       "{" + id + R"(,"expected_revision":9223372036854775806})", true, "409 revision_conflict"},
      {"no run", "{}", "push", "{" + id + R"(,"expected_revision":0})", false,
       "422 invalid_session_id"},
      {"2,049 missing", "{\"" + prepare + R"(":{"missing":"too_many"}})", "push",
       "{" + id + R"(,"expected_revision":0})", true, "502 invalid_record_sync_response"},
      {"repeated missing", "{\"" + prepare + R"(":{"missing":"repeat"}})", "push",
       "{" + id + R"(,"expected_revision":0})", true, "502 invalid_record_sync_response"},
      {"capital missing", "{\"" + prepare + R"(":{"missing":"upper"}})", "push",
       "{" + id + R"(,"expected_revision":0})", true, "502 invalid_record_sync_response"},
      {"unknown missing", "{\"" + prepare + R"(":{"missing":"unknown"}})", "push",
       "{" + id + R"(,"expected_revision":0})", true, "502 invalid_record_sync_response"},
      {"refused token", "{\"" + prepare + R"(":{"mode":"unauthorized"}})", "push",
       "{" + id + R"(,"expected_revision":0})", true, "401 authentication_required"},
      {"HTML error page", "{\"" + manifest + R"(":{"mode":"html404"}})", "manifest",
       "{" + kept_id + "}", false, "404 record_sync_unavailable"},
      {"JSON with a charset",
       "{\"" + manifest + R"(":{"content_type":"application/json; charset=utf-8"}})", "manifest",
       "{" + kept_id + "}", false, "ok"},
      {"JSON in capitals", "{\"" + manifest + R"(":{"content_type":"APPLICATION/JSON"}})",
       "manifest", "{" + kept_id + "}", false, "502 invalid_record_sync_response"},
      {"blank before the parameter",
       "{\"" + manifest + R"(":{"content_type":"application/json ;charset=utf-8"}})", "manifest",
       "{" + kept_id + "}", false, "502 invalid_record_sync_response"},
      {"block digest in capitals", "{}", "block",
       "{" + kept_id + R"(,"sha256":")" + std::string(64, 'A') + R"(","revision":1})", false,
       "502 invalid_record_sync_response"},
      {"block revision -1", "{}", "block",
       "{" + kept_id + R"(,"sha256":")" + std::string(64, 'a') + R"(","revision":-1})", false,
       "422 invalid_revision"},
      {"record id not a UUID", "{}", "manifest", R"({"record_id":"rec-1"})", false,
       "422 invalid_record_id"},
  };
  // The pushes to kRecord in the table are all expected to fail, so the rows do not build on each
  // other and the record stays absent throughout.
  for (const Case& c : cases) {
    standin.control_text(c.control);
    auto answer = call(c.action, c.body, c.with_run ? &run : nullptr);
    EXPECT_EQ(code(answer), c.expected) << c.name;
    // Reset after each row, so that an altered answer cannot reach the next case or the push after
    // the loop.
    standin.control_text("{}");
  }
  // An empty `missing` goes straight to the commit: a push of the same run to a second record
  // whose blocks the service already holds.
  auto shared =
      call("push", R"({"record_id":")" + fresh_uuid() + R"(","expected_revision":0})", &run);
  ASSERT_TRUE(shared) << code(shared);
  EXPECT_EQ(json::get_int(*shared, "uploaded_blocks"), 0);
  EXPECT_EQ(json::get_int(*shared, "uploaded_bytes"), 0);
  // Revision 1 although nothing was uploaded: the commit alone creates the record.
  EXPECT_EQ(json::get_int(*shared, "revision"), 1);
}

// Uses the route function with a loaded index. The local refusals are proved by a log that has not
// grown, and a final push shows that the same setup does work.
TEST_F(RecordSyncTest, RouteRefusalsComeBeforeAnyExchange) {
  const fs::path data = root_ / "data";
  json::array rows;
  json::object lost = generated_session("lost", 1, 30);
  // A reference into lost, so the edits through it must come before lost is moved into rows.
  json::object& lap = lost["laps"].as_array()[0].as_object();
  lap.erase("full_telemetry");
  // The lap claims one full sample but has no telemetry, which is what makes it unavailable. With
  // a count of 0, as in the "bare" session below, the same gap is acceptable.
  lap["full_sample_count"] = 1;
  rows.push_back(std::move(lost));
  json::object bare = generated_session("bare", 1, 30);
  bare["laps"].as_array()[0].as_object().erase("full_telemetry");
  bare["laps"].as_array()[0].as_object()["full_sample_count"] = 0;
  rows.push_back(std::move(bare));
  seed_archive(data, rows);
  const std::string kRecord = fresh_uuid();
  auto state = api::service_load_archive_index(data);
  ASSERT_TRUE(state) << state.error();
  auto route = [&](const std::string& action, const std::string& body) {
    auto r = community::record_sync_route(*state, action, json::parse(body)->as_object());
    return r ? std::string("ok") : std::to_string(r.error().status) + " " + r.error().code;
  };
  // No credential has been stored in the data folder yet, so even a list is refused.
  EXPECT_EQ(route("list", "{}"), "401 unauthorized");
  const SignedIn s = standin_sign_in("sync-route");
  save_credential(data, s, "sync-route");
  Standin& standin = Standin::get();
  // Taken after the sign-in, so whatever that sends is not counted against the refusals.
  const std::size_t before = standin.log_size();
  const std::string id = R"("record_id":")" + kRecord + R"(","expected_revision":0)";
  EXPECT_EQ(route("push", "{" + id + "}"), "422 invalid_session_id");
  EXPECT_EQ(route("push", "{" + id + R"(,"session_id":"nope"})"), "404 session_not_found");
  EXPECT_EQ(route("push", "{" + id + R"(,"session_id":"lost"})"), "409 full_telemetry_unavailable");
  // "bare" is a session that can be pushed, so the refusal comes from the record id alone.
  EXPECT_EQ(route("push", R"({"record_id":"x","session_id":"bare","expected_revision":0})"),
            "422 invalid_record_id");
  EXPECT_EQ(standin.log_size(), before);
  // A lap without samples goes without telemetry.
  EXPECT_EQ(route("push", "{" + id + R"(,"session_id":"bare"})"), "ok");
}

} // namespace
