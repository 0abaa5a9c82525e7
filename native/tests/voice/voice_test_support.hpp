// Small helpers of the voice tests: temporary folders, digests, running a program.
#pragma once

#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::voice::test {

namespace fs = std::filesystem;

// Gives the voice tests scratch folders, whole-file reading and writing, digests and a way to run
// a program to its end. run_program builds on the others: the child's output goes to files in a
// TempDir and is read back with slurp before that folder is removed. The two folder functions
// return paths fixed when the tests are compiled.
inline fs::path bin_dir() { return fs::path(QUILL_BIN_DIR); }
inline fs::path source_dir() { return fs::path(QUILL_SOURCE_DIR); }

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "quill-voice-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string sha256_text(std::string_view s) { return core::sha256_hex(s); }

// A file that cannot be digested gives an empty text, which matches no real digest.
inline std::string file_sha256(const fs::path& p) {
  auto r = core::sha256_file_hex(p);
  return r ? *r : std::string();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "ok", or the failure's text: a failed expectation then shows what happened instead.
template <class R> std::string err(const R& r) {
  if (r) return "ok";
  return std::string(r.error());
}

struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

inline ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args) {
  TempDir dir;
  fs::path out = dir.path / "out", err = dir.path / "err";
  // Owns the texts argv points into, so it must be complete before the first pointer is taken.
  std::vector<std::string> copies{program.string()};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1; one that could not be started gives 127.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

} // namespace quill::voice::test
