// The stand-in community service as a child process on 127.0.0.1, with its own CA made by
// openssl, a control file and a request log; shared by the vault, record-sync and catalog tests
// and the community benchmark (no test framework here).
#pragma once

#include "../eventually.hpp"
#include "core/json.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quill::community::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// The stand-in, running for the whole test program.
class Standin {
public:
  static Standin& get() {
    static Standin instance;
    return instance;
  }
  fs::path dir;
  int port = 0;
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string ca() const { return (dir / "ca.pem").string(); }
  void control(const json::value& v) { write_text(dir / "control.json", json::write_compact(v)); }
  void control_text(const std::string& text) { write_text(dir / "control.json", text); }
  // Control text as written (a literal would otherwise become a JSON string).
  void control(const char* text) { control_text(text); }
  void control(const std::string& text) { control_text(text); }
  void clear_log() const { write_text(dir / "requests.log", ""); }
  std::vector<json::value> log() const {
    std::vector<json::value> lines;
    std::istringstream in(read_text(dir / "requests.log"));
    // A line that does not parse (a binary body) still counts as a request.
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      lines.push_back(v ? *v : json::value(nullptr));
    }
    return lines;
  }
  std::size_t log_size() const { return log().size(); }
  // The logged requests whose target begins with `prefix`.
  std::vector<json::value> requests(std::string_view prefix) const {
    std::vector<json::value> out;
    for (auto& line : log())
      if (json::get_string(line, "target").value_or("").starts_with(prefix)) out.push_back(line);
    return out;
  }
  // The requests logged after the first `from`.
  std::vector<json::value> log_since(std::size_t from) const {
    auto all = log();
    return std::vector<json::value>(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  // The body hold ({"hold_body": N} on a path): the stand-in says "held" once N bytes of a body
  // have come and reads no more until released; "ended" follows when that exchange is over.
  void clear_hold() const {
    for (const char* name : {"held", "release", "ended"})
      fs::remove(dir / name);
  }
  // Waits for the marker file `name` ("held", "ended").
  bool wait_marker(const char* name) const {
    return quill::test::eventually([&] { return fs::exists(dir / name); });
  }
  void release_body() const { write_text(dir / "release", ""); }
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir);
  }

private:
  Standin() {
    dir = make_temp_dir("quill-vault-standin");
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=QuillStep Test CA' 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) return;
    write_text(dir / "control.json", "{}");
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string bin = std::string(QUILL_BIN_DIR) + "/quillstep-community-standin";
    std::vector<std::string> args = {bin,
                                     "--cert",
                                     d + "/server.pem",
                                     "--key",
                                     d + "/server.key",
                                     "--log",
                                     d + "/requests.log",
                                     "--control",
                                     d + "/control.json"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {0};
    if (out && std::fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port);
    if (out) std::fclose(out);
    ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", base().c_str(), 1);
    ::setenv("QUILLSTEP_COMMUNITY_CA_FILE", (d + "/ca.pem").c_str(), 1);
  }
  pid_t pid_ = -1;
};

} // namespace quill::community::testing
