// OBS control against the real OBS Studio (Debian's obs-studio with its WebSocket server). OBS
// runs under a virtual display inside a network namespace of its own that holds only a loopback
// interface, so nothing it does can leave the machine (it tries to fetch service lists at start);
// the test's OBS calls run on a thread that joins that namespace.
#include "core/json.hpp"
#include "obs/control.hpp"
#include "obs/session.hpp"
#include "../eventually.hpp"
#include "obs_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

// Drives the obs_control functions end to end against a live OBS process. A prepared home folder
// decides what OBS loads; OBS is then spawned, its network namespace opened, and its WebSocket
// port polled until a login works. One loaded control state goes through a wrong password, a
// remembered connect, a scene refresh and a source creation that OBS refuses. The log lines
// gathered by the callback are read only after the namespace thread has joined.
extern char** environ;

namespace fs = std::filesystem;
using namespace quill::obs;
using namespace quill::obs::testing;
using boost::json::object;
using boost::json::value;
namespace json = quill::json;

namespace {

constexpr std::uint16_t kObsPort = 4455;
const std::string kPassword = "pit-wall-9481";

// Creates the parent folders first because an ofstream does not make them; the temporary stream is
// closed at the end of its statement, so the text is written out before OBS starts.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A first run already done, the WebSocket server on with a password, two scenes.
void prepare_home(const fs::path& home) {
  // The child gets HOME but no XDG_CONFIG_HOME, so OBS looks for its configuration in .config
  // under this home.
  fs::path cfg = home / ".config" / "obs-studio";
  write(cfg / "global.ini", "[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n\n"
                            "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Racing\n"
                            "SceneCollectionFile=Racing\nConfigOnNewProfile=false\n\n"
                            "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                                std::to_string(kObsPort) +
                                "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kPassword + "\n");
  write(cfg / "basic" / "profiles" / "Untitled" / "basic.ini",
        "[General]\nName=Untitled\n\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\n");
  // Both scenes have no items and "Main" is the current one; the snapshot checks below for the
  // scene name, the order and the empty source list rest on this.
  write(cfg / "basic" / "scenes" / "Racing.json",
        R"({"current_program_scene":"Main","current_scene":"Main","name":"Racing",)"
        R"("scene_order":[{"name":"Main"},{"name":"Pit wall"}],"sources":[)"
        R"({"id":"scene","versioned_id":"scene","name":"Main","uuid":"11111111-1111-4111-8111-111111111111","settings":{"items":[],"id_counter":0}},)"
        R"({"id":"scene","versioned_id":"scene","name":"Pit wall","uuid":"22222222-2222-4222-8222-222222222222","settings":{"items":[],"id_counter":0}}]})");
}

// Owns the OBS process tree from spawn to reaping; pid_ stays above zero only if the spawn worked.
class ObsStudio {
public:
  explicit ObsStudio(const fs::path& home) {
    std::string env_home = "HOME=" + home.string();
    std::vector<std::string> env = {env_home, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    // The pointers lead into the strings of `env`, so that vector must not change until
    // posix_spawn has returned; `args` and `argv` are tied in the same way.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = (home / "obs.log").string();
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--net", "/bin/sh", "-c",
        "ip link set lo up && exec xvfb-run -a obs --disable-shutdown-check --multi "
        "--collection Racing --profile Untitled >" + log + " 2>&1"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its own pid. The destructor
    // can then signal -pid_ and reach the shell's descendants without hitting the test itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~ObsStudio() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      // Gives OBS up to 100 x 50 ms = 5 s to end. waitpid returns 0 while the child runs, so the
      // loop also stops once it is reaped; SIGKILL then takes whatever is left in the group.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The namespace OBS runs in, once unshare has made it.
  int namespace_fd() const {
    struct stat mine{}, theirs{};
    ::stat("/proc/self/ns/net", &mine);
    std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
    // Until unshare has done its work, the child's /proc entry still shows the test's own
    // namespace, so the inode numbers must differ before the file is opened. Gives -1 on a
    // timeout; otherwise the caller closes the descriptor.
    if (!quill::test::eventually([&] {
          return ::stat(path.c_str(), &theirs) == 0 && theirs.st_ino != mine.st_ino;
        }))
      return -1;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }

private:
  pid_t pid_ = -1;
};

// Runs `body` on a thread inside OBS's network namespace.
template <class F> void in_namespace(int ns, F body) {
  // setns moves only the calling thread, so the rest of the test keeps its own network. The join
  // keeps the references captured by `body` alive. A failed ASSERT in `body` leaves only `body`,
  // and the code after this call still runs.
  std::thread t([&] {
    if (::setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns failed";
      return;
    }
    body();
  });
  t.join();
}

TEST(ObsStudio, ConnectPasswordsScenesAndCreate) {
  if (!fs::exists("/usr/bin/obs") || !fs::exists("/usr/bin/xvfb-run") || ::geteuid() != 0)
    GTEST_SKIP() << "OBS Studio, Xvfb or the rights for a network namespace are missing";
  fs::path root = temp_dir("quill-obs-studio");
  fs::path home = root / "home";
  fs::path data = root / "data";
  fs::create_directories(data);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  prepare_home(home);
  ObsStudio obs(home);
  ASSERT_GT(obs.pid(), 0);
  int ns = obs.namespace_fd();
  ASSERT_GE(ns, 0);

  // Declared before `state`, so it outlives the callback that holds a reference to it.
  std::vector<std::string> lines;
  auto state = obs_control_load(data, [&](std::string_view level, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(message));
  });
  in_namespace(ns, [&] {
    // OBS takes a few seconds to start its WebSocket server.
    bool up = false;
    // Sleeps at most 450 x 200 ms = 90 s in all. Each probe logs in with the right password, so
    // `up` means that authentication works too, not just that the port is open.
    for (int i = 0; i < 450 && !up; ++i) {
      auto s = obs_connect(kObsPort, kPassword);
      if (s) {
        obs_close(**s);
        up = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    ASSERT_TRUE(up) << "OBS did not open its WebSocket server";

    auto wrong = obs_control_action(*state, "connect", object{{"port", kObsPort}, {"password", "nope"}}, nullptr);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "obs_auth_failed");

    auto ok = obs_control_action(*state, "connect",
                                 object{{"port", kObsPort}, {"password", kPassword}, {"remember", true}},
                                 nullptr);
    ASSERT_TRUE(ok) << ok.error().code;
    EXPECT_EQ(ok->at("connected"), value(true));
    const value& snap = ok->at("snapshot");
    EXPECT_EQ(snap.at("collection"), value("Racing"));
    // OBS lists its scenes from the bottom of its scene list up; the order is kept as OBS gives it.
    EXPECT_EQ(json::write_compact(snap.at("scenes")), R"(["Pit wall","Main"])");
    EXPECT_EQ(snap.at("scene"), value("Main"));
    EXPECT_EQ(json::write_compact(snap.at("sources")), "[]");

    std::ifstream in(data / "obs-control.json");
    std::stringstream text;
    text << in.rdbuf();
    value saved = *json::parse(text.str());
    ASSERT_TRUE(saved.at("secret").is_string());
    // The password must not appear anywhere in the saved file, although "remember" was set and a
    // "secret" string is stored.
    EXPECT_EQ(text.str().find(kPassword), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((data / "obs-control.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto refresh = obs_control_action(*state, "refresh", object{{"scene", "Pit wall"}}, nullptr);
    ASSERT_TRUE(refresh) << refresh.error().code;
    EXPECT_EQ(refresh->at("scene"), value("Pit wall"));

    // Debian's OBS has no browser source: OBS refuses the input kind.
    std::string key(43, 'K');
    value overlay = object{{"active", true}, {"url", "http://127.0.0.1:8766/overlay#key=" + key}};
    // Same address and key as the active overlay, with widget=speed put before the key in the
    // fragment.
    value body = object{{"url", "http://127.0.0.1:8766/overlay#widget=speed&key=" + key},
                        {"width", 360},
                        {"height", 200},
                        {"collection", "Racing"},
                        {"scene", "Main"},
                        {"creation_id", "0b4cfd62-7a38-4b0e-9d1e-5a9a2f3f1c11"}};
    auto created = obs_control_action(*state, "create", body, overlay);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().status, 409);
    EXPECT_EQ(created.error().code, "obs_request_failed");
    // A request that OBS refuses leaves the connection in place.
    EXPECT_EQ(state->fields.lock()->connected, true);
  });
  // The failed login adds no log line, so the refused creation is the only entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING OBS request CreateInput failed with code 605: ")) << lines[0];
  ::close(ns);
  fs::remove_all(root);
}

} // namespace
