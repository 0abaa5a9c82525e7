/*
 * Writes redacted JSON lines to a log that rotates over three files, and reads them back. log and
 * try_log differ only in how they take the lock; both go on to append, which builds the line,
 * rotates when it would not fit and writes it. read_capped holds the same lock, so it cannot meet
 * a rotation half done. Nothing in append creates the folder, so create_logs_folder has to come
 * first.
 */
#include "desktop/src/diagnostics.hpp"

#include "core/json.hpp"
#include "core/temp_file.hpp"
#include "platform/data_dir.hpp"
#include "platform/paths.hpp"

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

namespace quill::desktop {

namespace {

// Rules run in table order, each on the output of the one before. The script-address rule must
// precede the general address rule: it turns an address ending in /a.js:3:7 into
// "<source>/a.js:3:7", where the general one would leave only "<url>". The same holds for the two
// Windows-path rules.
struct Rule {
  const char* pattern;
  const char* replacement;
};

// The replacement texts use RE2's \1 for a capture group. Rule 8 also covers the Linux home of
// the super-user and the per-user runtime folder, which hold user names as much as /home does.
// The window's own pages come from quillstep://app/, so the two address rules take that scheme
// too: otherwise the Windows-path rules would see the "p:/" in it and cut a stack frame of the
// page's own scripts to "quillste<path>".
constexpr std::array<Rule, 10> kRules = {{
    {R"((?i)(?:https?|wss?|quillstep)://[^\s"'<>)]*/([a-z0-9_.-]+\.(?:[cm]?js|tsx?)):(\d+):(\d+))",
     R"(<source>/\1:\2:\3)"},
    {R"((?i)(?:https?|wss?|quillstep)://[^\s"'<>]+)", "<url>"},
    {R"((?i)\b(?:authorization|set-cookie|cookie)\s*:\s*[^\r\n]+)", "<header redacted>"},
    {R"((?i)\b(?:bearer|basic)\s+[a-z0-9._~+/=-]+)", "<authorization>"},
    {R"((?i)((?:access[_-]?token|refresh[_-]?token|token|password|passwd|secret|authorization|cookie|set-cookie|api[_-]?key)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;]+))",
     R"(\1<redacted>)"},
    {R"((?i)(?:[a-z]:[\\/]|\\\\)[^\r\n"<>|]*[\\/]([a-z0-9_.-]+\.(?:py|rs)))", R"(<source>/\1)"},
    {R"((?i)(?:[a-z]:[\\/]|\\\\)[^\r\n"<>|]*)", "<path>"},
    {R"(/(?:home|Users|tmp|var|root|run/user)/[^\r\n"<>]*)", "<path>"},
    {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)", "<ip>"},
    {R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", "<email>"},
}};

const std::vector<std::unique_ptr<RE2>>& compiled_rules() {
  // Compiled once, on first use; the language makes this initialisation thread-safe. The order of
  // kRules is kept because redact_text pairs pattern and replacement by index. Pointers are used
  // since an RE2 object can be neither copied nor moved.
  static const std::vector<std::unique_ptr<RE2>> rules = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const Rule& r : kRules) {
      auto re = std::make_unique<RE2>(r.pattern, RE2::Quiet);
      if (!re->ok()) std::abort(); // a rule that does not compile is a defect of the program
      out.push_back(std::move(re));
    }
    return out;
  }();
  return rules;
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string errno_text(int err) { return core::os_error_text(err); }

// Removes a file; a missing one is no failure.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno_text(errno));
}

std::expected<void, std::string> rename_if_present(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // A missing source is no failure, so rotation also works before all three files exist.
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno_text(errno));
}

} // namespace

std::string redact_text(std::string_view text) {
  std::string out(text);
  const auto& rules = compiled_rules();
  for (std::size_t i = 0; i < rules.size(); ++i)
    RE2::GlobalReplace(&out, *rules[i], kRules[i].replacement);
  return out;
}

// Counts characters by their first bytes, skipping UTF-8 continuation bytes, so a cut never splits
// one. "aéb" cut to 2 stops at b, byte offset 3, and keeps "aé"; text with no more than max_chars
// characters comes back whole.
std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::expected<void, std::string> create_logs_folder(const std::filesystem::path& folder) {
  if (auto made = platform::create_private_dirs(folder); !made) return made;
  // The folder may predate this version with the umask's mode; only the user reads the logs.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The message is repaired, redacted and cut in that order. Cutting first could leave the start of
// a secret that no rule matches any more: an e-mail address shortened to "name@exa" lacks the dot
// its rule needs.
std::string diagnostic_line(std::uint64_t time_unix_ms, std::string_view level,
                            std::string_view source, std::string_view message) {
  json::object line;
  line["time_unix_ms"] = time_unix_ms;
  line["level"] = level;
  line["source"] = source;
  // Messages come from anywhere (a worker's error output, the front end): invalid UTF-8 is
  // repaired first, so every line of the log is valid text.
  line["message"] = cut_to_chars(redact_text(platform::utf8_with_replacement(message)),
                                 kLogMessageChars);
  // JSON escapes line breaks inside the message, so one record stays on one line.
  return json::write_compact(line);
}

std::expected<void, std::string> Diagnostics::log(std::string_view level, std::string_view source,
                                                  std::string_view message) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("diagnostics lock poisoned"));
  return append(level, source, message);
}

std::expected<void, std::string> Diagnostics::try_log(std::string_view level,
                                                      std::string_view source,
                                                      std::string_view message) {
  // Gives up at once when another thread holds the lock, where log would wait; the message is then
  // not written.
  auto guard = lock_.try_lock();
  if (!guard || guard->poisoned()) return std::unexpected(std::string("diagnostics busy"));
  return append(level, source, message);
}

// The caller must hold the lock: the size test, the rotation and the write belong together, and a
// second writer in between could rotate twice.
std::expected<void, std::string> Diagnostics::append(std::string_view level,
                                                     std::string_view source,
                                                     std::string_view message) {
  std::string line = diagnostic_line(now_unix_ms(), level, source, message);
  line.push_back('\n');
  const auto current = folder_ / "application.log";
  std::uint64_t size = 0;
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text(errno));
  }
  // Rotates before writing, so a file does not grow past the limit read_capped enforces, as long
  // as a single line fits in it. A line that lands exactly on the limit still goes into the
  // current file.
  if (size + line.size() > kLogFileLimit) {
    const auto one = folder_ / "application.log.1";
    const auto two = folder_ / "application.log.2";
    // Works from the oldest file to the newest; moving the current log first would overwrite
    // application.log.1 before it had been kept as .2. A failure at any step returns without
    // writing the line.
    if (auto r = remove_if_present(two); !r) return r;
    if (auto r = rename_if_present(one, two); !r) return r;
    if (auto r = remove_if_present(one); !r) return r;
    if (auto r = rename_if_present(current, one); !r) return r;
  }
  // After a rotation this creates the new, empty current log, private to the user.
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t written = 0;
  while (written < line.size()) {
    // A write may take only part of the line, so the loop goes on from what has been written.
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // close can report a write error that had not shown earlier.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::vector<SupportFile>, std::string> Diagnostics::read_capped() {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("diagnostics lock poisoned"));
  std::vector<SupportFile> files;
  // Newest first. A file that does not exist is skipped, but any other failure gives up the whole
  // result, so the caller never gets a partial list unawares.
  for (const char* name : {"application.log", "application.log.1", "application.log.2"}) {
    const auto path = folder_ / name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno_text(errno));
    }
    std::string bytes;
    std::array<char, 65536> buf{};
    // Reading stops once the limit is passed, so an oversized file costs at most one buffer beyond
    // it and is then refused.
    while (bytes.size() <= kLogFileLimit) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
      }
      if (n == 0) break;
      bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > kLogFileLimit)
      return std::unexpected(std::string("diagnostic file exceeds size limit"));
    // The limit was tested on the raw bytes; repairing invalid ones can make the text longer than
    // that.
    files.push_back({name, platform::utf8_with_replacement(bytes)});
  }
  return files;
}

} // namespace quill::desktop
