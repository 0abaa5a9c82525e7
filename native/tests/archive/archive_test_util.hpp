// Shared pieces of the archive tests: a private temporary folder, the core dispatcher as a JSON
// call, and the sqlite3 command-line shell and the Python fixture writer as outside witnesses.
#pragma once

#include "core/dispatch.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quill::test {

namespace fs = std::filesystem;

class ArchiveDir : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = (dir_ / "player_runs.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The core dispatcher's answer to a request given as JSON text.
  static json::Result op(const std::string& request) {
    auto parsed = json::parse(request);
    if (!parsed) return std::unexpected("bad test request: " + parsed.error());
    return core::core_dispatch_op(*parsed);
  }
  static json::Result op_value(const json::value& request) {
    return core::core_dispatch_op(request);
  }

  // A shell command's standard output.
  static std::string sh(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // The sqlite3 shell's answer to `sql` on `path` (statements separated by ";").
  static std::string sqlite(const std::string& path, const std::string& sql) {
    return sh("sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1");
  }
  static std::string dump(const std::string& path) { return sh("sqlite3 '" + path + "' .dump"); }
  static std::string sha256sum(const std::string& path) {
    return sh("sha256sum '" + path + "' | cut -d' ' -f1");
  }
  // Copies the Python-written fixture `kind` to `path`. Every fixture is written once per test
  // run, by one Python call, into a folder shared by the tests.
  static void fixture(const std::string& kind, const std::string& path) {
    static const fs::path folder = [] {
      std::string pattern = (fs::temp_directory_path() / "quill-archive-fixtures-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) return fs::path();
      const std::string script = std::string(QUILL_TEST_FIXTURES) + "/archive/make_archive.py";
      if (std::system(("python3 '" + script + "' all '" + pattern + "'").c_str()) != 0)
        return fs::path();
      std::atexit([] { fs::remove_all(folder_for_cleanup()); });
      folder_for_cleanup() = pattern;
      return fs::path(pattern);
    }();
    ASSERT_FALSE(folder.empty()) << "the fixture writer failed";
    std::error_code ec;
    fs::copy_file(folder / (kind + ".sqlite3"), path, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << kind << ": " << ec.message();
  }
  static fs::path& folder_for_cleanup() {
    static fs::path p;
    return p;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // One session row with the given laps (each {lap_number, lap_time_s, full_telemetry rows}).
  static json::value telemetry(int rows, double seed = 0.0) {
    json::array r;
    for (int i = 0; i < rows; ++i)
      r.push_back(
          json::array{i, seed + i * 0.25, i % 3 == 0 ? json::value(nullptr) : json::value(i)});
    return json::object{
        {"version", 1}, {"columns", json::array{"t", "speed", "gear"}}, {"rows", std::move(r)}};
  }

  fs::path dir_;
  std::string db_;
};

} // namespace quill::test
