/*
 * Turns XP into a level, lists which frames and titles a profile has open, and checks requested
 * presentations and lap number lists. rewards_dispatch is the entry for JSON requests: it picks
 * the check by op, takes the arguments out of the request and passes the check's error string on
 * unchanged. The two option lists and presentation_validate read the same frames and titles
 * sections of the rules.
 */
#include "progress/rewards.hpp"

#include "progress/read.hpp"
#include "progression/driving_distance.hpp"
#include "progression/rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quill::progress {
namespace {

using json::value;

std::string invalid_presentation() { return "invalid_presentation"; }

std::uint64_t isqrt(std::uint64_t n) {
  // Start from the floating estimate and correct it: exact over the whole 64-bit range.
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(n)));
  // The cap is tested before r * r, because a rounded-up estimate of 2^32 would overflow when
  // squared. 2^32 - 1 is the largest root a 64-bit number can have.
  while (r > 0 && (r > std::numeric_limits<std::uint32_t>::max() || r * r > n))
    --r;
  while (r < std::numeric_limits<std::uint32_t>::max() && (r + 1) * (r + 1) <= n)
    ++r;
  return r;
}

const json::object& section(std::string_view name) { return rules_section(name); }

} // namespace

json::object progress_level_summary(std::uint64_t xp) {
  // Dividing first loses nothing, since level starts are whole multiples of 100. With 950 XP, 950
  // / 100 is 9 and d is 3: level 4, started at 900, next at 1600.
  std::uint64_t d = isqrt(xp / 100);
  std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
  // (d + 1)^2 * 100 overflows only for the last few levels; the block then saturates.
  std::uint64_t square = 0, wide = 0;
  if (!__builtin_mul_overflow(d + 1, d + 1, &square) && !__builtin_mul_overflow(square, 100, &wide))
    next = wide;
  return json::object{
      {"xp", xp}, {"level", d + 1}, {"level_start_xp", d * d * 100}, {"next_level_xp", next}};
}

json::array frame_options_list(std::uint64_t level) {
  json::array out;
  for (const auto& frame : section("frames")) {
    // A frame whose rule value gives no count is treated as level 0 and so is open to everyone.
    bool unlocked = level >= as_count(&frame.value()).value_or(0);
    out.emplace_back(
        json::object{{"id", frame.key()}, {"level", frame.value()}, {"unlocked", unlocked}});
  }
  return out;
}

json::array title_options_list(const EarnedSet& earned) {
  json::array out;
  for (const auto& title : section("titles")) {
    const value& need = title.value();
    // A title with a rule value that is not a string needs no achievement.
    bool unlocked = !need.is_string() || earned.contains(std::string_view(need.as_string()));
    out.emplace_back(
        json::object{{"id", title.key()}, {"achievement", need}, {"unlocked", unlocked}});
  }
  return out;
}

// Defaults go through the same lookups as requested values, so an omitted title or frame must also
// be in the rules. Any fault refuses the whole request.
std::expected<json::object, std::string>
presentation_validate(const value& requested, const EarnedSet& earned, std::uint64_t level) {
  if (!requested.is_object()) return std::unexpected(invalid_presentation());
  const json::object& req = requested.as_object();
  std::string_view title;
  std::string_view frame = "none";
  if (const value* t = req.if_contains("title")) {
    if (!t->is_string()) return std::unexpected(invalid_presentation());
    title = t->as_string();
  }
  if (const value* f = req.if_contains("frame")) {
    if (!f->is_string()) return std::unexpected(invalid_presentation());
    frame = f->as_string();
  }
  auto frame_level = as_count(section("frames").if_contains(frame));
  const value* title_need = section("titles").if_contains(title);
  if (!frame_level || !title_need || level < *frame_level)
    return std::unexpected(invalid_presentation());
  if (title_need->is_string() && !earned.contains(std::string_view(title_need->as_string())))
    return std::unexpected(invalid_presentation());
  json::array pinned;
  if (const value* p = req.if_contains("pinned")) {
    if (!p->is_array() || p->as_array().size() > 3) return std::unexpected(invalid_presentation());
    for (const value& id : p->as_array()) {
      // The string test comes first because as_string needs a string. Pins must be earned and
      // distinct, and they keep the requested order.
      if (!id.is_string() || !earned.contains(std::string_view(id.as_string())) ||
          std::find(pinned.begin(), pinned.end(), id) != pinned.end())
        return std::unexpected(invalid_presentation());
      pinned.push_back(id);
    }
  }
  return json::object{{"title", title}, {"pinned", std::move(pinned)}, {"frame", frame}};
}

std::expected<json::array, std::string> lap_numbers_validate(const value& list,
                                                             std::optional<std::uint64_t> limit) {
  const std::string invalid = "invalid_lap_credits";
  if (!list.is_array() || list.as_array().empty()) return std::unexpected(invalid);
  if (limit && list.as_array().size() > *limit) return std::unexpected(invalid);
  std::vector<std::int64_t> numbers;
  for (const value& element : list.as_array()) {
    auto n = progression::lap_credit_number(element);
    if (!n) return std::unexpected(n.error());
    numbers.push_back(*n);
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes
  // 3, 7, 7 and then 3, 7.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  json::array out;
  for (auto n : numbers)
    out.emplace_back(n);
  return out;
}

json::Result rewards_dispatch(const value& request) {
  auto op = json::get_string(request, "op");
  const value& v = json::member_or_null(request, "value");
  if (op == "valid_lap_numbers") {
    // Without a usable limit the list may have any length.
    auto checked = lap_numbers_validate(v, as_count(json::get(request, "limit")));
    if (!checked) return std::unexpected(checked.error());
    return value(std::move(*checked));
  }
  if (op == "validate_presentation") {
    EarnedSet earned;
    if (const json::array* list = json::get_array(request, "earned"))
      for (const value& id : *list)
        if (id.is_string()) earned.emplace(id.as_string());
    // A request without a usable level is judged as level 1, the lowest progress_level_summary
    // gives.
    std::uint64_t level = as_count(json::get(request, "level")).value_or(1);
    auto checked = presentation_validate(v, earned, level);
    if (!checked) return std::unexpected(checked.error());
    return value(std::move(*checked));
  }
  if (op == "profile_summary") {
    // Only a JSON true turns this on; a number or a string leaves the ids as they are.
    const value* anonymize = json::get(request, "anonymize");
    return profile_summary_check(v, anonymize && anonymize->is_bool() && anonymize->get_bool());
  }
  return std::unexpected(std::string("Unknown profile rules operation"));
}

} // namespace quill::progress
