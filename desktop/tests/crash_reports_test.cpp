/*
 * Follows an incident through the crash report store: recording, building the report, then sending
 * or dismissing it. The state lives in files of the logs folder (the run marker, the pending
 * incident, the built report), which the tests also inspect directly. A report has to be built
 * before it can be sent, and a successful upload or a dismissal ends the incident. Uploads go to a
 * test HTTPS server whose answer is chosen by the mode in its base address.
 */
#include "core/json.hpp"
#include "desktop/src/crash_reports.hpp"
#include "desktop/src/diagnostics.hpp"
#include "standin.hpp"
#include "test_util.hpp"

#include <sys/stat.h>

#include <thread>

namespace quill::desktop {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Members are built in the order written, so `logs` can use `dir`. `reports` exists before SetUp
// creates the folder, which means that constructing it must not need the folder.
class CrashReports : public ::testing::Test {
protected:
  TempDir dir;
  std::filesystem::path logs = dir.path / "logs";
  Reports reports{logs};
  void SetUp() override { ASSERT_TRUE(create_logs_folder(logs)); }
};

// begin_run gives a false result on each of these calls, including the one that records an
// incident, so the incident is observed through pending_incident.
TEST_F(CrashReports, UncleanExitIsRecordedOnceAndMarkerIsPrivate) {
  EXPECT_FALSE(reports.begin_run());
  EXPECT_FALSE(reports.pending_incident());
  struct stat st {};
  ASSERT_EQ(::stat((logs / "active-run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(logs / "active-run"), "1");
  // The run ended without clearing the marker: the next start records one incident.
  EXPECT_FALSE(reports.begin_run());
  auto first = reports.pending_incident();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "unclean_exit");
  EXPECT_EQ(first->id.size(), 36u);
  // The marker is still there, so this start looks unclean too, but the incident already pending
  // keeps its id.
  EXPECT_FALSE(reports.begin_run());
  EXPECT_EQ(reports.pending_incident()->id, first->id);
  ASSERT_TRUE(reports.clear_active_run());
  EXPECT_FALSE(std::filesystem::exists(logs / "active-run"));
}

// "crash" is not an accepted kind and leaves no trace. Once "native_panic" is pending, a later
// "backend" changes neither its kind nor its id.
TEST_F(CrashReports, FirstIncidentStaysAndUnknownKindsAreIgnored) {
  reports.record_incident("crash");
  EXPECT_FALSE(reports.pending_incident());
  reports.record_incident("native_panic");
  auto first = reports.pending_incident();
  ASSERT_TRUE(first);
  reports.record_incident("backend");
  EXPECT_EQ(reports.pending_incident()->kind, "native_panic");
  EXPECT_EQ(reports.pending_incident()->id, first->id);
  struct stat st {};
  ASSERT_EQ(::stat((logs / "pending-incident.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashReports, PreviewIsBuiltOnceFromRedactedTails) {
  // The filler pushes the log past the size a report takes from it, so only the end can survive.
  // The last lines bring a header with a CRLF ending, a source address and a final line without a
  // line feed.
  spit(logs / "application.log", std::string(100'000 - 40, 'a') +
                                     "\nAuthorization: Bearer secret\r\n"
                                     "at quillstep://app/assets/index-abc123.js:12:34\n"
                                     "last 10.0.0.1");
  reports.record_incident("backend");
  auto id = reports.pending_incident()->id;
  auto first = reports.build_report(id, "0.6.10");
  ASSERT_TRUE(first) << first.error();
  auto parsed = json::parse(*first);
  ASSERT_TRUE(parsed);
  std::string events(*json::get_string(*parsed, "events"));
  EXPECT_EQ(events.rfind("application.log\n", 0), 0u);
  // The CRLF has become a plain line feed, the source keeps its file name and position, and the
  // unfinished last line has gained a line feed.
  EXPECT_NE(events.find("<header redacted>\nat <source>/index-abc123.js:12:34\nlast <ip>\n"),
            std::string::npos)
      << events.substr(events.size() - 200);
  // 73,728 bytes is the bound on the log text; the other 64 leave room for the file name heading.
  EXPECT_LT(events.size(), 73'728u + 64u);
  EXPECT_EQ(json::get_string(*parsed, "os"), "linux");
  EXPECT_EQ(json::get_string(*parsed, "version"), "0.6.10");
  // The log changes after the first build, yet the same id gives the identical text: the report is
  // stored, not built again. What the user previewed is therefore what a later upload can send.
  spit(logs / "application.log", "new line\n");
  EXPECT_EQ(reports.build_report(id, "0.6.10").value(), *first);
  EXPECT_EQ(reports.build_report("other", "0.6.10").error(), "report_not_found");
}

TEST_F(CrashReports, LargeReportLosesItsOldestQuarters) {
  // Line feeds are written as two characters in the JSON text, so the events outgrow the limit.
  std::string log;
  while (log.size() < 73'000) log += "\n";
  // 73,000 line feeds take 146,000 characters once escaped, and the second file holds as many
  // again.
  spit(logs / "application.log", log);
  spit(logs / "application.log.1", log);
  // Each character after redaction: a line feed per line, escaped as "\n" in JSON.
  reports.record_incident("backend");
  auto report = reports.build_report(reports.pending_incident()->id, "0.6.10");
  ASSERT_TRUE(report) << report.error();
  // The returned text and the stored file are both held to the limit.
  EXPECT_LE(report->size(), kReportLimit);
  EXPECT_LE(std::filesystem::file_size(logs / "pending-report.json"), kReportLimit);
}

TEST_F(CrashReports, SendWithoutConsentOrPreviewAndDismiss) {
  testing::HttpsStandin standin;
  UploadTarget target{standin.base("ok") + "/api/desktop/diagnostics/", standin.cert.string()};
  // Nothing is pending yet, so this error shows that consent is checked before the report is
  // looked up.
  EXPECT_EQ(reports.send_report("x", false, target).error(), "report_consent_required");
  reports.record_incident("startup");
  auto id = reports.pending_incident()->id;
  // The incident exists but build_report has not run, so there is nothing to send.
  EXPECT_EQ(reports.send_report(id, true, target).error(), "report_not_found");
  // Dismissing an unknown id succeeds and leaves the pending incident alone.
  ASSERT_TRUE(reports.dismiss("unknown"));
  EXPECT_TRUE(reports.pending_incident());
  ASSERT_TRUE(reports.dismiss(id));
  EXPECT_FALSE(reports.pending_incident());
}

TEST_F(CrashReports, UploadAnswersOfTheEndpoint) {
  testing::HttpsStandin standin;
  // A proxy in the environment is never used for the upload.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  struct Case {
    const char* mode;
    const char* error; // nullptr: accepted
  };
  // The accepting mode has to stay last. Each refusal keeps the incident and its report for the
  // next try, whereas success removes both and would leave later cases nothing to send.
  const Case cases[] = {
      {"limited", "report_rate_limited"},       {"unavailable", "report_server_unavailable"},
      {"redirect", "report_server_unavailable"}, {"oversize", "report_server_unavailable"},
      {"wrongid", "report_server_unavailable"},  {"ok", nullptr},
  };
  reports.record_incident("backend");
  auto id = reports.pending_incident()->id;
  auto preview = reports.build_report(id, "0.6.10");
  ASSERT_TRUE(preview);
  for (const auto& c : cases) {
    // The server's own certificate is passed as the trusted one; without it the connection fails,
    // as the next test shows.
    UploadTarget target{standin.base(c.mode) + "/api/desktop/diagnostics/", standin.cert.string()};
    auto sent = reports.send_report(id, true, target);
    if (c.error) {
      ASSERT_FALSE(sent) << c.mode;
      EXPECT_EQ(sent.error(), c.error) << c.mode;
      EXPECT_TRUE(reports.pending_incident()) << c.mode;
    } else {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(*sent, id);
      EXPECT_FALSE(reports.pending_incident());
      EXPECT_FALSE(std::filesystem::exists(logs / "pending-report.json"));
      // The server received the previewed text byte for byte.
      EXPECT_EQ(slurp(standin.dir.path / "last-report.json"), *preview);
    }
  }
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
}

TEST_F(CrashReports, UntrustedCertificateAndUnconfiguredEndpointFail) {
  testing::HttpsStandin standin;
  reports.record_incident("backend");
  auto id = reports.pending_incident()->id;
  // The report must exist first, otherwise the calls below would end with "report_not_found"
  // before any connection is tried.
  ASSERT_TRUE(reports.build_report(id, "0.6.10"));
  UploadTarget untrusted{standin.base("ok") + "/api/desktop/diagnostics/", std::nullopt};
  EXPECT_EQ(reports.send_report(id, true, untrusted).error(), "report_network_failed");
  EXPECT_EQ(reports.send_report(id, true, UploadTarget{}).error(), "report_network_failed");
}

TEST_F(CrashReports, PoisonedStoreAndBusyRecording) {
  {
    // The lock is held across the join, so record_incident has to give up at once when the store
    // is busy; if it waited, the test would hang. The incident is dropped, not recorded later.
    auto guard = reports.lock_for_tests().lock();
    std::thread other([&] { reports.record_incident("backend"); });
    other.join();
  }
  EXPECT_FALSE(reports.pending_incident());
  try {
    // An exception that unwinds through the held guard marks the store as poisoned.
    auto guard = reports.lock_for_tests().lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // The id "x" is unknown, and dismissing an unknown id normally succeeds, so both errors come
  // from the poisoned lock. The last check needs no store: a bare file name has no folder part to
  // write into.
  EXPECT_EQ(reports.build_report("x", "0.6.10").error(), "report_unavailable");
  EXPECT_EQ(reports.dismiss("x").error(), "report_unavailable");
  EXPECT_EQ(crash_write_file("no-parent", "x").error(), "report_directory_missing");
}

} // namespace
} // namespace quill::desktop
