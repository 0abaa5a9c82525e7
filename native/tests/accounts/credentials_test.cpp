/*
 * Checks that loading a stored credential gives either the whole JSON object or nothing. The
 * fixture makes a new folder for each test and points the configuration folder into it, so that
 * protecting and loading work from the same settings. Text passed to protect_file becomes a
 * properly protected blob, which lets a test reach the checks on the content; raw bytes passed to
 * write test what happens before that.
 */
#include "accounts/credentials.hpp"

#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quill::accounts::credential_load;
using namespace quill::platform;

namespace {

class CredentialLoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    std::string pattern = (fs::temp_directory_path() / "quill-cred-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the folder's real name can be read from
    // pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path protect_file(std::string_view plain, const std::string& name = "community-token.dpapi") {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    auto blob = dpapi_transform(bytes, DataProtection::Protect);
    // ASSERT cannot be used here, as it returns without a value and this helper returns a path.
    EXPECT_TRUE(blob.has_value());
    fs::path p = root_ / name;
    write(p, *blob);
    return p;
  }
  fs::path root_;
  // Empty when the variable was not set before the test. TearDown then removes it, since setting
  // it to an empty text would not be the same.
  std::optional<std::string> saved_;
};

TEST_F(CredentialLoadTest, AnswersTheStoredObjectWithItsExtraMembers) {
  auto path = protect_file(R"({"token":"t0123456789abcdef0123456789abcdef","username":"Bob",)"
                           R"("member_id":null,"extra":[1]})");
  auto credential = credential_load(path);
  ASSERT_TRUE(credential);
  EXPECT_EQ((*credential)["username"], "Bob");
  EXPECT_TRUE(credential->contains("extra"));
}

TEST_F(CredentialLoadTest, EveryProblemReadsAsNone) {
  EXPECT_FALSE(credential_load(root_ / "missing.dpapi"));
  EXPECT_FALSE(credential_load(root_)); // a folder cannot be read
  write(root_ / "empty", {});
  EXPECT_FALSE(credential_load(root_ / "empty"));
  // These four are protected correctly, so they fail on their content: a token that is no string,
  // a missing user name, an array in place of an object, and text that is not JSON.
  EXPECT_FALSE(credential_load(protect_file(R"({"token":5,"username":"Bob"})", "a")));
  EXPECT_FALSE(credential_load(protect_file(R"({"token":"x"})", "b")));
  EXPECT_FALSE(credential_load(protect_file(R"(["token","username"])", "c")));
  EXPECT_FALSE(credential_load(protect_file("not json", "d")));
  // A plaintext file (never protected) and a damaged blob are refused by the unprotect step.
  std::string plain = R"({"token":"x","username":"Bob"})";
  write(root_ / "plain", std::vector<std::uint8_t>(plain.begin(), plain.end()));
  EXPECT_FALSE(credential_load(root_ / "plain"));
  auto good = protect_file(R"({"token":"x","username":"Bob"})", "e");
  std::vector<std::uint8_t> bytes(fs::file_size(good));
  std::ifstream(good, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // Changing one bit keeps the length, so the damage cannot be noticed by size.
  bytes.back() ^= 1;
  write(root_ / "flipped", bytes);
  EXPECT_FALSE(credential_load(root_ / "flipped"));
}

TEST_F(CredentialLoadTest, SizeLimitIsFourKilobytesOfBlob) {
  // Pad the plaintext so the protected blob comes to exactly 4,096 bytes, then one byte more.
  std::string head = R"({"token":"x","username":"Bob","pad":")";
  std::vector<std::uint8_t> probe(head.begin(), head.end());
  // Measures how many bytes protection adds, which the padding below has to leave room for.
  std::size_t overhead = dpapi_transform(probe, DataProtection::Protect)->size() - probe.size();
  auto sized = [&](std::size_t blob_size, const std::string& name) {
    // The 2 stands for the closing quote and brace. The plain text thus has blob_size - overhead
    // bytes, and protection brings it back up to blob_size.
    std::string plain = head + std::string(blob_size - overhead - head.size() - 2, 'p') + "\"}";
    return protect_file(plain, name);
  };
  auto exact = sized(4096, "exact");
  // Confirms that the overhead is the same for a longer text; otherwise the limit would be tested
  // at the wrong size.
  ASSERT_EQ(fs::file_size(exact), 4096u);
  EXPECT_TRUE(credential_load(exact));
  auto over = sized(4097, "over");
  ASSERT_EQ(fs::file_size(over), 4097u);
  EXPECT_FALSE(credential_load(over));
}

} // namespace
