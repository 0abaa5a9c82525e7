#include "service/host_mode.hpp"

#include "core/compat.hpp"
#include "core/strip_text.hpp"
#include "core/utf8.hpp"
#include "platform/data_dir.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quill::service {

namespace {

// Each call writes one whole line, whichever service thread logs.
void log_to_stderr(std::string_view level, std::string_view message) {
  static std::mutex mutex;
  std::string line;
  line.reserve(level.size() + message.size() + 2);
  line.append(level).append(" ").append(message).push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_shutdown_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return core::trim_unicode_white_space(line) == "shutdown";
}

pthread_t g_stop_thread;

// Libraries loaded with the executable start threads before main (the JavaScript engine does),
// and those keep every signal open. A stop signal the kernel hands to one of them comes here and
// is passed on to the waiting thread, instead of ending the process without its save.
extern "C" void forward_stop_signal(int sig) {
  const int saved = errno;
  ::pthread_kill(g_stop_thread, sig);
  errno = saved;
}

// Blocks SIGINT and SIGTERM in this thread and every thread it starts from now on, so they can
// be taken with sigwait; a stop then goes through the normal save instead of killing us.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  g_stop_thread = ::pthread_self();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = forward_stop_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGUSR1})
    ::sigaction(sig, &action, nullptr);
  return set;
}

// Waits until standard input asks for the stop (the reading thread then wakes us with SIGUSR1)
// or SIGINT / SIGTERM arrives.
void wait_for_stop(const sigset_t& set) {
  std::thread reader([] {
    read_until_shutdown_line(STDIN_FILENO);
    // Sent to the waiting thread itself: it stays pending there until sigwait takes it.
    ::pthread_kill(g_stop_thread, SIGUSR1);
  });
  // The reader may stay blocked on a terminal after a signal; the process ends around it.
  reader.detach();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

} // namespace

void read_until_shutdown_line(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input (or an error): a last unterminated line is read like any other, then we
      // stop either way.
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!core::utf8_valid(line) || is_shutdown_line(line)) return;
    }
    pending.erase(0, start);
  }
}

std::expected<void, std::string> native_host_service_mode(const core::ServiceModeRequest& request) {
  const sigset_t stop_signals = block_stop_signals();
  EmbeddedServiceConfig config;
  config.data_dir = request.data_dir;
  config.receiver_config = request.receiver_config;
  config.log_sink = log_to_stderr;
  auto service = service_start(std::move(config));
  if (!service) return std::unexpected(service.error());
  json::object ready;
  ready["port"] = service->port;
  ready["token"] = service->token;
  if (auto printed = core::emit_json_line(ready); !printed) {
    (void)service_stop(*service);
    return printed;
  }
  wait_for_stop(stop_signals);
  return service_stop(*service);
}

std::optional<json::value> smoke_test_receiver_config(const char* smoke_test) {
  if (!smoke_test || !core::utf8_valid(smoke_test)) return json::value(json::object());
  if (std::string_view(smoke_test) == "udp") {
    json::object config;
    config["host"] = "127.0.0.1";
    config["port"] = 0;
    config["auto_discover"] = false;
    return json::value(std::move(config));
  }
  return std::nullopt;
}

} // namespace quill::service
