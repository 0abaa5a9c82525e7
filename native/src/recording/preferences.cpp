#include "recording/preferences.hpp"

#include <array>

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
    for (std::string_view c : kCategories)
      if (c == *category) return c;
  }
  return "OTHER";
}

std::expected<std::set<std::string>, std::string> recording_prefs_parse(const json::value& value) {
  const std::string invalid = "invalid_recording_preferences";
  const json::array* excluded = json::get_array(value, "excluded");
  if (!excluded || excluded->size() > kCategories.size()) return std::unexpected(invalid);
  std::set<std::string> set;
  for (const json::value& entry : *excluded) {
    const json::string* text = entry.if_string();
    if (!text || !is_category(std::string_view(*text))) return std::unexpected(invalid);
    set.emplace(*text);
  }
  return set;
}

} // namespace quill::recording
