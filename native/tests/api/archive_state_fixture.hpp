// A data folder in a temporary directory with a real run archive, seeded through the archive's
// own write, and the sqlite3 shell as an outside witness of what the archive holds.
#pragma once

#include "api/archive_load.hpp"
#include "archive/archive.hpp"
#include "archive/archive_write.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace quill::test {

namespace fs = std::filesystem;

class ArchiveStateDir : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-api-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path db() const { return dir_ / "player_runs.sqlite3"; }

  static json::value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::value();
  }

  // Writes the rows of `rows_json` (a JSON array of session rows with "laps") into the archive,
  // as a save document, the way any service write stores them.
  void seed(const std::string& rows_json) {
    ASSERT_TRUE(archive::archive_upgrade_to_v9(db()));
    json::object document;
    document["rows"] = parse(rows_json);
    document["staged_full"] = nullptr;
    auto request = archive::archive_build_write_request(document, {}, true);
    ASSERT_TRUE(request) << request.error();
    auto written = archive::archive_write_session(db(), *request);
    ASSERT_TRUE(written) << written.error();
  }

  service::ArchiveState load() {
    auto state = api::service_load_archive_index(dir_);
    EXPECT_TRUE(state) << state.error();
    return state ? std::move(*state) : service::ArchiveState{};
  }

  // The sqlite3 shell's answer to `sql`.
  std::string sqlite(const std::string& sql) const {
    std::string out;
    const std::string command = "sqlite3 -batch '" + db().string() + "' \"" + sql + "\" 2>&1";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  fs::path dir_;
};

// A complete and a partial lap row.
inline std::string complete_lap(int n, double t) {
  return R"({"lap_number":)" + std::to_string(n) + R"(,"lap_time_s":)" + std::to_string(t) +
         R"(,"is_partial":false})";
}
inline std::string partial_lap(int n, double t) {
  return R"({"lap_number":)" + std::to_string(n) + R"(,"lap_time_s":)" + std::to_string(t) +
         R"(,"is_partial":true})";
}

} // namespace quill::test
