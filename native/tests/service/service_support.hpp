// Shared pieces of the service tests: a temporary data directory, a log that records lines, and a
// raw HTTP/1.1 exchange over a loopback socket.
#pragma once

#include "service/embedded.hpp"

#include "core/json.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quill::service::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-svc-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct RecordingLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  ServiceLog sink() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(level) + " " + std::string(message));
      cv.notify_all();
    };
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (auto& l : lines)
        if (l == line) return true;
      return false;
    });
  }
  int count(const std::string& line) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& l : lines)
      n += l == line;
    return n;
  }
};

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` as it stands and reads until the server closes (or 10 s pass).
inline std::string http_exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

// Runs a shell command and gives its standard output.
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string get_request(const std::string& target, const std::string& token,
                               const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// A child process with pipes on all three standard streams.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;

  // Runs build/bin/quillstep with `args`; `prefix` (such as a setpriv command line) runs it.
  static Child spawn(const std::vector<std::string>& args,
                     const std::vector<std::string>& env_add = {},
                     const std::vector<std::string>& prefix = {}) {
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
    std::vector<std::string> argv_s = prefix;
    argv_s.push_back(program);
    if (!prefix.empty()) program = prefix.front();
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

  // Reads standard error until it holds `text` (or `limit_ms` pass).
  bool read_err_until(const std::string& text, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
      if (err_text.find(text) != std::string::npos) return true;
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(err, buf, sizeof buf);
        if (n <= 0) break;
        err_text.append(buf, std::size_t(n));
      }
    }
    return err_text.find(text) != std::string::npos;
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

// The token with its first character changed: a fixed letter in its place would be the token
// itself whenever the token happens to start with that letter.
inline std::string wrong_token(const std::string& token) {
  std::string wrong = token;
  if (!wrong.empty()) wrong[0] = wrong[0] == 'x' ? 'y' : 'x';
  return wrong;
}

inline Ready parse_ready(const std::string& line) {
  auto v = json::parse(line);
  Ready r;
  if (!v) return r;
  r.port = static_cast<std::uint16_t>(json::get_int(*v, "port").value_or(0));
  r.token = std::string(json::get_string(*v, "token").value_or(""));
  return r;
}

} // namespace quill::service::testing
