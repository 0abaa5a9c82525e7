// The check of a profile summary before it leaves the computer: a copy of the declared members
// only, in declared kinds and within fixed limits, with session entries completed and, when
// asked, every session id replaced by its one-way digest.
#include "core/digest.hpp"
#include "core/text_length.hpp"
#include "progress/read.hpp"
#include "progress/rewards.hpp"
#include "sessions/values.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace quill::progress {
namespace {

using json::value;

// The last four kinds are lists whose elements are checked against a schema of their own; the
// others are copied as they stand once they pass.
enum class Kind { Text, Number, Flag, Sectors, History, Sessions, Records, Awards };
using Schema = std::vector<std::pair<std::string_view, Kind>>;

constexpr std::size_t kMaxText = 200;
constexpr double kMaxNumber = 10'000'000;

// Built on first use and kept for the whole run, so references and Kind pointers taken from it
// stay valid. Records lead on to sessions and history, whose schemas hold no further
// schema-checked lists, so the nesting ends there.
const Schema& summary_schema() {
  static const Schema s = {{"lap_count", Kind::Number},
                           {"session_count", Kind::Number},
                           {"track_count", Kind::Number},
                           {"records", Kind::Records},
                           {"achievements", Kind::Awards}};
  return s;
}
const Schema& record_schema() {
  static const Schema s = {
      {"track_name", Kind::Text},    {"car_name", Kind::Text},        {"car_id", Kind::Number},
      {"car_category", Kind::Text},  {"best_lap_s", Kind::Number},    {"previous_best_s", Kind::Number},
      {"session_id", Kind::Text},    {"lap_number", Kind::Number},    {"achieved_at", Kind::Text},
      {"history", Kind::History},    {"sessions", Kind::Sessions}};
  return s;
}
const Schema& history_schema() {
  static const Schema s = {{"time_s", Kind::Number},
                           {"session_id", Kind::Text},
                           {"lap_number", Kind::Number},
                           {"car_name", Kind::Text},
                           {"date", Kind::Text}};
  return s;
}
const Schema& session_schema() {
  static const Schema s = {{"session_id", Kind::Text}, {"car_name", Kind::Text},
                           {"car_id", Kind::Number},   {"date", Kind::Text},
                           {"best_lap_s", Kind::Number}, {"spread_s", Kind::Number},
                           {"lap_count", Kind::Number}, {"sectors", Kind::Sectors},
                           {"comparison_key", Kind::Text}, {"tyres_known", Kind::Flag}};
  return s;
}
const Schema& award_schema() {
  static const Schema s = {{"id", Kind::Text}, {"progress", Kind::Number}};
  return s;
}

using Checked = std::expected<value, std::string>;
std::unexpected<std::string> invalid() {
  return std::unexpected(std::string("invalid_profile_summary"));
}

// Declared ahead because the functions call each other in a circle: sanitize uses copy_kind, which
// uses copy_list, which uses sanitize for each element.
std::expected<json::object, std::string> sanitize(const value& v, const Schema& schema);

// NaN fails as well, since both comparisons are false for it.
bool number_fits(const value& v) {
  if (!v.is_number()) return false;
  double d = v.to_number<double>();
  return d >= 0 && d <= kMaxNumber;
}

// The length is tested before anything is copied, and one bad element refuses the whole list
// rather than being left out.
Checked copy_list(const value& v, std::size_t limit, const Schema& schema) {
  if (!v.is_array() || v.get_array().size() > limit) return invalid();
  json::array out;
  for (const value& e : v.get_array()) {
    auto copy = sanitize(e, schema);
    if (!copy) return std::unexpected(copy.error());
    out.emplace_back(std::move(*copy));
  }
  return out;
}

Checked copy_kind(const value& v, Kind kind) {
  switch (kind) {
  case Kind::Text:
    if (!v.is_string() || !core::text_within(v.get_string(), kMaxText)) return invalid();
    return v;
  case Kind::Number:
    if (!number_fits(v)) return invalid();
    return v;
  case Kind::Flag:
    if (!v.is_bool()) return invalid();
    return v;
  case Kind::Sectors:
    if (!v.is_array() || v.get_array().size() > 3) return invalid();
    for (const value& e : v.get_array())
      if (!number_fits(e)) return invalid();
    return v;
  case Kind::History:
    return copy_list(v, 60, history_schema());
  case Kind::Sessions:
    return copy_list(v, 60, session_schema());
  case Kind::Records:
    return copy_list(v, 2048, record_schema());
  case Kind::Awards:
    // The list may hold as many entries as the rules section, in which profile_summary_check later
    // looks up each id.
    return copy_list(v, rules_section("rules").size(), award_schema());
  }
  return invalid();
}

// Builds a new object instead of deleting from the given one, so a member the schema doesn't name
// can't get through: {"lap_count": 5, "note": "x"} gives {"lap_count": 5}. Such members are
// dropped without an error, while a declared member of the wrong kind refuses the summary.
std::expected<json::object, std::string> sanitize(const value& v, const Schema& schema) {
  if (!v.is_object()) return invalid();
  json::object out;
  for (const auto& m : v.get_object()) {
    const Kind* kind = nullptr;
    for (const auto& [name, k] : schema)
      if (name == m.key()) kind = &k;
    if (!kind) continue;
    // Null passes for every kind and is kept, so the later checks decide where a null is allowed.
    if (m.value().is_null()) {
      out[m.key()] = nullptr;
      continue;
    }
    auto copy = copy_kind(m.value(), *kind);
    if (!copy) return std::unexpected(copy.error());
    out[m.key()] = std::move(*copy);
  }
  return out;
}

// Equal ids give equal digests, so a record can still be matched with its sessions and history
// entries after the change. Missing, null and empty ids stay as they are.
void anonymize_session_id(json::object& o) {
  value* id = o.if_contains("session_id");
  if (id && id->is_string() && !id->get_string().empty())
    *id = core::sha256_hex(std::string_view(id->get_string()));
}

bool present(const json::object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v && !v->is_null();
}

// Changes the record in place: fills in session members and replaces ids. On success the returned
// value is an empty placeholder; the caller looks only at the error.
Checked check_record(json::object& record, bool anonymize) {
  for (std::string_view key : {"track_name", "session_id", "best_lap_s"})
    if (!sessions::json_truthy(record.if_contains(key))) return invalid();
  // These lists may be left out but not be null, which sanitize would have let through.
  for (std::string_view key : {"sessions", "history"})
    if (const value* v = record.if_contains(key); v && v->is_null()) return invalid();
  // contains comes first because operator[] would add a null member to a record that lacks the
  // list.
  if (json::array* list = record.contains("sessions") ? record["sessions"].if_array() : nullptr)
    for (value& entry : *list) {
      json::object& e = entry.get_object();
      for (std::string_view key : {"session_id", "best_lap_s", "spread_s", "lap_count"})
        if (!present(e, key)) return invalid();
      // Optional members get an explicit null, so these keys are there in every published session
      // entry.
      for (std::string_view key : {"comparison_key", "sectors", "car_name", "date", "tyres_known"})
        if (!e.contains(key)) e[key] = nullptr;
    }
  if (json::array* list = record.contains("history") ? record["history"].if_array() : nullptr)
    for (const value& entry : *list)
      if (!sessions::json_truthy(json::get(entry, "time_s"))) return invalid();
  if (anonymize) {
    for (std::string_view key : {"sessions", "history"})
      if (json::array* list = record.contains(key) ? record[key].if_array() : nullptr)
        for (value& entry : *list)
          anonymize_session_id(entry.get_object());
    anonymize_session_id(record);
  }
  return value();
}

} // namespace

// Works on a sanitized copy, then adds the rules a schema can't express: required members, whole
// counts, complete records and known award ids. The given summary is not changed.
std::expected<json::value, std::string> profile_summary_check(const value& summary,
                                                              bool anonymize) {
  auto copy = sanitize(summary, summary_schema());
  if (!copy) return std::unexpected(copy.error());
  json::object& s = *copy;
  for (std::string_view key : {"lap_count", "session_count", "track_count", "records",
                               "achievements"})
    if (!present(s, key)) return invalid();
  // Counts must be held as integers: 12.0 stored as a double is refused like 12.5, though
  // number_fits accepts both.
  for (std::string_view key : {"lap_count", "session_count", "track_count"})
    if (s[key].is_double()) return invalid();
  if (json::array* records = s["records"].if_array())
    for (value& record : *records)
      if (auto r = check_record(record.get_object(), anonymize); !r) return r;
  const json::object& rules = rules_section("rules");
  if (const json::array* awards = s["achievements"].if_array())
    for (const value& award : *awards) {
      auto id = json::get_string(award, "id");
      if (!id || !rules.contains(*id) || !present(award.get_object(), "progress")) return invalid();
    }
  return value(std::move(s));
}

} // namespace quill::progress
