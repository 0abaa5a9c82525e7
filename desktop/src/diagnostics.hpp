// The application log: `application.log` in the data directory's `logs` folder, one compact JSON
// line per message {time_unix_ms, level, source, message}, shared by the shell ("desktop"), the
// embedded service ("backend") and the front end ("frontend"). Every message is redacted before
// it reaches the disk, so the log can be attached to a crash report or a support bundle. The file
// rotates to `.1` and `.2` before it would pass 2 MiB. Log files are private to the user (0600)
// in a private folder (0700).
#pragma once

#include "core/poison_lock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quill::desktop {

inline constexpr std::uint64_t kLogFileLimit = 2'097'152;
inline constexpr std::size_t kLogMessageChars = 8'192;

// Applies the ten redaction rules in order (URLs, headers, credentials, assignments, Windows and
// home paths, IPv4 addresses, e-mail addresses); each rule sees the previous rule's output.
std::string redact_text(std::string_view text);

// The first `max_chars` Unicode scalar values of a UTF-8 text, never cut inside a character.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// Creates `folder` and its missing parents; the folder itself is made private (0700).
std::expected<void, std::string> create_logs_folder(const std::filesystem::path& folder);

struct SupportFile {
  std::string name;
  std::string content;
};

class Diagnostics {
public:
  explicit Diagnostics(std::filesystem::path logs_folder) : folder_(std::move(logs_folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // Waits for the lock; "diagnostics lock poisoned" once a holder failed inside it.
  std::expected<void, std::string> log(std::string_view level, std::string_view source,
                                       std::string_view message);
  // Never waits: "diagnostics busy" when the lock is held or poisoned. Only the panic hook uses it.
  std::expected<void, std::string> try_log(std::string_view level, std::string_view source,
                                           std::string_view message);
  // The three log files, read under the lock so no rotation is caught halfway. A missing file is
  // skipped; one above 2 MiB fails the whole read with "diagnostic file exceeds size limit".
  std::expected<std::vector<SupportFile>, std::string> read_capped();

  // For tests of the poisoned state: runs `f` while holding the lock.
  template <class F> void with_lock(F&& f) {
    auto guard = lock_.lock();
    f();
  }

private:
  std::expected<void, std::string> append(std::string_view level, std::string_view source,
                                          std::string_view message);
  std::filesystem::path folder_;
  core::PoisonLock<> lock_;
};

// The line as written (without the line feed), for a given wall-clock time.
std::string diagnostic_line(std::uint64_t time_unix_ms, std::string_view level,
                            std::string_view source, std::string_view message);

} // namespace quill::desktop
