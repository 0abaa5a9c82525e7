// The real application on a private X display and session bus: start line, exit request, and the
// page bridge driven over WebDriver. One session covers the window's behaviours to keep the
// browser part of the suite short.
#include "core/json.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

#include <fstream>
#include <unistd.h>

namespace quill::desktop {
namespace {

using testing::TempDir;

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
  req.args = {"120", "dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1700x1100x24",
              "/usr/bin/python3", QUILL_DESKTOP_FIXTURES "/desktop_session.py",
              QUILL_BIN_DIR "/quillstep", (data.path / "data").string(), work.path.string()};
  auto child = platform::spawn_process(req);
  ASSERT_TRUE(child) << child.error();
  ::close((*child)->take_stdin());
  int err_fd = (*child)->take_stderr();
  std::string out = read_all_fd((*child)->take_stdout());
  std::string err = read_all_fd(err_fd);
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
  // The window's content policy allows no connection beyond loopback and our scheme.
  EXPECT_EQ(r.at("csp"), json::value("blocked"));
  EXPECT_GT(json::get_int(r, "screenshot_bytes").value_or(0), 1000);
}

} // namespace
} // namespace quill::desktop
