// The vault transfers against the stand-in community service: what an upload sends and how its
// answers are judged, how a download is checked, and the whole round on the real service: a
// session sent to the vault and restored into another data folder on the same account.
#include "vault_standin.hpp"

#include "../api/api_support.hpp"

#include "api/archive_load.hpp"
#include "api/export.hpp"
#include "community/vault.hpp"

using namespace quill;
using namespace quill::community::testing;

namespace {

class VaultTest : public CommunityFixture {};

// Both paths serve as keys in the control file. The upload path is also compared with logged
// targets, and with a record id and "/download/" appended it forms the target that the download
// pattern covers with its "*".
const std::string kUploadPath = "/api/desktop/vault/records/";
const std::string kDownloadPattern = "/api/desktop/vault/records/*/download/";

// Builds a control text with one path and its switches. `sw` is pasted in unquoted, so it must
// already be valid JSON: the upload path with {"mode":"drop"} becomes
// {"/api/desktop/vault/records/":{"mode":"drop"}}. Writing it replaces the whole control file, so
// switches from an earlier case do not add up.
std::string control_for(const std::string& path, const std::string& sw) {
  return "{\"" + path + "\":" + sw + "}";
}

TEST_F(VaultTest, UploadStreamsTheFileWithItsLengthAndJudgesTheAnswerByItsBody) {
  const SignedIn s = standin_sign_in("vault-upload");
  ASSERT_FALSE(s.token.empty());
  const fs::path file = root_ / "run.quillstep";
  write_text(file, std::string(5000, 'r'));
  Standin& standin = Standin::get();

  // Taken after the sign-in, which is a logged request too, so that log_since returns the upload
  // alone.
  const std::size_t before = standin.log_size();
  auto ok = community::vault_upload(s.token, file);
  ASSERT_TRUE(ok) << ok.error().code;
  EXPECT_EQ(json::get_string(*ok, "status"), "queued");
  auto sent = standin.log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  // A reference into sent[0], so `sent` has to stay alive and unchanged while the headers are
  // checked.
  const json::object& headers = sent[0].at("headers").as_object();
  EXPECT_EQ(sent[0].at("method"), "POST");
  EXPECT_EQ(sent[0].at("target"), json::value(kUploadPath));
  EXPECT_EQ(headers.at("content-length"), "5000");
  EXPECT_EQ(headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(headers.at("authorization"), json::value("Bearer " + s.token));
  EXPECT_FALSE(headers.contains("accept"));
  EXPECT_FALSE(headers.contains("user-agent"));
  // Together with the content-length of 5000 this shows that the size is declared up front and the
  // body is not sent in chunks.
  EXPECT_FALSE(headers.contains("transfer-encoding"));
  EXPECT_EQ(json::as_int(sent[0].at("body_bytes")), 5000); // the stand-in logs binary bodies by size

  struct Case {
    const char* name;
    std::string sw;
    int status;
    const char* code; // "" for success
  };
  // Once the body has gone out, a dropped connection or an answer without a usable job id and
  // "queued" cannot tell whether the record was taken, so these cases expect
  // "vault_transfer_uncertain" rather than a plain failure. The wrong_type case expects that code
  // too, and not "invalid_community_response", which shows that the content type label alone does
  // not decide.
  const std::vector<Case> cases = {
      {"braced upper-case job id", R"({"job_id":"{0B5E7C3E-8F1D-4C52-9A47-2F0E6F1D2A10}"})", 200,
       ""},
      {"job id not a UUID", R"({"job_id":"job-1"})", 502, "vault_transfer_uncertain"},
      {"status other than queued", R"({"status":"stored"})", 502, "vault_transfer_uncertain"},
      {"dropped after the body", R"({"mode":"drop"})", 502, "vault_transfer_uncertain"},
      {"missing endpoint", R"({"mode":"html404"})", 409, "website_update_required"},
      {"server error", R"({"mode":"error500"})", 502, "server_error"},
      {"refused token", R"({"mode":"unauthorized"})", 401, "invalid_token"},
      {"forbidden", R"({"mode":"rate_limited"})", 403, "rate_limited"},
      {"redirect", R"({"mode":"redirect"})", 502, "invalid_community_response"},
      {"answer over 64 KiB", R"({"mode":"oversize","limit":65536})", 502,
       "invalid_community_response"},
      {"JSON labelled as text, judged by its body", R"({"mode":"wrong_type"})", 502,
       "vault_transfer_uncertain"},
  };
  // Each round sends the same file again under a new switch. The last switch stays in the control
  // file until TearDown resets it.
  for (const Case& c : cases) {
    standin.control_text(control_for(kUploadPath, c.sw));
    auto answer = community::vault_upload(s.token, file);
    if (c.status == 200) {
      // The streamed error is evaluated only if the expectation fails, so error() is not called on
      // a successful answer.
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().code;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().status, c.status) << c.name;
      EXPECT_EQ(answer.error().code, c.code) << c.name;
    }
  }
}

// The size limits apply to the file on disk before any connection is made, so the proof is a
// request log that has not grown. The log size is noted after the sign-in for that reason.
TEST_F(VaultTest, UploadSizesOutsideTheVaultsBoundsAreRefusedUnsent) {
  const SignedIn s = standin_sign_in("vault-sizes");
  Standin& standin = Standin::get();
  const std::size_t before = standin.log_size();
  const fs::path empty = root_ / "empty.quillstep", large = root_ / "large.quillstep";
  write_text(empty, "");
  write_text(large, "");
  // Growing an empty file sets its length to one byte over the limit without the test having to
  // build that many bytes in memory.
  fs::resize_file(large, community::kVaultRecordMaxBytes + 1);
  for (const fs::path& file : {empty, large}) {
    auto answer = community::vault_upload(s.token, file);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (core::ApiError{413, "storage_quota_exceeded"}));
  }
  // A file that cannot be read is told apart from one of a wrong size: it gives 500
  // "export_read_failed" and not the 413 of the quota.
  auto missing = community::vault_upload(s.token, root_ / "none.quillstep");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (core::ApiError{500, "export_read_failed"}));
  EXPECT_EQ(standin.log_size(), before);
}

TEST_F(VaultTest, DownloadIsCheckedAgainstItsDigestAndLength) {
  const SignedIn s = standin_sign_in("vault-download");
  const fs::path file = root_ / "run.quillstep";
  const std::string bytes = "recording bytes " + std::string(3000, 'q');
  write_text(file, bytes);
  auto uploaded = community::vault_upload(s.token, file);
  ASSERT_TRUE(uploaded);
  // The job id of the upload doubles as the record id of the download. value() throws when the id
  // is missing, which ends the test here instead of asking for an empty id.
  const std::string id(json::get_string(*uploaded, "job_id").value());
  Standin& standin = Standin::get();

  const std::size_t before = standin.log_size();
  auto plain = community::vault_download(s.token, id);
  ASSERT_TRUE(plain) << plain.error().code;
  EXPECT_EQ(*plain, bytes);
  auto sent = standin.log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("target"), json::value(kUploadPath + id + "/download/"));
  const json::object& headers = sent[0].at("headers").as_object();
  EXPECT_FALSE(headers.contains("accept"));
  EXPECT_FALSE(headers.contains("user-agent"));

  // As with the upload, 200 marks success, and here the bytes are compared as well. The other rows
  // name the ApiError expected from vault_download.
  struct Case {
    const char* name;
    std::string sw;
    int status;
    const char* code;
  };
  // The digest is compared without regard to letter case, but it must have its full length, and
  // the answer must state a length that the body then meets. Refusals are not mapped as for an
  // upload: the unauthorized mode gives "unauthorized" here and "invalid_token" there, and
  // error500 keeps status 500 instead of turning into 502.
  const std::vector<Case> cases = {
      {"digest in capitals", R"({"mode":"digest_upper"})", 200, ""},
      {"digest of other bytes", R"({"mode":"digest_mismatch"})", 502, "invalid_record"},
      {"63-digit digest", R"({"mode":"digest_63"})", 502, "invalid_record"},
      {"chunked without a length", R"({"mode":"chunked"})", 502, "invalid_record"},
      {"one byte short of its length", R"({"mode":"short"})", 502, "invalid_record"},
      {"refused token", R"({"mode":"unauthorized"})", 401, "unauthorized"},
      {"server error", R"({"mode":"error500"})", 500, "download_unavailable"},
  };
  for (const Case& c : cases) {
    standin.control_text(control_for(kDownloadPattern, c.sw));
    auto answer = community::vault_download(s.token, id);
    if (c.status == 200) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().code;
      EXPECT_EQ(*answer, bytes);
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().status, c.status) << c.name;
      EXPECT_EQ(answer.error().code, c.code) << c.name;
    }
  }
  // The last case left error500 switched on. Without this reset the unknown id would be answered
  // with "download_unavailable" and not with 404.
  standin.control_text("{}");
  auto unknown = community::vault_download(s.token, "0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (core::ApiError{404, "vault_record_not_found"}));
}

// Looks only at the direct entries of `folder`, which must exist, since directory_iterator throws
// otherwise.
bool export_left_in(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".record-export-")) return true;
  return false;
}

// A session goes to the vault from one data folder and comes back into another one on the same
// account, through the real service's routes.
TEST_F(VaultTest, SessionRoundTripsThroughTheVaultOnTheRealService) {
  const fs::path first = root_ / "first", second = root_ / "second";
  json::array rows;
  rows.push_back(generated_session("s1", 2, 120));
  // The only lap of this session is marked partial. The upload accepts such a session, but the
  // restore further down has to refuse it because no complete lap is left to import.
  json::object partial = generated_session("partial", 1, 60);
  partial["laps"].as_array()[0].as_object()["is_partial"] = true;
  rows.push_back(std::move(partial));
  seed_archive(first, rows);
  Standin& standin = Standin::get();

  // Declared outside the block because the first service ends with it, while the restores on the
  // second one need both ids.
  std::string job;
  std::string partial_job;
  {
    Host host(first);
    ASSERT_GT(host.ready().port, 0);
    // Host::call already sends the service's own bearer token, so this "unauthorized" is about the
    // community sign-in, which has not happened yet.
    EXPECT_EQ(detail_of(host.call("POST", "/api/community/vault/upload", R"({"session_id":"s1"})")),
              "unauthorized");
    ASSERT_EQ(host.sign_in("vault-owner").status, 200) << host.sign_in("vault-owner").text;
    auto up = host.call("POST", "/api/community/vault/upload", R"({"session_id":"s1"})");
    ASSERT_EQ(up.status, 200) << up.text;
    EXPECT_EQ(json::get_string(up.body, "status"), "queued");
    job = std::string(json::get_string(up.body, "job_id").value_or(""));
    EXPECT_FALSE(export_left_in(first));
    auto part = host.call("POST", "/api/community/vault/upload", R"({"session_id":"partial"})");
    ASSERT_EQ(part.status, 200) << part.text;
    partial_job = std::string(json::get_string(part.body, "job_id").value_or(""));

    // A failed transfer leaves no export file either.
    standin.control_text(control_for(kUploadPath, R"({"mode":"drop"})"));
    auto dropped = host.call("POST", "/api/community/vault/upload", R"({"session_id":"s1"})");
    EXPECT_EQ(dropped.status, 502);
    EXPECT_EQ(detail_of(dropped), "vault_transfer_uncertain");
    EXPECT_FALSE(export_left_in(first));

    struct Case {
      const char* name;
      std::string control;
      std::string body;
      int status;
      const char* code;
    };
    // The first row shows the order of the checks: its body "{}" lacks a session id, yet a vault
    // that is switched off answers 409 first. The same body with the vault on gives 400.
    const std::vector<Case> cases = {
        {"vault switched off, empty body",
         control_for("/api/desktop/vault/", R"({"service_enabled":false})"), "{}", 409,
         "vault_disabled"},
        {"not opted in", control_for("/api/desktop/vault/", R"({"enabled":false})"),
         R"({"session_id":"s1"})", 409, "vault_opt_in_required"},
        {"no session id", "{}", "{}", 400, "invalid_request"},
        // The export document answers the run read's own 404 for a session it does not hold.
        {"unknown session", "{}", R"({"session_id":"nope"})", 404, "session_not_found"},
        {"body not JSON", "{}", "session", 400, "invalid_request"},
    };
    for (const Case& c : cases) {
      standin.control_text(c.control);
      auto answer = host.call("POST", "/api/community/vault/upload", c.body);
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text;
      EXPECT_EQ(detail_of(answer), c.code) << c.name;
    }
    standin.control_text("{}");
  }
  ASSERT_FALSE(job.empty());

  Host host(second);
  // The same user name as on the first service gives the same member id, so the records sent from
  // there belong to this account.
  ASSERT_EQ(host.sign_in("vault-owner").status, 200);
  const std::string restore_body = R"({"record_id":")" + job + R"("})";
  auto restored = host.call("POST", "/api/community/vault/restore", restore_body);
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_FALSE(json::get(restored.body, "already_exists"));
  // Reads the database file directly instead of asking the service. sqlite3 ends its output with a
  // newline, hence "1\n", and the two full laps are the two that generated_session made for "s1".
  EXPECT_EQ(sqlite(second / "player_runs.sqlite3", "SELECT count(*) FROM sessions"), "1\n");
  EXPECT_EQ(sqlite(second / "player_runs.sqlite3", "SELECT count(*) FROM full_laps"), "2\n");
  // The duplicate search compares the archived laps' telemetry digests.
  if (lap_telemetry_service_bound()) {
    auto again = host.call("POST", "/api/community/vault/restore", restore_body);
    ASSERT_EQ(again.status, 200) << again.text;
    EXPECT_EQ(json::get_bool(again.body, "already_exists"), true);
    EXPECT_EQ(sqlite(second / "player_runs.sqlite3", "SELECT count(*) FROM sessions"), "1\n");
  }

  standin.control_text(control_for(kDownloadPattern, R"({"mode":"digest_mismatch"})"));
  auto bad = host.call("POST", "/api/community/vault/restore", restore_body);
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(detail_of(bad), "invalid_record");
  standin.control_text("{}");

  auto no_laps = host.call("POST", "/api/community/vault/restore",
                           R"({"record_id":")" + partial_job + R"("})");
  EXPECT_EQ(no_laps.status, 400);
  EXPECT_EQ(detail_of(no_laps), "import_no_complete_laps");
  // Neither a record id that is not a UUID nor a body that is not an object gets past the request
  // check, so both give 400. The well-formed but unknown UUID below gets as far as the lookup and
  // gives 404.
  for (const std::string& body : {std::string(R"({"record_id":"nope"})"), std::string("[]")}) {
    auto refused = host.call("POST", "/api/community/vault/restore", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(detail_of(refused), "invalid_request") << body;
  }
  auto missing = host.call("POST", "/api/community/vault/restore",
                           R"({"record_id":"0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "vault_record_not_found");
  // Still the one session from the first restore: the bad digest, the record without complete
  // laps, the malformed requests and the unknown id have saved nothing.
  EXPECT_EQ(sqlite(second / "player_runs.sqlite3", "SELECT count(*) FROM sessions"), "1\n");
  for (const auto& entry : fs::directory_iterator(second))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".record-import-"));
}

// The import saves only when the runs that match the record are the same under the lock as on
// the working copy: writes to them on every attempt end in "archive_changed_retry", writes to
// other sessions do not hold the restore up.
TEST_F(VaultTest, RestoreSavesOnlyWhenTheMatchingRunsHeldStill) {
  if (!lap_telemetry_service_bound())
    GTEST_SKIP() << "the duplicate search needs the lap-telemetry service, not bound yet";
  const fs::path data = root_ / "data";
  json::array rows;
  rows.push_back(generated_session("s1", 1, 60));
  seed_archive(data, rows);
  auto loaded = api::service_load_archive_index(data);
  ASSERT_TRUE(loaded) << loaded.error();
  // The state lives in the test process and not in a Host, so the test can replace a service
  // function and write to the archive in the middle of an import.
  const service::ServiceState state = api::testing::service_over(std::move(*loaded));
  const api::ArchiveServices archive = api::api_archive_services();
  auto document = api::session_export_document(state, archive, "s1", std::nullopt);
  ASSERT_TRUE(document) << document.error().code;
  auto file = api::record_export_temp_file("s1", std::move(*document));
  ASSERT_TRUE(file) << file.error().code;
  const std::string bytes = read_text(file->path());
  ASSERT_FALSE(bytes.empty());

  // A write that lands between each attempt's working copy and its comparison.
  auto with_writer = [&](std::function<void(service::ArchiveState&)> write) {
    community::VaultServices services{archive};
    // The lock is released at the end of this statement. The pointer is kept only to tell the live
    // archive from a working copy by address and is not dereferenced later.
    const service::ArchiveState* live = &*state.archive->lock();
    services.archive.run_load_laps = [live, write, &state, base = archive.run_load_laps](
                                         service::ArchiveState& a, const std::string& id) {
      // A different address means that the import is loading from its working copy, and that is
      // the moment to change the live archive. For the live archive itself nothing is written and
      // no lock is taken here, as the comparison already runs under it.
      if (&a != live) write(*state.archive->lock());
      return base(a, id);
    };
    return services;
  };
  int writes = 0;
  // Each write sets a generation id not used before, "generation-1", "generation-2" and so on, so
  // the live archive cannot happen to match an earlier working copy again.
  auto matching_changes = with_writer([&](service::ArchiveState& a) {
    ++writes;
    a.generation_id = "generation-" + std::to_string(writes);
  });
  // Six writes at two loads per attempt make three attempts before the import gives up with 409.
  auto refused = community::vault_import_record(state, matching_changes, bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (core::ApiError{409, "archive_changed_retry"}));
  // Each attempt loads the copy's laps twice: the duplicate search, then the matching runs.
  EXPECT_EQ(writes, 6);

  // Both writers count in the same variable, so it has to be reset before the second import.
  writes = 0;
  auto others_change = with_writer([&](service::ArchiveState& a) {
    ++writes;
    a.session_index["other-" + std::to_string(writes)] = json::object{{"session_id", "other"}};
  });
  // The record was exported from this very archive, so a restore that gets through finds "s1" and
  // reports it as already there. Two writes add "other-1" and "other-2", and neither forces a
  // second attempt.
  auto restored = community::vault_import_record(state, others_change, bytes);
  ASSERT_TRUE(restored) << restored.error().code;
  EXPECT_EQ(json::get_bool(*restored, "already_exists"), true);
  EXPECT_EQ(writes, 2); // one attempt
}

} // namespace
