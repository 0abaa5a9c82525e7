// A private temporary folder (also the per-user configuration folder for data protection) and
// small helpers shared by the progress tests.
#pragma once

#include "../engine/recording_test_util.hpp" // J and compact
#include "../test_files.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

// Gives each test its own folder and points HOME and XDG_CONFIG_HOME into it, then restores both.
// The environment belongs to the whole process, so tests using this fixture must not run at the
// same time in one process.
class TempFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The old values are saved before the first assertion, since TearDown runs even when SetUp
    // fails.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // mkdtemp replaces the six X characters in place, so the pattern needs a writable buffer.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quill-progress-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  static std::string read_text(const std::filesystem::path& p) { return test::file_text(p); }
  static void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  // Directory iteration has no defined order, so sort the names before comparing a list.
  std::vector<std::string> names_in(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::filesystem::path root_;
  // An empty optional means the variable was unset and has to be removed again, not set to empty
  // text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace quill::test
