/*
 * Checks where the default data and recovery folders land for different environment variables, and
 * that they are created on demand with private permissions. The fixture clears the variables,
 * points HOME into a temporary root, and puts everything back afterwards. Each test then sets what
 * it needs and compares both the returned path and the state on disk. The environment belongs to
 * the whole process, so these tests must not run on parallel threads.
 */
#include "platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;
using namespace quill::platform;

namespace {

// Runs each test with a private home and the four variables under its control, restoring them.
class DataDir : public ::testing::Test {
protected:
  static constexpr const char* kVars[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                          "HOME"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // An empty optional records a variable that was unset, which TearDown must tell apart from
      // one set to an empty string.
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    std::string pattern = (fs::temp_directory_path() / "quill-datadir-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // A missing path gives 0, which matches none of the modes expected here; the mask drops the
    // file type bits.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace

// LOCALAPPDATA wins over XDG_DATA_HOME, whose folder must not even be created.
TEST_F(DataDir, LocalAppDataHoldsBothFolders) {
  ::setenv("LOCALAPPDATA", (root_ / "lad").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
  EXPECT_EQ(*local_app_data_dir(), root_ / "lad");
  EXPECT_EQ(*default_data_dir(), root_ / "lad" / "QuillStep" / "Data");
  EXPECT_EQ(*default_recovery_dir(), root_ / "lad" / "QuillStep" / "Recovery");
  EXPECT_EQ(mode_of(root_ / "lad" / "QuillStep" / "Data"), 0700u);
  // The intermediate folder must be private as well, not just the last one.
  EXPECT_EQ(mode_of(root_ / "lad" / "QuillStep"), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "xdg-data"));
}

TEST_F(DataDir, XdgFoldersAndTheirDefaults) {
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  EXPECT_EQ(*default_data_dir(), root_ / "data" / "QuillStep" / "Data");
  EXPECT_EQ(*default_recovery_dir(), root_ / "state" / "QuillStep" / "Recovery");

  // Relative XDG values are ignored; the home defaults apply.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::unsetenv("XDG_STATE_HOME");
  fs::path home = root_ / "home";
  EXPECT_EQ(*local_app_data_dir(), home / ".local" / "share");
  EXPECT_EQ(*default_data_dir(), home / ".local" / "share" / "QuillStep" / "Data");
  EXPECT_EQ(*default_recovery_dir(), home / ".local" / "state" / "QuillStep" / "Recovery");
  EXPECT_EQ(mode_of(home / ".local" / "state" / "QuillStep" / "Recovery"), 0700u);
  // A relative value taken literally would have created this folder under the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(DataDir, ExistingFoldersKeptAndBlockedPathReported) {
  ::setenv("LOCALAPPDATA", (root_ / "lad").c_str(), 1);
  fs::create_directories(root_ / "lad" / "QuillStep");
  // 0755 differs from the 0700 given to new folders, so a changed mode on an existing folder would
  // show.
  fs::permissions(root_ / "lad" / "QuillStep", fs::perms(0755));
  EXPECT_TRUE(default_data_dir());
  EXPECT_EQ(mode_of(root_ / "lad" / "QuillStep"), 0755u);

  // A plain file occupies the folder's place, so the call must return an error naming the full
  // path.
  std::ofstream(root_ / "lad" / "QuillStep" / "Recovery") << "a file";
  auto blocked = default_recovery_dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory at path \"" +
                                 (root_ / "lad" / "QuillStep" / "Recovery").string() + "\"");
}
