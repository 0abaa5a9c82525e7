// Small helpers of the engine tests.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::test {

// Text that does not parse is recorded as a failed expectation, and the test goes on with a
// default value.
inline json::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

inline std::string compact(const json::value& v) { return json::write_compact(v); }

// Runs quillstep-op as a child process on the request lines; answers its output lines and its
// exit status (as pclose gives it).
inline std::pair<std::vector<std::string>, int> run_op_tool(const std::vector<std::string>& lines) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quill-op-" + std::to_string(::getpid()) + "-" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&lines)));
  std::filesystem::create_directories(dir);
  const auto input = dir / "requests.jsonl";
  {
    // The inner scope closes the stream, so the requests are flushed before the child reads them.
    std::ofstream out(input);
    for (const auto& l : lines)
      out << l << '\n';
  }
  // popen in mode "r" carries only the child's output, so its input comes by redirection from the
  // file; the quotes let the paths hold spaces.
  const std::string command =
      std::string("'") + QUILL_BIN_DIR + "/quillstep-op' < '" + input.string() + "'";
  std::vector<std::string> answers;
  // Stays -1 when popen fails and no child runs.
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::string line;
    // An int is needed here: a char could not tell EOF from the byte 0xFF.
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
      } else {
        answers.push_back(std::move(line));
        line.clear();
      }
    }
    status = ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return {answers, status};
}

} // namespace quill::test
