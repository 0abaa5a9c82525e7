#include "recording/record_identity.hpp"

#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::recording {

namespace {

using Member = std::pair<std::string_view, const json::value*>;

// An array up to this size that holds no object is written by the compact writer in one piece
// (a row of full telemetry); a larger one element by element, so the text is never held whole.
constexpr std::size_t kWholeArray = 4'096;
// The text reaches the hash in pieces of about this size.
constexpr std::size_t kChunk = std::size_t{1} << 16;

bool holds_object(const json::value& v) {
  if (v.is_object()) return true;
  const json::array* a = v.if_array();
  return a && std::ranges::any_of(*a, holds_object);
}

// The compact writer's text of a value whose objects, at every depth, have their members in key
// order (byte by byte on the UTF-8 form), hashed as it is written. Every scalar, key and
// object-free part is the compact writer's own text, so the hash is that of the compact text of
// the sorted value, without a sorted copy of the value or the whole text in memory.
class SortedTextHash {
public:
  // The value standing for `table` among the members handed to object().
  static const json::value* table_slot() {
    // Not null: a null telemetry is left out of the digest.
    static const json::value slot(true);
    return &slot;
  }
  explicit SortedTextHash(const ColumnTable* table = nullptr) : table_(table) {}

  void value(const json::value& v) {
    if (&v == table_slot() && table_) {
      write_table(*table_);
    } else if (&v == rows_slot() && table_) {
      write_rows(*table_);
    } else if (const json::object* o = v.if_object()) {
      std::vector<Member> members;
      members.reserve(o->size());
      for (const auto& m : *o)
        members.emplace_back(m.key(), &m.value());
      object(std::move(members));
    } else if (const json::array* a = v.if_array();
               a && (a->size() > kWholeArray || holds_object(v))) {
      raw("[");
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (i) raw(",");
        value((*a)[i]);
      }
      raw("]");
    } else {
      raw(json::write_compact(v));
    }
  }

  void object(std::vector<Member> members) {
    // std::string_view compares as unsigned bytes, which is the UTF-8 code point order.
    std::ranges::sort(members, {}, &Member::first);
    raw("{");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) raw(",");
      raw(json::write_compact(json::value(members[i].first)));
      raw(":");
      value(*members[i].second);
    }
    raw("}");
  }

  core::Sha256 finish() {
    flush();
    return hash_.finish();
  }

private:
  // The table as the compact writer writes {header members, "rows": [[cells], ...]} sorted.
  static const json::value* rows_slot() {
    static const json::value slot;
    return &slot;
  }
  void write_table(const ColumnTable& table) {
    std::vector<Member> members;
    members.reserve(table.header.size() + 1);
    for (const auto& m : table.header)
      if (m.key() != "rows") members.emplace_back(m.key(), &m.value());
    members.emplace_back("rows", rows_slot());
    object(std::move(members));
  }
  void write_rows(const ColumnTable& table) {
    pending_.push_back('[');
    for (std::size_t r = 0; r < table.rows; ++r) {
      if (r) pending_.push_back(',');
      pending_.push_back('[');
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (c) pending_.push_back(',');
        json::append_compact(pending_, table.columns[c].cell(r));
      }
      pending_.push_back(']');
      if (pending_.size() >= kChunk) flush();
    }
    pending_.push_back(']');
  }

  void raw(std::string_view text) {
    pending_ += text;
    if (pending_.size() >= kChunk) flush();
  }
  void flush() {
    hash_.update(pending_);
    pending_.clear();
  }

  const ColumnTable* table_;
  core::Sha256Stream hash_;
  std::string pending_;
};

// The sanitised form of a lap, made without its full telemetry: the sanitiser only passes that
// member through (when it is not null), so the caller adds it back from the lap itself rather than
// copying it. Nothing when the sanitiser drops the lap.
std::optional<json::object> sanitised_without_full(const json::object& lap) {
  json::array one;
  json::object& bare = one.emplace_back(json::object()).as_object();
  bare.reserve(lap.size());
  for (const auto& m : lap)
    if (m.key() != "full_telemetry") bare.emplace(m.key(), m.value());
  // The copy is ours, so sanitising moves the members it carries over whole.
  json::array sanitised = sessions::runs_sanitize_laps(json::value(std::move(one)), false);
  if (sanitised.empty()) return std::nullopt;
  return std::move(sanitised.front().as_object());
}

} // namespace

namespace {

// The digest of the lap with, as its full telemetry, `table` (a value, or the table of `text`
// through its slot) and "full_sample_count" `count` when that is given.
core::Sha256 lap_digest(const json::value& lap, SortedTextHash& text, bool lap_telemetry,
                        const json::value* given_table, const json::value* given_count) {
  const json::object* source = lap.if_object();
  if (!source) {
    text.value(lap);
    return text.finish();
  }
  const json::value* full = lap_telemetry ? source->if_contains("full_telemetry") : given_table;
  // A lap the sanitiser drops is digested as it stands.
  const std::optional<json::object> sanitised = sanitised_without_full(*source);
  const json::object& base = sanitised ? *sanitised : *source;
  const json::value* table = (sanitised && full && full->is_null()) ? nullptr : full;

  std::vector<Member> members;
  members.reserve(base.size() + 1);
  for (const auto& m : base)
    if (m.key() != "is_reference" && m.key() != "delta_to_best_s" && m.key() != "full_telemetry" &&
        m.key() != "full_sample_count")
      members.emplace_back(m.key(), &m.value());
  if (table) members.emplace_back("full_telemetry", table);
  json::value count;
  if (given_count) {
    members.emplace_back("full_sample_count", given_count);
  } else if (const json::array* rows = table ? json::get_array(*table, "rows") : nullptr) {
    count = static_cast<std::uint64_t>(rows->size());
    members.emplace_back("full_sample_count", &count);
  } else if (const json::value* stored = base.if_contains("full_sample_count")) {
    members.emplace_back("full_sample_count", stored);
  }
  text.object(std::move(members));
  return text.finish();
}

} // namespace

core::Sha256 record_lap_digest(const json::value& lap) {
  SortedTextHash text;
  return lap_digest(lap, text, true, nullptr, nullptr);
}

core::Sha256 record_lap_digest(const json::value& lap, const ColumnTable& table) {
  SortedTextHash text(&table);
  const json::value count(static_cast<std::uint64_t>(table.rows));
  return lap_digest(lap, text, false, SortedTextHash::table_slot(), &count);
}

core::Sha256 record_lap_shell_digest(const json::value& lap, std::size_t rows) {
  // A table is always an object, so `true` in its place never reads as telemetry text.
  static const json::value marker(true);
  SortedTextHash text;
  const json::value count(static_cast<std::uint64_t>(rows));
  return lap_digest(lap, text, false, &marker, &count);
}

json::object record_session_identity(const json::value& session) {
  json::object identity;
  identity.reserve(4);
  identity["track_name"] = json::copy_member(session, "track_name");
  identity["car_name"] = json::copy_member(session, "car_name");
  const json::value* car_id = json::get(session, "car_id");
  identity["car_id"] = sessions::json_truthy(car_id) ? *car_id : json::value(nullptr);
  const auto source = json::get_string(session, "recording_source");
  identity["recording_source"] = (source && *source == "replay") ? "replay" : "live";
  return identity;
}

} // namespace quill::recording
