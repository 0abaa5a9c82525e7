/*
 * Checks that a JSON file is replaced as a whole or not at all. The tests write into a temporary
 * folder, compare the exact bytes and the permission bits, and look through the folder for
 * leftovers. Failures are provoked with unusable paths, a folder in the target's place and a
 * folder without write permission.
 */
#include "accounts/json_file.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quill::accounts::write_json_file_atomic;

namespace {

class JsonFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-jsonfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Entries can only be removed from a writable folder, and one test takes that permission away
    // for a time.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The order of a directory listing is unspecified, so the result suits comparison with a single
  // expected name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    return out;
  }
  fs::path root_;
};

TEST_F(JsonFileTest, WritesCompactTextInMemberOrderIntoNewFoldersPrivately) {
  fs::path target = root_ / "a" / "b" / "settings.json";
  boost::json::object obj;
  obj["b"] = 1;
  obj["a"] = "ü\"\n";
  obj["c"] = 1.0;
  ASSERT_TRUE(write_json_file_atomic(target, obj));
  // Members stay in the order of insertion, ü is written as it is, and 1.0 keeps its fraction so
  // that it reads back as a floating-point number.
  EXPECT_EQ(read(target), "{\"b\":1,\"a\":\"ü\\\"\\n\",\"c\":1.0}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replacing a file that was readable by others leaves it private too, and no temporary file.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_json_file_atomic(target, boost::json::object{}));
  EXPECT_EQ(read(target), "{}");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path(), target);
}

TEST_F(JsonFileTest, PathsWithoutAParentFolderAreRefused) {
  // The root is its own parent, and the other two have an empty parent path.
  for (const char* p : {"/", "settings.json", ""}) {
    auto r = write_json_file_atomic(p, boost::json::object{});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "invalid_profile_path");
  }
  EXPECT_FALSE(fs::exists("settings.json"));
}

TEST_F(JsonFileTest, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(root_ / "taken");
  auto r = write_json_file_atomic(root_ / "taken", boost::json::object{{"x", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  // Root is not bound by permission bits, so the write below would succeed for it.
  if (::geteuid() != 0) {
    fs::path target = root_ / "keep.json";
    ASSERT_TRUE(write_json_file_atomic(target, boost::json::object{{"v", 1}}));
    fs::permissions(root_, fs::perms(0500));
    // Mode 0500 allows neither new entries nor renames in the folder, so the write fails although
    // the old file itself is writable for its owner.
    EXPECT_FALSE(write_json_file_atomic(target, boost::json::object{{"v", 2}}));
    fs::permissions(root_, fs::perms(0700));
    EXPECT_EQ(read(target), "{\"v\":1}");
  }
}

} // namespace
