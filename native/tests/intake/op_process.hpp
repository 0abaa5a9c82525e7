// quillstep-op as a child process speaking one JSON line each way, for the intake tests that
// drive a receiver through the real executable.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quill::test {

// Runs `prefix` followed by the quillstep-op path (the prefix may be empty, or a command such
// as `ip netns exec NAME` that runs it elsewhere). Every reply is awaited for at most 3 s, and
// the destructor ends the child: first by closing its input, after 2 s by SIGKILL.
class OpProcess {
public:
  explicit OpProcess(const std::vector<std::string>& prefix = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> args = prefix;
    args.push_back(std::string(QUILL_BIN_DIR) + "/quillstep-op");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  OpProcess(const OpProcess&) = delete;
  OpProcess& operator=(const OpProcess&) = delete;
  ~OpProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 40 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  json::value ask(const std::string& line) {
    const std::string text = line + "\n";
    if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "quillstep-op does not take " << line;
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        ADD_FAILURE() << "no reply to " << line;
        return {};
      }
      char buf[4096];
      const auto n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "quillstep-op ended before answering " << line;
        return {};
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    auto v = json::parse(reply);
    EXPECT_TRUE(v) << reply;
    return v ? *v : json::value();
  }

private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

} // namespace quill::test
