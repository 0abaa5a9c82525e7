/*
 * Parses the embedded rules document once and keeps it for the life of the process, next to a flat
 * list of its achievement rules. Both accessors go through tables(), so whichever is called first
 * does the parsing and any malformed rule aborts the program.
 */
#include "progression/rules.hpp"

#include "core/embedded.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quill::progression {

namespace {

// The rules hold string views and pointers into doc, so doc must not change, move or be copied
// over once they are filled.
struct Tables {
  json::object doc;
  std::vector<AchievementRule> rules;
};

// The text is part of the program; a failure here is a build defect, never an input fault.
[[noreturn]] void bundled_rules_defect() {
  std::fputs("bundled progression rules\n", stderr);
  std::abort();
}

const Tables& tables() {
  static std::once_flag once;
  static Tables t;
  std::call_once(once, [] {
    auto text = core::embedded_file("progression-rules.json");
    if (!text) bundled_rules_defect();
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) bundled_rules_defect();
    // The document moves to its final place before any rule is read, so the views taken below stay
    // valid.
    t.doc = std::move(parsed->get_object());
    const json::object* rules =
        t.doc.if_contains("rules") ? t.doc.at("rules").if_object() : nullptr;
    if (!rules) bundled_rules_defect();
    // Each rule is an array of metric name and target: ["laps", 100] gives the threshold 100,
    // while ["laps"] alone gives a null target and the threshold 0.
    for (const auto& [id, rule] : *rules) {
      const json::array* pair = rule.if_array();
      if (!pair || pair->empty() || !(*pair)[0].is_string()) bundled_rules_defect();
      static const json::value kNull;
      const json::value& target = pair->size() > 1 ? (*pair)[1] : kNull;
      t.rules.push_back(
          {id, (*pair)[0].get_string(), &target, json::as_number(target).value_or(0.0)});
    }
  });
  return t;
}

} // namespace

const json::object& progression_rules() { return tables().doc; }

std::span<const AchievementRule> achievement_rules() { return tables().rules; }

} // namespace quill::progression
