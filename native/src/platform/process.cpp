/*
 * Starts child processes with piped streams, tracks their end, and searches /proc for programs by
 * name. spawn_process makes three pipes, starts the program and stores the parent's ends in a
 * ChildProcess, whose take calls pass them on. kill, wait and try_wait share status_ under one
 * mutex; once it is set, they make no further system call on the pid.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quill::platform {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The -1 marks the descriptor as gone, so closing it again cannot hit a number the system has
// since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

} // namespace

// Ends already handed out are -1 here and stay open for their new owner.
ChildProcess::~ChildProcess() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int ChildProcess::take_stdin() { return std::exchange(in_, -1); }
int ChildProcess::take_stdout() { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_, -1); }

std::expected<void, std::string> ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  // Until the child is reaped the system keeps its pid, so with status_ unset the signal cannot
  // reach another process.
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<int, std::string> ChildProcess::wait() {
  std::lock_guard lock(mutex_);
  // A child can be reaped only once, so later calls answer from status_.
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do
    r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  status_ = decode_status(status);
  return *status_;
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno_text(errno));
  if (r == 0) return std::optional<int>();
  status_ = decode_status(status);
  return status_;
}

std::expected<std::unique_ptr<ChildProcess>, std::string>
spawn_process(const SpawnRequest& request) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    int e = errno;
    close_all();
    return std::unexpected(errno_text(e));
  }

  std::string program = request.program.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& a : request.args)
    argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since growth would move the strings;
  // env_text below follows the same rule.
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The '=' after the key must match too: PATH drops "PATH=/bin" but leaves "PATHS=x". Dropping
    // the old entry keeps the child from getting two values for one name.
    for (const auto& [k, v] : request.extra_env)
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=')
        replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : request.extra_env)
    env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but the copies dup2 makes at 0, 1 and 2 stay open in the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing of the parent's beyond the three streams reaches the worker.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, among them a SIGIO that take_read_lease set to
  // ignored, so the child gets an empty mask and default actions.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: while it held out[1], a reader of out[0] would never
  // see the end of the output.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // posix_spawn returns its error and need not set errno.
  if (rc != 0) {
    close_all();
    return std::unexpected(errno_text(rc));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->in_ = in[1];
  child->out_ = out[0];
  child->err_ = err[0];
  return child;
}

bool process_running_named(std::string_view name) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;
  bool found = false;
  // Stays false when no numeric entry is seen, which counts as an unreadable list and returns
  // true.
  bool any = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view pid(e->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    any = true;
    // The executable's own name: the last part of /proc/<pid>/exe, which (unlike comm) is not
    // cut to 15 bytes and not changed by the program itself.
    std::string link = "/proc/" + std::string(pid) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    std::string exe;
    if (n > 0) {
      exe.assign(buf, static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      // "/opt/tool (deleted)", a running program whose file was removed, is compared as "tool".
      if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
        exe.resize(exe.size() - kDeleted.size());
      auto slash = exe.rfind('/');
      if (slash != std::string::npos) exe = exe.substr(slash + 1);
    } else {
      // Where the exe link cannot be read, the comm name is the fallback.
      std::ifstream comm("/proc/" + std::string(pid) + "/comm");
      std::getline(comm, exe);
    }
    if (ascii_iequal(exe, name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found || !any;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

} // namespace quill::platform
