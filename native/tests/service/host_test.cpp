// The real executable in service mode and in a plain start, driven as a parent process and a
// user would, with curl and python3 as clients.
#include "core/json.hpp"
#include "service_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace quill;
using namespace quill::service::testing;

namespace {

// Two calls with the same TempDir name the same data directory, which is how the tests below make
// hosts compete for it or follow one another in it.
std::vector<std::string> host_args(const TempDir& dir) {
  return {"--experimental-native-host", "--data-dir", (dir.path / "d").string(), "--no-receiver"};
}

} // namespace

TEST(NativeHostService, ReadyLineLockAndStops) {
  TempDir dir;
  Child host = Child::spawn(host_args(dir));
  // Waiting for the ready line also orders the test: the first host is up before the second one is
  // started on its directory.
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
  // A refused host reports on standard error only, so a parent waiting for a ready line never
  // reads something else in its place.
  EXPECT_TRUE(second.out_text.empty());

  // Lines that are not exactly "shutdown" are ignored; this one stops the service.
  host.write_in("Shutdown\nshutdown now\n");
  // Blanks around the word do not count, whereas a capital letter or a second word makes it a
  // different line.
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
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number, so
  // SIGKILL gives 137.
  EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);

  // SIGKILL leaves the process no chance to clean up, so a ready line from the same directory
  // shows that the lock does not depend on an orderly exit.
  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1)) << host.err_text;
  host.close_in();
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text;

  // Text that is not UTF-8 stops it too.
  Child again = Child::spawn(host_args(dir));
  ASSERT_TRUE(again.read_out_lines(1));
  // The input stays open after this complete line, so it is the invalid bytes that stop the host
  // and not the end of input.
  again.write_in("\xff\xfe\n");
  EXPECT_EQ(again.wait_exit(), 0) << again.err_text;
}

// Threads that libraries start before main keep every signal open; a stop signal the kernel
// hands to one of them must still end in the normal stop, not kill the process.
TEST(NativeHostService, AStopSignalTakenByAnyThreadStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Child host = Child::spawn(host_args(dir));
    ASSERT_TRUE(host.read_out_lines(1)) << host.err_text;
    // The thread with the signal open that is not the one waiting for it, else any thread.
    pid_t target = host.pid;
    // Linux lists each thread of the process as a directory named by its thread id, and the main
    // thread's id equals the process id. If no other thread has the signal open, target keeps its
    // starting value, the main thread.
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(host.pid) + "/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid == host.pid) continue;
      std::ifstream status(task.path() / "status");
      // SigBlk is a hexadecimal mask in which signal n is bit n - 1: SIGTERM (15) is 0x4000 and
      // SIGINT (2) is 0x2. A clear bit means that the thread does not block the signal. With
      // several such threads the last one listed is taken.
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:") &&
            (std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1))) == 0)
          target = tid;
    }
    // tgkill addresses one thread, while kill would let the kernel choose, usually not the thread
    // under test.
    ASSERT_EQ(::syscall(SYS_tgkill, host.pid, target, sig), 0);
    EXPECT_EQ(host.wait_exit(), 0) << sig << "\n" << host.err_text;
  }
}

TEST(NativeHostService, CurlAgainstTheAccessCheck) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  Child host = Child::spawn(host_args(dir));
  ASSERT_TRUE(host.read_out_lines(1));
  Ready r = parse_ready(host.out_text);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.port);
  // The -i option puts the status line and headers in front of the body, so one captured text
  // serves every check below.
  auto curl = [&](const std::string& args) {
    return run_capture("curl -s -i --max-time 10 " + args + " 2>&1");
  };
  struct Case {
    std::string args;
    std::string status;
    bool cors;
  };
  // The scheme word is case-sensitive, and a token in the query does not open /api/runs. On
  // /ws/live it is the other way round: the query token gets past the access check and fails only
  // as a non-upgrade (400), while the header token gets 403. An unknown route without a token
  // answers 401, not 404, so the access check comes before routing.
  const Case cases[] = {
      {"-H 'Authorization: Bearer " + r.token + "' -H 'Origin: http://app' " + base + "/api/runs",
       "HTTP/1.1 200", true},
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
    // Both directions are checked: the accepted request must carry the CORS header, and a refused
    // one must not, even when it sent an Origin.
    EXPECT_EQ(answer.find("access-control-allow-origin: http://app") != std::string::npos, c.cors)
        << c.args << "\n"
        << answer;
    if (c.status == "HTTP/1.1 200")
      EXPECT_NE(answer.find(R"({"runs":)"), std::string::npos) << answer;
    else if (c.status == "HTTP/1.1 400") // a plain GET of the live stream is no upgrade
      EXPECT_NE(answer.find("Connection header did not include 'upgrade'"), std::string::npos)
          << answer;
    else
      EXPECT_NE(answer.find(R"({"detail":"Unauthorized"})"), std::string::npos) << answer;
  }
  // A browser sends its preflight without the Authorization header, so this one must succeed
  // without a token. The bare OPTIONS in the table, lacking Origin and the requested method, is
  // refused with 401.
  const std::string pre = curl("-X OPTIONS -H 'Origin: http://app' -H "
                               "'Access-Control-Request-Method: DELETE' -H "
                               "'Access-Control-Request-Headers: authorization' " +
                               base + "/api/runs");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 200")) << pre;
  EXPECT_NE(pre.find("access-control-allow-origin: http://app"), std::string::npos);
  EXPECT_NE(pre.find("access-control-allow-methods: DELETE"), std::string::npos);
  EXPECT_NE(pre.find("access-control-allow-headers: authorization"), std::string::npos);
  // The answer depends on the Origin sent, so a cache must not reuse it for another one.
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
    // The first request sends 65,536 of its declared 200,000,000 bytes and reads until the server
    // closes; a server waiting for the rest would run into the 10 second timeout. For the second,
    // taken() finds the server's own row, whose local port is the server's and whose remote port
    // is the client's. Its fifth field is the send and receive queue in hex: 00000000:00000021
    // would mean that the 33 bytes sent are still unread.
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
# The server has read it once its end of the connection holds nothing unread (/proc/net/tcp).
def taken(client):
    mine = client.getsockname()[1]
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            f = row.split()
            if int(f[1].split(":")[1], 16) == port and int(f[2].split(":")[1], 16) == mine:
                return int(f[4].split(":")[1], 16) == 0
    return False
while not taken(h):
    time.sleep(0.01)
print("hung", flush=True)
# Held open until the stopping server closes it.
h.settimeout(120)
h.recv(1)
)PY",
               f);
    // Closing flushes the script to disk before the interpreter opens it.
    std::fclose(f);
  }
  FILE* py = ::popen(("python3 " + script + " " + std::to_string(r.port)).c_str(), "r");
  ASSERT_TRUE(py);
  char line[256] = {};
  // Python buffers output to a pipe, so this line arrives together with the flushed "hung". By
  // then the server has already taken in the unfinished request.
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  EXPECT_EQ(std::string(line), "HTTP/1.1 401 Unauthorized closed True True\n");
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  EXPECT_EQ(std::string(line), "hung\n");
  // The server has read the started request before the stop (else it is an idle connection).
  host.write_in("shutdown\n");
  // The script still holds its half-sent request open, so a clean exit here means that the stop
  // does not wait for that client to finish.
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_NE(host.err_text.find("WARNING Closing unfinished HTTP requests during shutdown\n"),
            std::string::npos)
      << host.err_text;
  ::pclose(py);
}

