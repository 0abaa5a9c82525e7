// The real executable in service mode and in a plain start, driven as a parent process and a
// user would, with curl and python3 as clients.
#include "core/json.hpp"
#include "service_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

extern char** environ;

using namespace quill;
using namespace quill::service::testing;

namespace {

// A child process with pipes on all three standard streams.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;

  static Child spawn(const std::vector<std::string>& args,
                     const std::vector<std::string>& env_add = {}) {
    Child c;
    int pin[2], pout[2], perr[2];
    if (::pipe(pin) || ::pipe(pout) || ::pipe(perr)) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    std::string program = std::string(QUILL_BIN_DIR) + "/quillstep";
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.starts_with("GT7_DESKTOP_")) continue;
      env_s.push_back(v);
    }
    env_s.insert(env_s.end(), env_add.begin(), env_add.end());
    std::vector<char*> envp;
    for (auto& e : env_s)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // A fresh process group, so a terminal-style SIGINT reaches only this child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawn(&c.pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    return c;
  }

  // Reads standard output until it holds `lines` line feeds (or 20 s pass).
  bool read_out_lines(int lines) {
    for (int waited = 0; waited < 200; ++waited) {
      if (std::count(out_text.begin(), out_text.end(), '\n') >= lines) return true;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) return false;
        out_text.append(buf, std::size_t(n));
      }
    }
    return false;
  }

  void write_in(const std::string& s) { (void)!::write(in, s.data(), s.size()); }
  void close_in() {
    if (in >= 0) ::close(in);
    in = -1;
  }

  // Waits for the exit and collects what is left of both outputs.
  int wait_exit() {
    close_in();
    auto drain = [](int fd, std::string& to) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        to.append(buf, std::size_t(n));
    };
    drain(out, out_text);
    drain(err, err_text);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ::close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

struct Ready {
  std::uint16_t port = 0;
  std::string token;
};

Ready parse_ready(const std::string& line) {
  auto v = json::parse(line);
  Ready r;
  if (!v) return r;
  r.port = static_cast<std::uint16_t>(json::get_int(*v, "port").value_or(0));
  r.token = std::string(json::get_string(*v, "token").value_or(""));
  return r;
}

std::vector<std::string> host_args(const TempDir& dir) {
  return {"--experimental-native-host", "--data-dir", (dir.path / "d").string(), "--no-receiver"};
}

} // namespace

TEST(NativeHostService, ReadyLineLockAndStops) {
  TempDir dir;
  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1));
  const std::string line = host.out_text.substr(0, host.out_text.find('\n'));
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\{"port":[0-9]+,"token":"[A-Za-z0-9_-]{43}"\})")))
      << line;

  // A second host on the same data directory is refused.
  Child second = Child::spawn(host_args(dir));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err_text.find("Embedded service: local_profile_in_use\n"), std::string::npos)
      << second.err_text;
  EXPECT_TRUE(second.out_text.empty());

  // Lines that are not exactly "shutdown" are ignored; this one stops the service.
  host.write_in("Shutdown\nshutdown now\n");
  host.write_in(" shutdown\t\n");
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text;
  EXPECT_EQ(host.out_text, line + "\n"); // nothing else on standard output
  EXPECT_NE(host.err_text.find("INFO Telemetry listener ready\n"), std::string::npos);
}

TEST(NativeHostService, EndOfInputStopsAndAKilledHostLeavesNoLock) {
  TempDir dir;
  Child killed = Child::spawn(host_args(dir));
  ASSERT_TRUE(killed.read_out_lines(1));
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);

  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1)) << host.err_text;
  host.close_in();
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text;

  // Text that is not UTF-8 stops it too.
  Child again = Child::spawn(host_args(dir));
  ASSERT_TRUE(again.read_out_lines(1));
  again.write_in("\xff\xfe\n");
  EXPECT_EQ(again.wait_exit(), 0) << again.err_text;
}

TEST(NativeHostService, CurlAgainstTheAccessCheck) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1));
  Ready r = parse_ready(host.out_text);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.port);
  auto curl = [&](const std::string& args) {
    return run_capture("curl -s -i --max-time 10 " + args + " 2>&1");
  };
  struct Case {
    std::string args;
    std::string status;
    bool cors;
  };
  const Case cases[] = {
      {"-H 'Authorization: Bearer " + r.token + "' -H 'Origin: http://app' " + base + "/api/runs",
       "HTTP/1.1 501", true},
      {"-H 'Authorization: bearer " + r.token + "' -H 'Origin: http://app' " + base + "/api/runs",
       "HTTP/1.1 401", false},
      {"-H 'Origin: http://app' '" + base + "/api/runs?access_token=" + r.token + "'",
       "HTTP/1.1 401", false},
      {"'" + base + "/ws/live?access_token=" + r.token + "'", "HTTP/1.1 400", false},
      {"-H 'Authorization: Bearer " + r.token + "' " + base + "/ws/live", "HTTP/1.1 403", false},
      {"-X OPTIONS " + base + "/api/runs", "HTTP/1.1 401", false},
      {base + "/no/such/route", "HTTP/1.1 401", false},
  };
  for (const auto& c : cases) {
    const std::string answer = curl(c.args);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.args << "\n" << answer;
    EXPECT_EQ(answer.find("access-control-allow-origin: http://app") != std::string::npos, c.cors)
        << c.args << "\n"
        << answer;
    if (c.status == "HTTP/1.1 501")
      EXPECT_NE(answer.find(R"({"detail":"not_implemented"})"), std::string::npos) << answer;
    else if (c.status == "HTTP/1.1 400") // a plain GET of the live stream is no upgrade
      EXPECT_NE(answer.find("Connection header did not include 'upgrade'"), std::string::npos)
          << answer;
    else
      EXPECT_NE(answer.find(R"({"detail":"Unauthorized"})"), std::string::npos) << answer;
  }
  const std::string pre = curl("-X OPTIONS -H 'Origin: http://app' -H "
                               "'Access-Control-Request-Method: DELETE' -H "
                               "'Access-Control-Request-Headers: authorization' " +
                               base + "/api/runs");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 200")) << pre;
  EXPECT_NE(pre.find("access-control-allow-origin: http://app"), std::string::npos);
  EXPECT_NE(pre.find("access-control-allow-methods: DELETE"), std::string::npos);
  EXPECT_NE(pre.find("access-control-allow-headers: authorization"), std::string::npos);
  EXPECT_NE(pre.find("vary: origin"), std::string::npos);
  host.write_in("shutdown\n");
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(NativeHostService, PythonClientsRefusedBodyAndHungRequest) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  TempDir dir;
  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1));
  Ready r = parse_ready(host.out_text);
  // A tokenless POST declaring 200 MB: 401 at once, then the server closes the connection.
  const std::string script = dir.path.string() + "/client.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(R"PY(import socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"POST /api/runs/import HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n" + b"x" * 65536)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head = data.split(b"\r\n")[0].decode()
print(head, "closed", b"Connection: close" in data, b'{"detail":"Unauthorized"}' in data)
# A request that never completes its header.
h = socket.create_connection(("127.0.0.1", port), timeout=30)
h.sendall(b"GET /api/runs HTTP/1.1\r\nHost: x\r\n")
print("hung", flush=True)
time.sleep(6)
)PY",
               f);
    std::fclose(f);
  }
  FILE* py = ::popen(("python3 " + script + " " + std::to_string(r.port)).c_str(), "r");
  ASSERT_TRUE(py);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  EXPECT_EQ(std::string(line), "HTTP/1.1 401 Unauthorized closed True True\n");
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  EXPECT_EQ(std::string(line), "hung\n");
  // Let the server see the started request before the stop (else it is an idle connection).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host.write_in("shutdown\n");
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_NE(host.err_text.find("WARNING Closing unfinished HTTP requests during shutdown\n"),
            std::string::npos)
      << host.err_text;
  ::pclose(py);
}

TEST(PlainStart, ForegroundServiceStopsOnCtrlC) {
  TempDir dir;
  Child app = Child::spawn(
      {}, {"GT7_DESKTOP_DATA_DIR=" + (dir.path / "d").string(), "GT7_DESKTOP_SMOKE_TEST=udp"});
  ASSERT_TRUE(app.read_out_lines(3)) << app.out_text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(app.out_text, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))")));
  EXPECT_TRUE(std::regex_search(app.out_text, std::regex(R"(Token: [A-Za-z0-9_-]{43}\n)")));
  EXPECT_TRUE(std::regex_search(app.out_text, std::regex(R"(UDP port: [0-9]+\n)")));
  ::kill(-app.pid, SIGINT); // as the terminal sends it
  EXPECT_EQ(app.wait_exit(), 0) << app.err_text;

  Child term = Child::spawn(
      {}, {"GT7_DESKTOP_DATA_DIR=" + (dir.path / "d").string(), "GT7_DESKTOP_SMOKE_TEST=1"});
  ASSERT_TRUE(term.read_out_lines(3)) << term.err_text;
  EXPECT_NE(term.out_text.find("UDP port: none"), std::string::npos);
  ::kill(term.pid, SIGTERM);
  EXPECT_EQ(term.wait_exit(), 0) << term.err_text;
}
