// Shared pieces of the OBS tests and the benchmark: a runtime with worker threads, a temporary
// data folder, a free loopback port, a small HTTP/1.1 client, and an in-process event channel
// standing in for the service's broadcast and shutdown signal.
#pragma once

#include "core/json.hpp"
#include "obs/overlay.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Fixtures that take the place of the overlay's and the OBS control's surroundings: threads for
// asynchronous work, throwaway folders and ports, a blocking HTTP client, a scripted event feed
// and a child process that answers as OBS. EventChannel posts its callbacks to the executor it was
// given, such as that of a Runtime, so they do not run inside send() or next(). Standin reads its
// port from the child's first line of output, so the port is known once the constructor returns.
extern char** environ;

namespace quill::obs::testing {

// Runs one io_context on a few threads. The work guard keeps run() from returning while nothing is
// queued.
class Runtime {
public:
  explicit Runtime(int threads = 2) : guard_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    // stop() makes run() return even while operations such as an open accept are pending, and
    // handlers not yet started are not run. The destructor joins every thread, so it must not be
    // called from one of them.
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline std::filesystem::path temp_dir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning so that the caller can bind the port itself.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request on a fresh connection ("Connection: close"); status 0 when nothing came back.
inline HttpReply http_get(std::uint16_t port, const std::string& target,
                          const std::vector<std::string>& extra_headers = {},
                          const std::string& method = "GET") {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // After 5 s of silence recv fails and ends the read loop; whatever arrived until then is still
  // parsed.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection, which is the normal end here: the body is
    // everything up to that close, and Content-Length is not consulted.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code sits at offset 9 and ends at 12, so a shorter reply has no full
  // code and keeps status 0.
  if (raw.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line end is found at head_end itself, so `pos` then becomes head_end + 2 and
  // the loop stops.
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // A header name that occurs twice keeps its last value.
    reply.headers[name] = v;
    pos = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// The service's broadcast and shutdown signal in one: events are queued (at most `capacity`;
// further ones drop the oldest and report a lag), and every wait completes on the runtime.
class EventChannel : public OverlayEventSource, public std::enable_shared_from_this<EventChannel> {
public:
  EventChannel(boost::asio::any_io_executor ex, std::size_t capacity = 512)
      : ex_(std::move(ex)), capacity_(capacity) {}

  // Six events sent into a capacity of four with no waiter drop the two oldest; the reader then
  // gets a single Lagged step followed by the four that remain.
  void send(boost::json::value event) {
    std::lock_guard l(m_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      lagged_ = true;
    }
    queue_.push_back({FeedStep::Kind::Event, std::move(event)});
    deliver_locked();
  }
  void close() { finish(FeedStep::Kind::Closed); }
  void shutdown() { finish(FeedStep::Kind::Shutdown); }

  // Holds one waiter at a time: a second call before the first is answered replaces it.
  void next(std::move_only_function<void(FeedStep)> done) override {
    std::lock_guard l(m_);
    waiter_ = std::move(done);
    deliver_locked();
  }

private:
  void finish(FeedStep::Kind kind) {
    std::lock_guard l(m_);
    end_ = kind;
    deliver_locked();
  }
  // The caller must hold m_. A lag is reported first, then queued events, then the end, so events
  // sent before close() still arrive. `end_` is never cleared, and every later next() gets the end
  // again.
  void deliver_locked() {
    if (!waiter_) return;
    FeedStep step;
    if (lagged_) {
      lagged_ = false;
      step.kind = FeedStep::Kind::Lagged;
    } else if (!queue_.empty()) {
      step = std::move(queue_.front());
      queue_.pop_front();
    } else if (end_) {
      step.kind = *end_;
    } else {
      return;
    }
    // Posted and not called here, because the callback may call next() at once and that would lock
    // m_ a second time on this thread.
    boost::asio::post(ex_, [w = std::move(waiter_), step = std::move(step)]() mutable { w(std::move(step)); });
    // A moved-from function is in an unspecified state; clearing it keeps the check at the top
    // reliable.
    waiter_ = nullptr;
  }

  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::mutex m_;
  std::deque<FeedStep> queue_;
  bool lagged_ = false;
  std::optional<FeedStep::Kind> end_;
  std::move_only_function<void(FeedStep)> waiter_;
};

// The stand-in OBS server as a child process, stopped by its pid.
class Standin {
public:
  // `extra`: further options, such as "--port" with a port or "--delay-ms" with the time it takes
  // over each answer.
  Standin(std::vector<std::string> faults, std::optional<std::string> password = std::nullopt,
          int group_depth = 2, std::vector<std::string> extra = {})
      : dir_(temp_dir("quill-standin")) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QUILL_SOURCE_DIR) + "/native/tests/obs/obs_standin.py",
                                     "--log", (dir_ / "log.jsonl").string(), "--group-depth",
                                     std::to_string(group_depth)};
    if (password) argv.insert(argv.end(), {"--password", *password});
    for (auto& f : faults) argv.insert(argv.end(), {"--fault", f});
    argv.insert(argv.end(), extra.begin(), extra.end());
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, over which it reports its port.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that exits without printing ends the
    // read with end-of-file; the empty line then gives port 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~Standin() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  // Can be called early and again by the destructor, since pid_ is reset. The log stays readable
  // until the folder is removed on destruction.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::uint16_t port() const { return port_; }
  // Every message the stand-in received, in order.
  std::vector<boost::json::value> log() const {
    // Rereads the file at each call and skips lines that do not parse, such as one only partly
    // written.
    std::vector<boost::json::value> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  int count(std::string_view request_type) const {
    int n = 0;
    for (auto& m : log())
      if (json::get_string(json::member_or_null(m, "d"), "requestType") == std::optional(request_type)) ++n;
    return n;
  }

private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace quill::obs::testing
