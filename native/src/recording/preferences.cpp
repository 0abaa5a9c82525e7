/*
 * Checks, loads and saves the set of excluded categories, and maps a value to its category.
 * Loading and saving both go through recording_prefs_parse, so a file and a request are held to
 * the same rules. Saving writes the parsed set, not the request, so repeats and further members
 * never reach the file.
 */
#include "recording/preferences.hpp"

#include "core/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace quill::recording {

namespace {

constexpr std::array<std::string_view, 7> kCategories = {"GR1", "GR2", "GR3",  "GR4",
                                                         "GRB", "GRN", "OTHER"};

bool is_category(std::string_view text) {
  for (std::string_view c : kCategories)
    if (c == text) return true;
  return false;
}

} // namespace

std::string_view recording_category_of(const json::value& value) {
  const json::value* extras = json::get(value, "extras");
  auto category = extras ? json::get_string(*extras, "car_category") : std::nullopt;
  if (category && *category != "OTHER" && is_category(*category)) {
    // The view returned points into the static table and not into `value`, so it stays valid after
    // the JSON is gone.
    for (std::string_view c : kCategories)
      if (c == *category) return c;
  }
  return "OTHER";
}

std::expected<std::set<std::string>, std::string> recording_prefs_parse(const json::value& value) {
  const std::string invalid = "invalid_recording_preferences";
  const json::array* excluded = json::get_array(value, "excluded");
  // The limit counts entries before repeats are dropped: eight times "GR1" is refused although the
  // set would hold one.
  if (!excluded || excluded->size() > kCategories.size()) return std::unexpected(invalid);
  std::set<std::string> set;
  for (const json::value& entry : *excluded) {
    const json::string* text = entry.if_string();
    if (!text || !is_category(std::string_view(*text))) return std::unexpected(invalid);
    set.emplace(*text);
  }
  return set;
}

std::expected<std::set<std::string>, std::string>
recording_prefs_load(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kRecordingPrefsFile;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // No file means that nothing was saved yet, which excludes nothing; other open errors are
    // reported, so an unreadable file is not taken for an empty choice.
    if (errno == ENOENT) return std::set<std::string>{};
    return std::unexpected(std::generic_category().message(errno));
  }
  auto text = platform::read_all(fd.get());
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(std::string("invalid_recording_preferences"));
  return recording_prefs_parse(*parsed);
}

std::expected<std::set<std::string>, std::string>
recording_prefs_save(const std::filesystem::path& folder, const json::value& requested) {
  auto set = recording_prefs_parse(requested);
  if (!set) return set;
  json::array excluded;
  // The set iterates in sorted order, so equal choices give equal bytes: GR3, GR1, GR3 is written
  // as ["GR1","GR3"].
  for (const std::string& category : *set)
    excluded.emplace_back(category);
  json::object document;
  document["excluded"] = std::move(excluded);
  auto written = core::write_file_atomic(folder / kRecordingPrefsFile,
                                         json::write_compact(document), 0666,
                                         "failed to persist temporary file: ");
  if (!written) return std::unexpected(written.error());
  return set;
}

} // namespace quill::recording
