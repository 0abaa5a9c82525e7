// The native host through the real executable, as a parent process drives it.
#include "core/dispatch.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quill;

namespace {

struct ProcessRun {
  // Stays -1 when the child was not started or was ended by a signal. Real exit statuses run from
  // 0 to 255, so a kill by SIGPIPE can't pass for an expected code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as an empty string. With `closed_stdout` no "out" file is
// made, so `out` is empty in that mode.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts build/bin/quillstep with `args`, standard input empty, and collects both outputs. With
// `closed_stdout`, standard output is a pipe whose reading end is already closed.
ProcessRun run_quillstep(const std::vector<std::string>& args, bool closed_stdout = false) {
  // mkdtemp writes the unique name over the X's in place, so the pattern must be a writable string
  // and `dir` may be taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "quill-host-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  fs::path dir = pattern;
  fs::path out = dir / "out", err = dir / "err";
  std::string program = std::string(QUILL_BIN_DIR) + "/quillstep";
  std::vector<char*> argv{program.data()};
  // execv wants writable char pointers, hence the copy. `argv` points into `copies`, so that
  // vector must not grow or go away before the exec.
  std::vector<std::string> copies = args;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (closed_stdout && ::pipe(pipe_fds) != 0) return {};
  ProcessRun run;
  pid_t pid = ::fork();
  // The child leaves only through execv or _exit. 127 marks a failed exec, and _exit skips the
  // exit handlers and buffered output inherited from the test process.
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd =
        closed_stdout ? pipe_fds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A write to a pipe fails only when no process holds its reading end, so child and parent each
    // have to close their own copy.
    if (closed_stdout) ::close(pipe_fds[0]);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (closed_stdout) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove_all(dir);
  return run;
}

// Callers compare standard error with this text as a whole, so an extra line or a missing final
// newline fails the test.
std::string host_error(const std::string& text) { return "Embedded service: " + text + "\n"; }

} // namespace

TEST(NativeHost, InfoModePrintsOneCompactLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--native-core-info"},
           {"--native-core-info", "--migrate-from", "/nonexistent/legacy"},
           {"--no-receiver", "--receiver-config", "{\"port\":1}", "--native-core-info"}}) {
    ProcessRun r = run_quillstep(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
    auto info = json::parse(r.out);
    ASSERT_TRUE(info && info->is_object());
    // Writing the parsed value back must give the same bytes, so stray spaces fail even though
    // they parse.
    EXPECT_EQ(r.out, json::write_compact(*info) + "\n");
    EXPECT_EQ(*info, core::core_info());
    std::vector<std::string> keys;
    for (const auto& m : info->get_object())
      keys.emplace_back(m.key());
    // Vectors compare in order, so a key that is moved fails just as one that is added or dropped
    // does.
    EXPECT_EQ(keys, (std::vector<std::string>{"abi", "schema", "desktop_schema", "read_schemas",
                                              "implementation", "stage", "backend_complete",
                                              "native_host", "speech_inference",
                                              "production_approved", "capabilities"}));
    EXPECT_EQ(json::get_array(*info, "capabilities")->size(), 23u);
  }
}

TEST(NativeHost, ArgumentErrorsAndModeOrder) {
  const std::string bad_json_error = json::parse("{bad").error();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the first row --junk comes before --voice-manifest, so it is reported before that mode can
  // end the reading. A bad receiver config wins over --native-core-info on either side of it.
  const Case cases[] = {
      {{"--junk", "--voice-manifest"}, host_error("Unsupported argument: --junk")},
      {{"--native-core-info", "--receiver-config", "{bad"}, host_error(bad_json_error)},
      {{"--receiver-config", "{bad", "--no-receiver", "--native-core-info"},
       host_error(bad_json_error)},
      {{"--native-core-info", "--receiver-config"}, host_error("Missing receiver config")},
      // A value is taken whatever it looks like, so this --native-core-info is a folder name.
      {{"--data-dir", "--native-core-info"},
       host_error("Native host is incomplete: use --experimental-native-host only for isolated "
                  "contract tests")},
      // The experimental check comes before the data-directory check.
      {{"--migrate-from"},
       host_error("Native host is incomplete: use --experimental-native-host only for isolated "
                  "contract tests")},
      // --data-dir as the last argument unsets an earlier value.
      {{"--experimental-native-host", "--data-dir", "/tmp", "--data-dir"},
       host_error("--data-dir is required")},
      {{"--migrate-from", "/legacy", "--data-dir", "/tmp", "--data-dir"},
       host_error("--data-dir is required")},
      {{"--migrate-from", "/legacy", "--data-dir", "/tmp"},
       host_error("Data migration is not part of this build")},
  };
  for (const auto& c : cases) {
    ProcessRun r = run_quillstep(c.args);
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(NativeHost, VoiceManifestStopsReadingArguments) {
  ProcessRun r = run_quillstep({"--voice-manifest", "--junk"});
  EXPECT_EQ(r.err.find("Unsupported argument"), std::string::npos) << r.err;
  // A build may lack the handler, or have one that returns nothing; both must end in the same
  // error.
  auto manifest = core::op_handlers().voice_manifest_value;
  if (manifest && manifest()) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, json::write_compact(*manifest()) + "\n");
  } else {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, host_error("The built-in voice manifest is not part of this build"));
  }
}

// Output to a parent that has gone away is an error the host reports, not a silent kill.
TEST(NativeHost, ClosedOutputPipeIsAnError) {
  ProcessRun r = run_quillstep({"--native-core-info"}, true);
  // 1 rather than -1 shows that the program outlived the failed write and exited by itself.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, host_error("Broken pipe"));
}
