// OBS control in the real service (build/bin/quillstep as the native host) against the OBS
// stand-in on 127.0.0.1: a stop of the service while an action waits on an OBS that answers
// slowly.
#include "../eventually.hpp"
#include "../service/service_support.hpp"
#include "core/json.hpp"
#include "obs_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace fs = std::filesystem;
using boost::json::value;
namespace json = quill::json;
using namespace quill::obs::testing;
using quill::service::testing::Child;
using quill::service::testing::parse_ready;
using quill::service::testing::Ready;
using quill::service::testing::run_capture;
using quill::service::testing::TempDir;

namespace {

// A POST through curl: the answer's body, a space and the HTTP status ("000" when the connection
// ended without an answer).
std::string post(const Ready& r, const std::string& target, const std::string& body) {
  return run_capture(
      "curl -s --max-time 120 -w ' %{http_code}' -X POST -H 'Authorization: Bearer " + r.token +
      "' --data '" + body + "' 'http://127.0.0.1:" + std::to_string(r.port) + target + "'");
}

// The apply waits on OBS through a stop of the service: the stop cancels the session, so the
// request is answered (with the code of a lost connection) and the service ends, instead of the
// stop waiting out the OBS session and dropping the request unanswered.
TEST(ServiceControl, StopDuringASlowApplyAnswersItAndEnds) {
  TempDir dir;
  Child service =
      Child::spawn({"--experimental-native-host", "--data-dir", (dir.path / "d").string(),
                    "--receiver-config", R"({"host":"127.0.0.1","port":0,"auto_discover":false})"},
                   {"XDG_CONFIG_HOME=" + (dir.path / "config").string()});
  // Whatever ends the test, the service it started does not outlive it.
  struct Reap {
    Child& c;
    ~Reap() {
      if (c.pid > 0 && ::waitpid(c.pid, nullptr, WNOHANG) == 0) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
      }
      for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) ::close(fd);
    }
  } reap{service};
  ASSERT_TRUE(service.read_out_lines(1)) << service.err_text;
  const Ready ready = parse_ready(service.out_text.substr(0, service.out_text.find('\n')));
  ASSERT_NE(ready.port, 0) << service.err_text;

  // The overlay runs, so an apply gets as far as OBS.
  const std::string enabled =
      post(ready, "/api/obs", R"({"enabled":true,"port":)" + std::to_string(free_port()) + "}");
  ASSERT_TRUE(enabled.ends_with(" 200")) << enabled;
  auto status = json::parse(enabled.substr(0, enabled.rfind(' ')));
  ASSERT_TRUE(status) << enabled;
  const std::string overlay_url(json::get_string(*status, "url").value_or(""));
  ASSERT_NE(overlay_url.find("#key="), std::string::npos) << enabled;

  // Connected through a prompt OBS, which then answers each request 2 s late (within the 3 s a
  // read may wait, so nothing fails by itself before the stop).
  std::uint16_t obs_port = 0;
  {
    Standin prompt({}, "hunter2");
    obs_port = prompt.port();
    const std::string connected =
        post(ready, "/api/obs/control/connect",
             R"({"port":)" + std::to_string(obs_port) + R"(,"password":"hunter2"})");
    ASSERT_TRUE(connected.ends_with(" 200")) << connected;
  }
  Standin slow({}, "hunter2", 2, {"--port", std::to_string(obs_port), "--delay-ms", "2000"});
  ASSERT_EQ(slow.port(), obs_port);

  const std::string body =
      json::write_compact(boost::json::object{{"url", overlay_url + "&widget=speed"},
                                              {"width", 360},
                                              {"height", 200},
                                              {"collection", "Racing"},
                                              {"scene", "Main"},
                                              {"id", 1},
                                              {"container", "Main"},
                                              {"name", "Speed old"}});
  auto applied =
      std::async(std::launch::async, [&] { return post(ready, "/api/obs/control/apply", body); });
  // The apply's first request has reached OBS, which takes its time over the answer.
  ASSERT_TRUE(quill::test::eventually([&] { return slow.count("GetSceneCollectionList") > 0; }))
      << service.err_text;
  service.write_in("shutdown\n");

  EXPECT_EQ(applied.get(), R"({"detail":"obs_connection_lost"} 409)");
  int exit_status = 0;
  ASSERT_TRUE(quill::test::eventually([&] {
    return ::waitpid(service.pid, &exit_status, WNOHANG) == service.pid;
  })) << "the service did not end";
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  service.pid = -1;
}

} // namespace
