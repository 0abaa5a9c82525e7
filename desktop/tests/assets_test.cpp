#include "desktop/src/assets.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quill::desktop {
namespace {

// The community web service's origin from its base address; anything that is not a plain https
// host (and port) gives no source, so nothing can widen the policy beyond that one origin.
TEST(WindowPolicy, CommunityImageSource) {
  struct Case {
    const char* base;
    const char* source;
  };
  const Case cases[] = {
      {"https://community.example", "https://community.example"},
      {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"http://community.example", ""},
      {"https://", ""},
      {"https://a.example; script-src *", ""},
      {"https://a.example *", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(community_image_source(c.base), c.source) << c.base;
}

// Avatars load from the configured community host; without one the images stay local.
TEST(WindowPolicy, ImagesFromTheCommunityHost) {
  const char* saved = std::getenv("QUILLSTEP_COMMUNITY_BASE_URL");
  const std::string kept = saved ? saved : "";
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", "https://127.0.0.1:8443/", 1);
  const std::string with = window_content_security_policy();
  EXPECT_NE(with.find("img-src 'self' data: blob: https://127.0.0.1:8443;"), std::string::npos)
      << with;
  ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", "", 1);
  const std::string without = window_content_security_policy();
  EXPECT_NE(without.find("img-src 'self' data: blob:;"), std::string::npos) << without;
  EXPECT_NE(without.find("connect-src 'self' quillstep: http://127.0.0.1:*"), std::string::npos);
  if (saved)
    ::setenv("QUILLSTEP_COMMUNITY_BASE_URL", kept.c_str(), 1);
  else
    ::unsetenv("QUILLSTEP_COMMUNITY_BASE_URL");
}

// The executable of a build folder serves the front end that this build folder built: building
// another folder (benchmarks, sanitizers) writes that folder's own copy and leaves this one alone.
TEST(EmbeddedFrontEnd, IsTheBuildFoldersOwnCopy) {
  const std::filesystem::path dist = QUILL_FRONTEND_DIST, bin = QUILL_BIN_DIR;
  EXPECT_EQ(dist.parent_path(), bin.parent_path()) << dist;
  if (!std::filesystem::exists(dist / "index.html")) GTEST_SKIP() << "the front end is not built";
  const char* saved = std::getenv("QUILLSTEP_FRONTEND_DIR");
  const std::string kept = saved ? saved : "";
  ::unsetenv("QUILLSTEP_FRONTEND_DIR");
  auto embedded = asset_bytes("index.html");
  if (saved) ::setenv("QUILLSTEP_FRONTEND_DIR", kept.c_str(), 1);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded, testing::slurp(dist / "index.html"));
}

} // namespace
} // namespace quill::desktop
