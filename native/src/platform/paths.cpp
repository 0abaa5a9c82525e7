#include "platform/paths.hpp"

#include "core/temp_file.hpp"
#include "core/utf8.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quill::platform {

namespace {

bool special_file(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode); }

} // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t start = i;
    if (core::utf8_next_code_point(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_with_replacement(path.native());
}

std::string linked_path_error(const std::filesystem::path& path) {
  return "Linked/reparse paths cannot be migrated: " + path_text(path);
}

std::expected<std::filesystem::path, std::string>
path_absolute_without_links(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  full = full.lexically_normal();
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();

  for (std::filesystem::path p = full;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // A FIFO would hang a copy and a device is no data: both are refused like links.
      if (S_ISLNK(st.st_mode) || special_file(st.st_mode))
        return std::unexpected(linked_path_error(p));
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(core::os_error_text(errno));
    }
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return full;
}

} // namespace quill::platform
