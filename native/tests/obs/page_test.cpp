// The widget page: its rule tables under node, and the page itself in Chromium against the real
// overlay server. The server's socket and Chromium both live in a network namespace of their own
// with only a loopback interface, so the browser reaches nothing but the overlay server.
#include "core/json.hpp"
#include "obs/overlay.hpp"
#include "service/connection_budget.hpp"
#include "../eventually.hpp"
#include "../test_files.hpp"
#include "obs_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace quill::obs;
using namespace quill::obs::testing;
using boost::json::object;
using boost::json::value;
namespace json = quill::json;

namespace {

// Runs argv to its end; answers the exit status and standard output.
std::pair<int, std::string> run(std::vector<std::string> argv) {
  // The pipe carries the child's standard output: the child writes into out[1] and this process
  // reads out[0] until end of file.
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Standard error is thrown away, so the returned text holds standard output alone and
  // diagnostics cannot mix into a dumped page.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  // The pointers refer into argv's own strings, so argv must stay unchanged until the spawn; the
  // null pointer ends the list, as exec requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, which lets callers pass bare names such as "node" and "nsenter".
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  // The output is drained before the wait, because a child that fills the pipe would otherwise
  // block forever. End of file comes only because this process has closed its own write end. After
  // a failed spawn the loop reads nothing.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, like one that never started, but keeps the text read so
  // far.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(OverlayPage, NodeRuleTables) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is missing";
  auto [rc, out] = run({"node", "--test", std::string(QUILL_SOURCE_DIR) + "/native/tests/obs/page.test.mjs"});
  EXPECT_EQ(rc, 0) << out;
}

// Gives each test an overlay server listening inside a fresh network namespace, which a sleeping
// child process holds open. SetUp creates the namespace, then the socket, then copies the key;
// dom() starts one browser per call in the same namespace.
class ChromiumPage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium") || ::geteuid() != 0)
      GTEST_SKIP() << "Chromium or the rights for a network namespace are missing";
    dir_ = temp_dir("quill-page");
    // unshare, the shell and sleep replace one another by exec, so ns_pid_ stays valid throughout
    // and the later kill hits the sleep itself. The 600 seconds bound its life if TearDown never
    // runs.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                                     "ip link set lo up && exec sleep 600"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&ns_pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
    struct stat mine{}, theirs{};
    ::stat("/proc/self/ns/net", &mine);
    ns_path_ = "/proc/" + std::to_string(ns_pid_) + "/ns/net";
    // The namespace is there, and the shell has brought its loopback up once it has become
    // `sleep`.
    const std::string comm = "/proc/" + std::to_string(ns_pid_) + "/comm";
    // Until unshare has acted, the child's namespace link has the same inode as ours. The name
    // "sleep" appears only after the ip command succeeded, because of the &&.
    ASSERT_TRUE(quill::test::eventually([&] {
      return ::stat(ns_path_.c_str(), &theirs) == 0 && theirs.st_ino != mine.st_ino &&
             quill::test::file_text(comm) == "sleep\n";
    }));
    state_ = *obs_overlay_start(runtime_.executor(), dir_, nullptr,
                                quill::service::ConnectionBudget::from_descriptor_limit());
    port_ = 8766;
    // The listening socket is made on a thread inside the namespace, so it belongs there.
    std::thread t([&] {
      int fd = ::open(ns_path_.c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves only the calling thread, so a short-lived thread enters the namespace and the
      // test's own thread stays outside.
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      auto r = obs_overlay_update(state_, object{{"enabled", true}});
      ASSERT_TRUE(r) << r.error().code;
    });
    t.join();
    // The key is copied out within one expression, while the object returned by lock() is still
    // alive.
    key_ = std::string(*json::get_string(state_->fields.lock()->settings, "key"));
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so each step first checks
    // that its resource exists.
    if (state_) obs_overlay_shutdown(*state_);
    // The check matters: kill with -1 would signal every process that root may signal.
    if (ns_pid_ > 0) {
      ::kill(ns_pid_, SIGKILL);
      ::waitpid(ns_pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The document after the page ran for `budget_ms` of virtual time.
  std::string dom(const std::string& fragment, int budget_ms = 3000) {
    // A new profile per run ("chromium-1", "chromium-2") keeps cache and storage of one page load
    // out of the next.
    fs::path profile = dir_ / ("chromium-" + std::to_string(++runs_));
    // Chromium refuses to start as root with its sandbox on, and the fixture needs root, hence
    // --no-sandbox. The fragment stays in the browser and is not part of the HTTP request.
    auto [rc, out] = run({"nsenter", "--net=" + ns_path_, "/usr/bin/chromium", "--headless",
                          "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--no-first-run",
                          "--user-data-dir=" + profile.string(),
                          "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom",
                          "http://127.0.0.1:" + std::to_string(port_) + "/overlay" + fragment});
    EXPECT_EQ(rc, 0);
    return out;
  }

  // Declared before state_, which was started on its executor, so it is destroyed after it.
  Runtime runtime_;
  fs::path dir_;
  pid_t ns_pid_ = -1;
  std::string ns_path_;
  OverlayHandle state_;
  std::uint16_t port_ = 0;
  std::string key_;
  int runs_ = 0;
};

// No key is in these fragments: demo mode draws its recording without one.
TEST_F(ChromiumPage, DemoDialsAndRussianPedals) {
  std::string tach = dom("#widget=tachometer&demo=1");
  EXPECT_NE(tach.find("class=\"gauge\""), std::string::npos) << tach;
  EXPECT_NE(tach.find("data-widget=\"tachometer\""), std::string::npos);
  EXPECT_NE(tach.find("DEMO · recording"), std::string::npos);
  EXPECT_NE(tach.find("gauge-tick-label"), std::string::npos);  // the ticks were drawn
  EXPECT_NE(tach.find(">FL<"), std::string::npos);

  std::string pedals = dom("#widget=pedals&style=compact&demo=1&lang=ru");
  EXPECT_NE(pedals.find("lang=\"ru\""), std::string::npos);
  EXPECT_NE(pedals.find("Газ"), std::string::npos) << pedals;
  EXPECT_NE(pedals.find("Тормоз"), std::string::npos);
  EXPECT_NE(pedals.find("ДЕМО · запись"), std::string::npos);
  EXPECT_NE(pedals.find("compact"), std::string::npos);
}

TEST_F(ChromiumPage, LiveSpeedAndARevokedLink) {
  std::atomic<bool> feeding{true};
  // Samples keep coming every 100 ms, however long the browser takes to start and load the page.
  std::thread feeder([&] {
    while (feeding) {
      obs_overlay_apply_event(*state_, *json::parse(R"({"type":"telemetry.sample","payload":{"session_id":"s",
          "speed_kph":187.4,"rpm":7200,"gear":5,"race":{"state":"running"}}})"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string live = dom("#widget=speed&key=" + key_);
  // The angle brackets match the whole text of an element, so 187.4 must be shown as 187 with no
  // decimals.
  EXPECT_NE(live.find(">187<"), std::string::npos) << live;
  EXPECT_NE(live.find(">5<"), std::string::npos);
  EXPECT_NE(live.find("broadcasting"), std::string::npos);

  ASSERT_TRUE(obs_overlay_update(state_, object{{"rotate", true}}));
  // key_ still holds the key copied in SetUp, so after the rotation the same link must be turned
  // away although samples still arrive.
  std::string revoked = dom("#widget=speed&key=" + key_);
  EXPECT_NE(revoked.find("Link unavailable"), std::string::npos) << revoked;
  feeding = false;
  feeder.join();
}

} // namespace
