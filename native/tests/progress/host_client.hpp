// The real executable in service mode (receiver off unless asked) with curl as its client: the
// end-to-end checks of the progress and profile routes share it.
#pragma once

#include "../service/service_support.hpp"
#include "../test_files.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quill::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  json::value json() const {
    auto v = json::parse(body);
    return v ? *v : json::value(nullptr);
  }
};

// The identity of a file's current content: a rename over it or a rewrite moves it on.
struct FileStampId {
  bool exists = false;
  ino_t inode = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  friend bool operator==(const FileStampId&, const FileStampId&) = default;
};

inline FileStampId file_stamp_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

// One running `quillstep --experimental-native-host` on a data directory; shut down at the end.
class HostProcess {
public:
  HostProcess(const std::filesystem::path& data_dir, const std::filesystem::path& scratch,
              std::vector<std::string> extra_args = {"--no-receiver"},
              std::vector<std::string> env = {})
      : scratch_(scratch) {
    std::vector<std::string> args = {"--experimental-native-host", "--data-dir", data_dir.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child_ = service::testing::Child::spawn(args, env);
    if (child_.read_out_lines(1)) ready_ = service::testing::parse_ready(child_.out_text);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { stop(); }

  bool ready() const { return ready_.port != 0; }
  std::uint16_t port() const { return ready_.port; }
  const std::string& token() const { return ready_.token; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(ready_.port); }

  // Shuts the service down and gives its exit code; standard error is then in `err_text()`.
  int stop() {
    if (stopped_ || child_.pid < 0) return exit_code_;
    stopped_ = true;
    child_.write_in("shutdown\n");
    exit_code_ = child_.wait_exit();
    return exit_code_;
  }
  const std::string& err_text() const { return child_.err_text; }

  // One request with the token; `headers` are extra "Name: value" lines.
  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::string& body = {}, const std::vector<std::string>& headers = {}) {
    std::string command = "curl -s --max-time 60 -o - -w '\\n%{http_code}' -X " + method +
                          " -H 'Authorization: Bearer " + ready_.token + "'";
    for (const auto& h : headers)
      command += " -H '" + h + "'";
    if (!body.empty()) {
      const auto file = scratch_ / ("body-" + std::to_string(++calls_) + ".json");
      std::ofstream(file, std::ios::binary) << body;
      command += " -H 'Content-Type: application/json' --data-binary @'" + file.string() + "'";
    }
    command += " '" + base() + target + "'";
    const std::string out = service::testing::run_capture(command);
    HttpAnswer answer;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.body = out.substr(0, cut);
    answer.status = std::atoi(out.c_str() + cut + 1);
    return answer;
  }

private:
  std::filesystem::path scratch_;
  service::testing::Child child_;
  service::testing::Ready ready_;
  bool stopped_ = false;
  int exit_code_ = -1;
  int calls_ = 0;
};

// Writes the sessions into the data directory's run archive with the archive's own
// "save_archive", answered by quillstep-op. Empty on success, else what went wrong.
inline std::string save_archive_rows(const std::filesystem::path& data_dir, json::array rows,
                                     const std::filesystem::path& scratch) {
  std::filesystem::create_directories(data_dir);
  json::object request{{"op", "save_archive"},
                       {"path", (data_dir / "player_runs.sqlite3").string()},
                       {"rows", std::move(rows)},
                       {"staged_full", nullptr}};
  const auto file = scratch / "save-archive.jsonl";
  std::ofstream(file, std::ios::binary) << json::write_compact(request) << "\n";
  const std::string out = service::testing::run_capture(std::string(QUILL_BIN_DIR) +
                                                        "/quillstep-op < '" + file.string() + "'");
  auto answer = json::parse(out.substr(0, out.find('\n')));
  if (!answer) return "quillstep-op: " + out;
  if (answer->is_object() && answer->as_object().contains("error")) return out;
  return {};
}

} // namespace quill::test
