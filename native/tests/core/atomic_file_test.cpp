/*
 * Checks write_file_atomic on real files, with a new temporary folder for each test. One test
 * writes, replaces and empties a file and sets its mode; the other makes the write fail and looks
 * at what is left. Both compare the folder's full listing, so a forgotten temporary file shows up
 * as an extra name.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using quill::core::write_file_atomic;

namespace {

class AtomicFile : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-atomic-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename());
    // directory_iterator gives no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

} // namespace

TEST_F(AtomicFile, WritesAndReplacesLeavingNoTemporaryFile) {
  fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read(target), "{}");

  // 1 << 20 is 1048576 bytes. Going from 2 bytes to that and then to none shows that no old
  // content survives a shorter write.
  std::string big(1 << 20, 'x');
  auto replaced = write_file_atomic(target, big);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read(target), big);
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(write_file_atomic(dir_ / "key", "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, FailureKeepsTargetAndRemovesOnlyItsOwnTemporaryFile) {
  // A temporary file left behind by another writer is not ours to remove.
  std::ofstream(dir_ / ".tmpLeft01") << "old";
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir_ / "target");
  std::ofstream(dir_ / "target" / "inside") << "kept";

  auto r = write_file_atomic(dir_ / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(read(dir_ / "target" / "inside"), "kept");
  EXPECT_EQ(names(), (std::vector<std::string>{".tmpLeft01", "target"}));

  // The temporary file is created beside the target, so a missing folder already fails there. Only
  // the start of its name is compared, and the folder must not be created on the way.
  auto missing = write_file_atomic(dir_ / "absent" / "file.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("No such file or directory at path \"" +
                                          (dir_ / "absent").string() + "/.tmp"))
      << missing.error();
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}
