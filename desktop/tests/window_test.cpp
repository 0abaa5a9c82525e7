// The real application on a private X display and session bus: start line, exit request, and the
// page bridge driven over WebDriver. One session covers the window's behaviours to keep the
// browser part of the suite short.
#include "core/json.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quill::desktop {
namespace {

using testing::TempDir;

// The member at `path` in a session report, null when any step is missing: a step that failed
// shows in its expectation's message instead of ending the test with an exception.
json::value member_at(const json::value& report, std::initializer_list<std::string_view> path) {
  const json::value* v = &report;
  for (std::string_view key : path)
    if (!(v = json::get(*v, key))) return nullptr;
  return *v;
}

std::string read_all_fd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(Window, OpensServesTheBridgeAndStopsCleanly) {
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0 || ::access("/usr/bin/xvfb-run", X_OK) != 0)
    GTEST_SKIP() << "no WebKitWebDriver or xvfb-run";
  TempDir data, work, page;
  // A bare page: the bridge is under test here, and the front end would connect at once and
  // move the backend out of its first phase before the status is read.
  {
    std::ofstream index(page.path / "index.html");
    index << "<!doctype html><html><head><title>QuillStep</title></head><body>QuillStep</body></html>";
  }
  ::setenv("QUILLSTEP_FRONTEND_DIR", page.path.c_str(), 1);
  platform::SpawnRequest req;
  req.program = "/usr/bin/timeout";
  req.args = {"300", "dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1700x1100x24",
              "/usr/bin/python3", QUILL_DESKTOP_FIXTURES "/desktop_session.py",
              QUILL_BIN_DIR "/quillstep", (data.path / "data").string(), work.path.string()};
  auto child = platform::spawn_process(req);
  ASSERT_TRUE(child) << child.error();
  ::close((*child)->take_stdin());
  std::string err;
  std::thread err_reader([&, fd = (*child)->take_stderr()] { err = read_all_fd(fd); });
  std::string out = read_all_fd((*child)->take_stdout());
  err_reader.join();
  ASSERT_EQ((*child)->wait().value(), 0) << err;
  std::size_t start = out.rfind("\n{\"started\"");
  auto report = json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  ASSERT_TRUE(report) << out << err;
  const json::value& r = *report;

  EXPECT_EQ(r.at("started"), json::value(true));
  EXPECT_EQ(r.at("exit_code"), json::value(0));
  EXPECT_EQ(r.at("active_run_left"), json::value(false));
  std::string log(*json::get_string(r, "log_after_exit"));
  EXPECT_NE(log.find("\"QuillStep 0.6.10 starting; OS=linux ARCH=x86_64\""), std::string::npos);
  EXPECT_NE(log.find("Stopping telemetry service"), std::string::npos);

  EXPECT_EQ(r.at("marker"), json::value(true));
  // Property order of a page object is the page's own; compare the members.
  const json::value& before = r.at("status_before").at("ok");
  EXPECT_EQ(json::get_string(before, "phase"), "stopped");
  EXPECT_EQ(json::get_bool(before, "storageFailed"), false);
  EXPECT_TRUE(before.at("connection").is_null());
  EXPECT_EQ(json::get_string(r.at("info_level"), "err"), "Invalid diagnostic event");
  const json::value& conn = r.at("connection").at("ok");
  EXPECT_GT(json::get_int(conn, "port").value_or(0), 0);
  EXPECT_EQ(json::get_string(conn, "token").value_or("").size(), 43u);
  EXPECT_EQ(json::get_string(r.at("status_after").at("ok"), "phase"), "running");

  EXPECT_EQ(json::get_string(r.at("first_file").at("ok"), "name"), "first.quillstep");
  EXPECT_EQ(r.at("second_exit"), json::value(0));
  const json::value& queued = r.at("queued").at("ok");
  EXPECT_EQ(json::get_int(queued, "id"), 2);
  EXPECT_EQ(json::get_string(queued, "name"), "a.QUILLSTEP");
  EXPECT_EQ(json::write_compact(r.at("read").at("ok")), "[82,69,67,0,1]");
  EXPECT_EQ(json::get_string(r.at("read_other"), "err"), "file_not_pending");
  // A FIFO named like a recording is refused with the read error at once; the window then ends.
  EXPECT_EQ(json::get_string(r.at("fifo_queued").at("ok"), "name"), "x.quillstep")
      << json::write_compact(r.at("fifo_queued"));
  EXPECT_EQ(json::write_compact(r.at("fifo_read")), R"({"err":"file_unavailable"})");
  EXPECT_EQ(r.at("app_ended"), json::value(true));
  // The window's content policy allows no connection beyond loopback and our scheme, and images
  // from the community host only.
  EXPECT_EQ(r.at("csp"), json::value("blocked"));
  const std::string blocked = json::write_compact(r.at("img_blocked"));
  EXPECT_NE(blocked.find("127.0.0.2"), std::string::npos) << blocked;
  EXPECT_EQ(blocked.find("127.0.0.1"), std::string::npos) << blocked;
  EXPECT_GT(json::get_int(r, "screenshot_bytes").value_or(0), 1000);
}

// Runs a fixture script on a private display and session bus and answers its JSON report.
json::value run_session(const std::vector<std::string>& script_args, std::string& output) {
  platform::SpawnRequest req;
  req.program = "/usr/bin/timeout";
  req.args = {"300", "dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1700x1100x24",
              "/usr/bin/python3"};
  req.args.insert(req.args.end(), script_args.begin(), script_args.end());
  auto child = platform::spawn_process(req);
  if (!child) {
    output = child.error();
    return nullptr;
  }
  ::close((*child)->take_stdin());
  // Both outputs are read at once: a session that filled its standard error while only its
  // standard output was read would stand still until the outer time limit ends it.
  std::string err;
  std::thread err_reader([&, fd = (*child)->take_stderr()] { err = read_all_fd(fd); });
  std::string out = read_all_fd((*child)->take_stdout());
  err_reader.join();
  output = out + err;
  (void)(*child)->wait();
  std::size_t start = out.rfind("\n{\"");
  auto report = json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  return report ? *report : json::value(nullptr);
}

// What a window session with the built front end lacks on this machine, if anything.
std::optional<std::string> front_end_window_missing() {
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0 || ::access("/usr/bin/xvfb-run", X_OK) != 0)
    return "no WebKitWebDriver or xvfb-run";
  if (::access(QUILL_FRONTEND_DIST "/index.html", R_OK) != 0) return "the front end is not built";
  return std::nullopt;
}

// Runs a fixture script (QUILLSTEP FRONTEND_DIST WORK_DIR) against this build folder's front end.
json::value run_front_end_session(const char* fixture, const TempDir& work, std::string& output) {
  ::unsetenv("QUILLSTEP_FRONTEND_DIR");
  return run_session({fixture, QUILL_BIN_DIR "/quillstep", QUILL_FRONTEND_DIST, work.path.string()},
                     output);
}

// A development server's page gets the bridge; a recording is saved through the running
// service; a signed update replaces the executable, which the application then starts in its
// place after ending in order.
TEST(Window, DevServerPageSavedRecordingAndUpdateRestart) {
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0 || ::access("/usr/bin/minisign", X_OK) != 0)
    GTEST_SKIP() << "no WebKitWebDriver or minisign";
  TempDir work;
  ::unsetenv("QUILLSTEP_FRONTEND_DIR");
  std::string output;
  json::value r = run_session({QUILL_DESKTOP_FIXTURES "/desktop_update.py", QUILL_BIN_DIR "/quillstep",
                               QUILL_FRONTEND_DIST, work.path.string()},
                              output);
  ASSERT_TRUE(r.is_object()) << output;
  std::string location(json::get_string(r, "location").value_or(""));
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:") && location.ends_with("/index.html"))
      << location;
  EXPECT_EQ(r.at("marker"), json::value(true));
  EXPECT_EQ(r.at("updates_configured").at("ok"), json::value(true));

  EXPECT_EQ(r.at("console_exit"), json::value(0));
  EXPECT_EQ(r.at("lap_stored"), json::value(true));
  EXPECT_EQ(r.at("save_record").at("ok"), json::value(true)) << json::write_compact(r.at("save_record"));
  EXPECT_EQ(r.at("saved_head"), json::value("504b0304"));
  EXPECT_EQ(r.at("saved_matches_service"), json::value(true));
  EXPECT_EQ(json::write_compact(r.at("saved_leftovers")), R"(["lap.quillstep"])");
  // The service's own code comes back, and nothing is written.
  EXPECT_EQ(json::write_compact(r.at("save_record_missing")), R"({"err":"session_not_found"})");
  EXPECT_EQ(member_at(r, {"support", "backendStatus"}), json::value("running"));
  EXPECT_EQ(json::write_compact(r.at("support").at("files")), R"(["application.log"])");
  // The support archive: manifest, front-end lines and the log, each deflated (method 8).
  EXPECT_EQ(r.at("bundle_clicked"), json::value(true));
  EXPECT_EQ(json::write_compact(r.at("bundle_entries")),
            R"([["manifest.json",8],["frontend.jsonl",8],["application.log",8]])");
  EXPECT_EQ(member_at(r, {"bundle_manifest", "mode"}), json::value("desktop"));
  EXPECT_EQ(member_at(r, {"bundle_manifest", "native", "os"}), json::value("linux"));
  EXPECT_EQ(r.at("bundle_log_has_start"), json::value(true));

  EXPECT_EQ(member_at(r, {"check", "ok", "version"}), json::value("0.7.0"))
      << json::write_compact(r.at("check"));
  const json::value* downloaded = json::get(r.at("download"), "ok");
  EXPECT_TRUE(downloaded && downloaded->is_null()) << json::write_compact(r.at("download"));
  EXPECT_EQ(json::write_compact(r.at("download_events")), R"(["Finished","Progress","Started"])");
  EXPECT_EQ(member_at(r, {"stop", "ok"}), json::value("saved")) << json::write_compact(r.at("stop"));
  const json::value* installed = json::get(r.at("install"), "ok");
  EXPECT_TRUE(installed && installed->is_null()) << json::write_compact(r.at("install"));
  ASSERT_EQ(r.at("restarted"), json::value(true)) << output;
  EXPECT_EQ(r.at("app_is_package"), json::value(true));
  const auto& args = r.at("restart_args").as_array();
  ASSERT_EQ(args.size(), 2u) << json::write_compact(r.at("restart_args"));
  EXPECT_TRUE(args[0].as_string().ends_with("/app/quillstep"));
  EXPECT_EQ(args[1], json::value("--automation"));
  // The ended run left no marker behind, so the next start reports no unclean exit.
  EXPECT_EQ(r.at("active_run_left"), json::value(false));
  std::string log(json::get_string(r, "log").value_or(""));
  EXPECT_NE(log.find("Update shutdown: saved"), std::string::npos) << log;
  EXPECT_NE(log.find("Update installed"), std::string::npos);
}

// The update panel in the real window: the release's notes and hotfix label show; a package
// whose signature does not verify is refused and the running version goes on; a signed one is
// downloaded with visible progress, the service stops with its session saved, the executable is
// replaced and the same process comes back as the new version.
TEST(Window, UpdatePanelInstallsASignedReleaseAndRefusesABadSignature) {
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0 || ::access("/usr/bin/minisign", X_OK) != 0)
    GTEST_SKIP() << "no WebKitWebDriver or minisign";
  if (::access(QUILL_FRONTEND_DIST "/index.html", R_OK) != 0)
    GTEST_SKIP() << "the front end is not built";
  TempDir work;
  ::unsetenv("QUILLSTEP_FRONTEND_DIR");
  std::string output;
  json::value r = run_session({QUILL_DESKTOP_FIXTURES "/desktop_update_panel.py",
                               QUILL_BIN_DIR "/quillstep", QUILL_FRONTEND_DIST,
                               work.path.string()},
                              output);
  ASSERT_TRUE(r.is_object()) << output;
  ASSERT_EQ(r.at("attached"), json::value(true)) << output;
  EXPECT_GT(json::get_int(r, "version_texts_raised").value_or(0), 0);
  EXPECT_EQ(r.at("bridge_version"), json::value("0.6.10"));
  EXPECT_EQ(r.at("session_stored"), json::value(true));

  std::string settings(json::get_string(r, "settings_text").value_or(""));
  EXPECT_NE(settings.find("QuillStep · 0.6.10"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Версия 0.6.11 готова к установке."), std::string::npos) << settings;
  EXPECT_EQ(r.at("notes"), json::value("Круги точнее, поток ровнее."));
  EXPECT_EQ(r.at("toast_title"), json::value("Срочное исправление времени круга"));

  EXPECT_EQ(r.at("bad_clicked"), json::value(true));
  EXPECT_EQ(r.at("bad_error"), json::value("Не удалось обновить приложение."));
  EXPECT_EQ(member_at(r, {"bad_status", "ok", "phase"}), json::value("running"))
      << json::write_compact(r.at("bad_status"));
  EXPECT_EQ(r.at("bad_left_app"), json::value(true));
  std::string bad_log(json::get_string(r, "bad_log").value_or(""));
  EXPECT_NE(bad_log.find("Update download failed: Invalid signature"), std::string::npos) << bad_log;
  EXPECT_EQ(bad_log.find("Update shutdown"), std::string::npos);

  EXPECT_EQ(r.at("good_clicked"), json::value(true));
  EXPECT_EQ(r.at("progress_seen"), json::value(true)) << json::write_compact(r);
  const double progress = json::as_number(r.at("progress_value")).value_or(0);
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 100);
  EXPECT_EQ(r.at("label_while_downloading"), json::value("Загрузка…"));
  EXPECT_EQ(r.at("app_during_download"), json::value(true));
  ASSERT_EQ(r.at("replaced"), json::value(true)) << output;
  ASSERT_EQ(r.at("reattached"), json::value(true)) << output;
  EXPECT_EQ(r.at("same_process"), json::value(true));
  EXPECT_EQ(r.at("new_bridge_version"), json::value("0.6.11"));
  std::string after(json::get_string(r, "new_settings_text").value_or(""));
  EXPECT_NE(after.find("QuillStep · 0.6.11"), std::string::npos) << after;
  EXPECT_NE(after.find("Установлена последняя версия."), std::string::npos) << after;
  // The session driven before the update is in the new version's archive.
  EXPECT_EQ(json::write_compact(r.at("session_after")), "[1]");
  std::string log(json::get_string(r, "log").value_or(""));
  EXPECT_NE(log.find("Update shutdown: saved"), std::string::npos) << log;
  EXPECT_NE(log.find("Update installed"), std::string::npos);
  EXPECT_NE(log.find("QuillStep 0.6.11 starting"), std::string::npos);
  EXPECT_EQ(r.at("exit_code"), json::value(0));
  EXPECT_EQ(r.at("active_run_left"), json::value(false));
}

// A second launch with a recording file: the first instance queues it, and the built front end's
// recording dialog previews it while it stays queued. Before that, the stored lap goes from its
// row in the sessions list to the telemetry screen. The stored session also feeds the training
// screen, whose worker must start and fetch in this engine as well as in the browser.
TEST(Window, SecondLaunchHandsItsRecordingToTheOpenDialog) {
  if (auto missing = front_end_window_missing()) GTEST_SKIP() << *missing;
  TempDir work;
  std::string output;
  json::value r = run_front_end_session(QUILL_DESKTOP_FIXTURES "/desktop_open_file.py", work, output);
  ASSERT_TRUE(r.is_object()) << output;
  EXPECT_EQ(r.at("console_exit"), json::value(0));
  ASSERT_EQ(r.at("session_stored"), json::value(true)) << output;
  // A lap of the sessions list is analysed in the window too.
  EXPECT_EQ(r.at("analyse_clicked"), json::value(true));
  EXPECT_EQ(r.at("analysis_shown"), json::value(true)) << json::write_compact(r.at("analysis_lap"));
  // The training worker starts from our scheme and reaches the service with the window's token.
  const std::string sid(json::get_string(r, "worker_session").value_or("?"));
  EXPECT_EQ(json::write_compact(r.at("worker")), R"({"ok":{"id":1,"result":{"marks":[[")" + sid + R"(",1]]}}})");
  EXPECT_EQ(r.at("training_shown"), json::value(true)) << json::write_compact(r.at("training"));
  EXPECT_EQ(r.at("record_status"), json::value(200));
  EXPECT_EQ(r.at("deleted"), json::value(200));
  EXPECT_EQ(r.at("second_exit"), json::value(0));
  ASSERT_EQ(r.at("dialog_shown"), json::value(true)) << json::write_compact(r);
  std::string dialog(json::get_string(r, "dialog").value_or(""));
  std::string track(json::get_string(r, "track_name").value_or("?"));
  EXPECT_NE(dialog.find(track), std::string::npos) << dialog;
  // Previewed, not yet added: the file is still the queue's front entry.
  EXPECT_EQ(json::get_string(r.at("queued").at("ok"), "name"), "drive.quillstep")
      << json::write_compact(r.at("queued"));
}

// A reload while the window starts (the request for the local profiles in flight) and the
// community web service away: the start that ends well leaves no incident, no banner and no error
// line, and the research invitation's unanswered question is a warning.
TEST(Window, StartUpWithAReloadLeavesNoIncidentAndNoErrorLine) {
  if (auto missing = front_end_window_missing()) GTEST_SKIP() << *missing;
  TempDir work;
  std::string output;
  json::value r = run_front_end_session(QUILL_DESKTOP_FIXTURES "/desktop_startup.py", work, output);
  ASSERT_TRUE(r.is_object()) << output;
  ASSERT_EQ(r.at("archive_saved"), json::value(true)) << output;
  // The reload came while the request was in flight, or at least while the screens started.
  const std::string reload(json::get_string(r, "reload").value_or(""));
  EXPECT_TRUE(reload == "in-flight" || reload == "navigated") << reload;
  ASSERT_EQ(r.at("screens"), json::value(true)) << json::write_compact(r);
  EXPECT_EQ(json::get_int(r, "starts"), 2);
  EXPECT_EQ(r.at("research_asked"), json::value(true)) << json::write_compact(r);
  const json::value* incident = json::get(r.at("incident"), "ok");
  EXPECT_TRUE(incident && incident->is_null()) << json::write_compact(r.at("incident"));
  EXPECT_EQ(r.at("banner"), json::value(""));
  EXPECT_EQ(json::write_compact(r.at("errors")), "[]");
  EXPECT_NE(json::write_compact(r.at("warnings")).find("HTTP 502"), std::string::npos)
      << json::write_compact(r.at("warnings"));
}

// Legacy data: the migration window is on screen while the copy runs, then closes as the main
// window opens over the migrated data directory.
TEST(Window, MigrationWindowGivesWayToTheMainWindow) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0 || ::access("/usr/bin/xvfb-run", X_OK) != 0)
    GTEST_SKIP() << "no xwininfo or xvfb-run";
  TempDir work;
  ::unsetenv("QUILLSTEP_FRONTEND_DIR");
  std::string output;
  json::value r = run_session({QUILL_DESKTOP_FIXTURES "/desktop_migration.py",
                               QUILL_BIN_DIR "/quillstep", work.path.string()},
                              output);
  ASSERT_TRUE(r.is_object()) << output;
  const auto& seen = r.at("windows").as_array();
  std::vector<std::string> states;
  for (const auto& s : seen) states.push_back(json::write_compact(s));
  auto at = [&](const std::string& state) {
    return std::find(states.begin(), states.end(), state) - states.begin();
  };
  const auto migration_at = at(R"(["620x430"])"), main_at = at(R"(["1600x1000"])");
  EXPECT_LT(migration_at, static_cast<long>(states.size())) << json::write_compact(r.at("windows"));
  EXPECT_LT(main_at, static_cast<long>(states.size())) << json::write_compact(r.at("windows"));
  EXPECT_LT(migration_at, main_at);
  EXPECT_EQ(states.back(), R"(["1600x1000"])");
  EXPECT_EQ(r.at("big_copied"), json::value(true));
  EXPECT_EQ(json::write_compact(r.at("legacy_kept")), R"(["big.bin","logs","settings.json"])");
  std::string migrated = json::write_compact(r.at("migrated"));
  EXPECT_NE(migrated.find("quillstep-data-location.json"), std::string::npos) << migrated;
  EXPECT_NE(migrated.find("settings.json"), std::string::npos);
  EXPECT_EQ(r.at("exit_code"), json::value(0));
  EXPECT_NE(json::get_string(r, "log").value_or("").find("starting; OS=linux"), std::string::npos);
}

} // namespace
} // namespace quill::desktop
