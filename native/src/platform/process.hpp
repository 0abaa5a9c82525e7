// Child processes without a console, standing in for CreateProcess with CREATE_NO_WINDOW and the
// process snapshot: posix_spawn (no shell) with the three standard streams as pipes and every
// other descriptor closed in the child, and a look through /proc for running programs.
#pragma once

#include "platform/files.hpp" // write_all

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quill::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args; // after the program name
  // Set in the child's environment on top of this process's own.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// A started child. Safe to kill, poll and wait from several threads: the child is reaped once,
// and a reaped child is never signalled (its pid may belong to another process by then).
class ChildProcess {
public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; each is handed out once (the caller then owns it).
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // SIGKILL unless already reaped.
  std::expected<void, std::string> kill();
  // Waits for the end; the exit status (128 + signal for a signalled child).
  std::expected<int, std::string> wait();
  // The exit status when it has ended, nothing while it runs.
  std::expected<std::optional<int>, std::string> try_wait();

private:
  friend std::expected<std::unique_ptr<ChildProcess>, std::string>
  spawn_process(const SpawnRequest&);
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mutex_;
  std::optional<int> status_;
};

std::expected<std::unique_ptr<ChildProcess>, std::string>
spawn_process(const SpawnRequest& request);

// True when some process's executable name equals `name`, ASCII case ignored; also true when the
// process list cannot be read, so callers that defer work on a match stay careful.
bool process_running_named(std::string_view name);


// The running program's own path.
std::expected<std::filesystem::path, std::string> current_executable();

} // namespace quill::platform
