// Recording preferences in a real data folder: loading, saving and the failures of both.
#include "recording/preferences.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quill;
namespace fs = std::filesystem;

namespace {

// Each test gets its own new folder, and TearDown removes it with everything in it, so a file left
// by one test cannot reach the next.
struct PrefsDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
    // holds the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "quill-prefs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / recording::kRecordingPrefsFile; }
  void write(const std::string& text) { std::ofstream(file()) << text; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Both failure paths of a save are checked with this: no entry whose name begins with ".tmp" may
  // remain in the folder.
  bool temp_left() const {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tmp")) return true;
    return false;
  }
};

std::string joined(const std::set<std::string>& set) {
  std::string out;
  for (const auto& s : set)
    out += s + ",";
  return out;
}

TEST_F(PrefsDir, LoadingFiles) {
  // With no preferences file in the folder, loading succeeds with an empty set.
  auto none = recording::recording_prefs_load(dir);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One expected text serves both outcomes, because joined ends each name with a comma and so
  // cannot produce the error text. A repeated name in a short list is merged, but the list of
  // eight entries is refused.
  const struct {
    const char* text;
    const char* expected; // the set, or the error text
  } cases[] = {
      {R"({"excluded":[]})", ""},
      {R"({"excluded":["OTHER","GR1","GR1"]})", "GR1,OTHER,"},
      {R"({"excluded":["GR3"]})", "GR3,"},
      {R"({"excluded":["GR1","GR2","GR3","GR4","GRB","GRN","OTHER","GR1"]})",
       "invalid_recording_preferences"},
      {R"({"excluded":["gr3"]})", "invalid_recording_preferences"},
      {R"({"excluded":[3]})", "invalid_recording_preferences"},
      {R"({"other":[]})", "invalid_recording_preferences"},
      {R"(not json)", "invalid_recording_preferences"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = recording::recording_prefs_load(dir);
    EXPECT_EQ(loaded ? joined(*loaded) : loaded.error(), c.expected) << c.text;
  }
  // A read failure gives the system's text.
  fs::remove(file());
  // A directory under the file's name exists but cannot be read as a file, which must be reported
  // and not taken for absent preferences.
  fs::create_directory(file());
  auto unreadable = recording::recording_prefs_load(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Is a directory")) << unreadable.error();
}

TEST_F(PrefsDir, SavingWritesTheSortedSetAndAFailureKeepsTheOldFile) {
  auto saved =
      recording::recording_prefs_save(dir, json::parse(R"({"excluded":["OTHER","GR3"]})").value());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(joined(*saved), "GR3,OTHER,");
  // The input order was OTHER, GR3, so this exact text shows the sorting.
  EXPECT_EQ(read(), R"({"excluded":["GR3","OTHER"]})");

  // Refused content writes nothing.
  auto refused = recording::recording_prefs_save(dir, json::parse(R"({"excluded":["X"]})").value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_recording_preferences");
  EXPECT_EQ(read(), R"({"excluded":["GR3","OTHER"]})");
  EXPECT_FALSE(temp_left());

  // A folder in the file's place makes the final rename fail.
  fs::remove(file());
  // The inner folder keeps the directory from being empty, and finding it afterwards shows that
  // the failed save removed nothing.
  fs::create_directories(file() / "inside");
  auto failed = recording::recording_prefs_save(dir, json::parse(R"({"excluded":[]})").value());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to persist temporary file: ")) << failed.error();
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_FALSE(temp_left());
}

} // namespace
