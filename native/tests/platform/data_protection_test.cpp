/*
 * Exercises the protection of small secrets with a key file kept in the user's configuration
 * folder. Each test gets its own temporary configuration root through the environment, so the
 * first protection there has to make a new key. The tests cover the round trip, the key's location
 * and permissions, and the exact error texts for damaged blobs, unusable key files and oversized
 * input. Switching XDG_CONFIG_HOME within a test stands for switching to another user's key.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace quill::platform;

namespace {

// A private configuration folder per test; HOME and XDG_CONFIG_HOME are restored afterwards.
class DataProtectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      // The old values are saved before anything can fail, so TearDown restores them even when the
      // temporary folder cannot be made.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::string pattern = (fs::temp_directory_path() / "quill-dpapi-XXXXXX").string();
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
    fs::remove_all(root_);
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataProtectionTest, RoundTripMakesOnePrivateKeyOutsideTheDataFolder) {
  auto plain = bytes("obs password ünïcode");
  auto blob = dpapi_transform(plain, DataProtection::Protect);
  ASSERT_TRUE(blob) << blob.error();
  // The readable part of the input must not appear in the blob.
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find("obs password"), std::string::npos);
  auto back = dpapi_transform(*blob, DataProtection::Unprotect);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plain);

  fs::path key = root_ / "config" / "QuillStep" / "data-protection.key";
  EXPECT_EQ(*data_protection_key_path(), key);
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Only the owner may read or write the key, and its folder is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The key is made once: a second protection uses it, and two blobs of one input differ.
  auto again = dpapi_transform(plain, DataProtection::Protect);
  ASSERT_TRUE(again);
  // Equal inputs give different blobs, so comparing blobs cannot tell whether two secrets are the
  // same.
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(fs::file_size(key), 32u);

  // Empty input is valid to protect and comes back empty, whereas an empty blob is refused, as the
  // damaged-blob test shows.
  auto empty = dpapi_transform({}, DataProtection::Protect);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(dpapi_transform(*empty, DataProtection::Unprotect)->empty());
}

// A relative XDG_CONFIG_HOME counts as unset: both cases fall back to .config under HOME.
TEST_F(DataProtectionTest, DefaultsToDotConfigUnderHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*data_protection_key_path(), root_ / "home" / ".config" / "QuillStep" /
                                             "data-protection.key");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(*data_protection_key_path(), root_ / "home" / ".config" / "QuillStep" /
                                             "data-protection.key");
}

TEST_F(DataProtectionTest, DamagedCutAndForeignBlobsAreRefused) {
  auto blob = *dpapi_transform(bytes("secret"), DataProtection::Protect);
  // 74 is EBADMSG on Linux. Every refusal below must give this same text, so the caller cannot
  // tell damage from a wrong key.
  const std::string refused = "DPAPI failed: Bad message (os error 74)";

  auto flipped = blob;
  // A single changed bit is enough for the whole blob to be refused.
  flipped[30] ^= 1;
  auto cut = blob;
  cut.pop_back();
  auto header_only = std::vector<std::uint8_t>(blob.begin(), blob.begin() + 25);
  auto other_version = blob;
  other_version[0] = 2;
  // The list covers a changed bit, a missing last byte, the first 25 bytes alone, a different
  // first byte and no bytes at all.
  for (const auto& bad : {flipped, cut, header_only, other_version, std::vector<std::uint8_t>{}}) {
    auto r = dpapi_transform(bad, DataProtection::Unprotect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
  }

  // Another user's key (a fresh configuration folder) cannot open the blob.
  ::setenv("XDG_CONFIG_HOME", (root_ / "other").c_str(), 1);
  auto foreign = dpapi_transform(blob, DataProtection::Unprotect);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), refused);
}

TEST_F(DataProtectionTest, KeyFileOfWrongSizeOrUnreachableFolderFails) {
  fs::create_directories(root_ / "config" / "QuillStep");
  // The file holds 5 bytes where a key has 32. The call must fail with EINVAL (22) and not replace
  // the file with a new key.
  std::ofstream(root_ / "config" / "QuillStep" / "data-protection.key") << "short";
  auto r = dpapi_transform(bytes("x"), DataProtection::Protect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DPAPI failed: Invalid argument (os error 22)");

  // A file where the folder should be.
  std::ofstream(root_ / "blocker") << "x";
  ::setenv("XDG_CONFIG_HOME", (root_ / "blocker").c_str(), 1);
  auto blocked = dpapi_transform(bytes("x"), DataProtection::Protect);
  ASSERT_FALSE(blocked);
  // rfind with position 0 tests for a prefix. The error number is left open; only the shape of the
  // message is checked.
  EXPECT_EQ(blocked.error().rfind("DPAPI failed: ", 0), 0u) << blocked.error();
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos);
}

// The size is 2^32 = 4294967296 bytes, one more than a 32-bit length can hold.
TEST_F(DataProtectionTest, FourGibibytesIsTooLargeBeforeAnythingElse) {
  // Reserved address space that is never touched: the size check comes first.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  // PROT_NONE makes any read of the range crash the test, which proves that the input is rejected
  // by its length alone; MAP_NORESERVE avoids setting aside swap for it.
  void* p = ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ::setenv("XDG_CONFIG_HOME", "/proc/nonexistent", 1);
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), kSize);
  // The configuration path now lies under /proc, where no folder can be made, so looking for the
  // key first would give a different error in either mode.
  for (auto mode : {DataProtection::Protect, DataProtection::Unprotect}) {
    auto r = dpapi_transform(huge, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Credential is too large");
  }
  ::munmap(p, kSize);
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

} // namespace
