/*
 * Works out the per-user data and recovery folders from environment variables, with the account's
 * home folder as the last resort. The public functions come in pairs: one only names a folder, the
 * other also creates it through quill_dir and create_private_dirs. Failures come back as text, and
 * no state is kept, so the environment is read afresh on each call.
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace quill::platform {

namespace {

// An empty variable counts as unset. A relative path is dropped only when the caller requires an
// absolute one.
std::optional<std::filesystem::path> env_path(const char* name, bool require_absolute) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (require_absolute && !p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto home = env_path("HOME", true)) return *home;
  // No usable $HOME: fall back to the account database, as a login shell would.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size. The strings in `pw`
  // point into this buffer, so it must live until the path is built.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::unexpected(std::string("The home folder of the current user cannot be found"));
}

// $LOCALAPPDATA, else the XDG variable, else the default under the home folder.
std::expected<std::filesystem::path, std::string> base_dir(const char* xdg_name,
                                                           const char* home_relative) {
  // Wins over the XDG variable and may be relative.
  if (auto local = env_path("LOCALAPPDATA", false)) return *local;
  if (auto xdg = env_path(xdg_name, true)) return *xdg;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / home_relative;
}

std::expected<std::filesystem::path, std::string>
quill_dir(const char* xdg_name, const char* home_relative, const char* leaf) {
  auto base = base_dir(xdg_name, home_relative);
  if (!base) return base;
  std::filesystem::path dir = *base / "QuillStep" / leaf;
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
  return dir;
}

} // namespace

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> default_data_dir() {
  return quill_dir("XDG_DATA_HOME", ".local/share", "Data");
}

std::expected<std::filesystem::path, std::string> data_dir_path() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  // Must stay the same path that quill_dir builds for "Data", or callers would look in one folder
  // and create another.
  return *base / "QuillStep" / "Data";
}

std::expected<std::filesystem::path, std::string> default_recovery_dir() {
  return quill_dir("XDG_STATE_HOME", ".local/state", "Recovery");
}

std::expected<std::filesystem::path, std::string> recovery_dir_path() {
  auto base = base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / "QuillStep" / "Recovery";
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& path) {
  // Walk down from the top so every folder that is missing gets 0700, not the umask's default.
  std::filesystem::path current;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn; those already there answer EEXIST and keep
  // their mode.
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(std::generic_category().message(errno) + " at path \"" +
                           current.string() + "\"");
  }
  // EEXIST is also the answer for a plain file, so the last part is checked to be a directory.
  // stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(std::generic_category().message(errno) + " at path \"" + path.string() +
                           "\"");
  if (!S_ISDIR(st.st_mode))
    return std::unexpected("Not a directory at path \"" + path.string() + "\"");
  return {};
}

} // namespace quill::platform
