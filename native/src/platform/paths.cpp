#include "platform/paths.hpp"

#include "core/temp_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quill::platform {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of its maximal
// ill-formed subpart (at least 1) negated.
int utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char t = b(static_cast<std::size_t>(i));
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return -i;
  }
  return need + 1;
}

bool special_file(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode); }

} // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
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
