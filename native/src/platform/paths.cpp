/*
 * Normalises a path as text, then checks it and its ancestors with lstat, which reports a link
 * itself and not its target.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace quill::platform {

std::expected<std::filesystem::path, std::string>
path_absolute_without_links(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  abs = abs.lexically_normal();
  // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b", while "/" stays. With the
  // slash kept, lstat would follow a link at b.
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  for (std::filesystem::path p = abs;; p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // A missing part does not end the walk, since an ancestor may still be a link.
      if (errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(std::generic_category().message(errno));
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected("Linked/reparse paths cannot be migrated: " + p.string());
    }
    if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) break;
  }
  return abs;
}

} // namespace quill::platform
