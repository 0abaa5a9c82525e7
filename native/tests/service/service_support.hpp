// Shared pieces of the service tests: a temporary data directory, a log that records lines, and a
// raw HTTP/1.1 exchange over a loopback socket.
#pragma once

#include "service/embedded.hpp"

#include <arpa/inet.h>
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

} // namespace quill::service::testing
