// Car identity and the built-in car list.
#include "presentation/presentation.hpp"

#include "core/embedded.hpp"
#include "core/strip_text.hpp"
#include "live/race_phase.hpp"
#include "progression/categories.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace quill::presentation {

namespace {

// Splits CSV text into records of fields: comma separated, double-quote quoting with doubled
// quotes inside, CR LF, LF or CR ending a record. A quote that is left open, or stray text after
// a closing quote, makes its record malformed (`ok` false) rather than swallowing the rest.
struct CsvRecord {
  std::vector<std::string> fields;
  bool ok = true;
};

std::vector<CsvRecord> read_csv(std::string_view text) {
  std::vector<CsvRecord> records;
  CsvRecord rec;
  std::string field;
  // Needed beside `field`, which is also empty after a comma or an empty quoted field, to tell
  // those from a blank line.
  bool field_started = false; // anything seen on the current record
  std::size_t i = 0;
  auto end_record = [&] {
    rec.fields.push_back(std::move(field));
    field.clear();
    // A blank line is no record at all.
    if (!(rec.fields.size() == 1 && rec.fields[0].empty() && !field_started && rec.ok))
      records.push_back(std::move(rec));
    // Reset even when the record was dropped as blank, because its one empty field would otherwise
    // become the first field of the next record.
    rec = CsvRecord{};
    field_started = false;
  };
  while (i < text.size()) {
    char c = text[i];
    // A quote opens a quoted field only while the field is still empty. Later in an unquoted field
    // it is an ordinary character, so ab"c keeps its quote.
    if (c == '"' && field.empty()) {
      field_started = true;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          field.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) rec.ok = false;
      // Text such as "a"b spoils the record, but the loop goes on reading the b as plain
      // characters, so the end of the record is still found and the next one starts in the right
      // place.
      if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') rec.ok = false;
      continue;
    }
    if (c == ',') {
      rec.fields.push_back(std::move(field));
      field.clear();
      field_started = true;
      ++i;
    } else if (c == '\r' || c == '\n') {
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      end_record();
    } else {
      field.push_back(c);
      field_started = true;
      ++i;
    }
  }
  // The last record may lack a line break. A text ending in 1, has an empty current field but
  // field_started set, so it still gives the two fields "1" and "".
  if (field_started || !field.empty()) end_record();
  return records;
}

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> parse_car_id(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type. A second
  // sign, as in --5, then fails the digit check.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further: -9223372036854775808 is accepted, while the same
  // digits without the minus are refused. Magnitudes beyond 64 bits have already failed in
  // from_chars.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic keeps the most negative value representable.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

} // namespace

CarList parse_car_list(std::string_view text) {
  CarList table;
  auto records = read_csv(text);
  // Without a readable header the columns cannot be located, so the table stays empty instead of
  // guessing positions.
  if (records.empty() || !records[0].ok) return table;
  const auto& header = records[0].fields;
  std::optional<std::size_t> id_col, name_col;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Header names are compared exactly, without trimming, and the first of two equal names
    // decides the column.
    if (header[i] == "ID" && !id_col) id_col = i;
    if (header[i] == "ShortName" && !name_col) name_col = i;
  }
  if (!id_col || !name_col) return table;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    // Requiring the header's field count also keeps the two column indexes below in range.
    if (!rec.ok || rec.fields.size() != header.size()) continue;
    auto id = parse_car_id(rec.fields[*id_col]);
    if (!id) continue;
    std::string_view name = core::trim_unicode_white_space(rec.fields[*name_col]);
    if (name.empty()) continue;
    table.insert_or_assign(*id, std::string(name));
  }
  return table;
}

namespace {

// An id that counts: a whole number of at least 1.
std::optional<std::int64_t> counted_car_id(const json::value* object) {
  // The range test comes after the lookup: when the value found is below 1, no further name is
  // tried here and the object counts as having no id.
  auto id = live::json_first_int(object, {"car_id", "car_code", "vehicle_id", "model_id"});
  if (id && *id >= 1) return id;
  return std::nullopt;
}

} // namespace

const CarList& presentation_load_car_list() {
  // Initialised once even with concurrent first callers. If the embedded file is absent the empty
  // table stays for the life of the process, and lookups simply find nothing.
  static const CarList table = [] {
    auto text = core::embedded_file("gt7-cars.csv");
    return text ? parse_car_list(*text) : CarList{};
  }();
  return table;
}

std::optional<std::string> json_first_text(const json::value& object,
                                           std::initializer_list<std::string_view> names) {
  const json::object* o = object.if_object();
  if (!o) return std::nullopt;
  for (std::string_view name : names) {
    auto it = o->find(name);
    if (it == o->end() || it->value().is_null()) continue;
    std::string_view trimmed;
    // Declared outside the branch because `trimmed` may point into it until the result is copied.
    // A number 12 gives the text "12"; a text of blanks falls through to the next name.
    std::string compact;
    if (const json::string* s = it->value().if_string()) {
      trimmed = core::trim_unicode_white_space(*s);
    } else {
      compact = json::write_compact(it->value());
      trimmed = core::trim_unicode_white_space(compact);
    }
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// The name comes from the extras, then from a row that applies, then from the built-in list. The
// id comes from the sample before the row, while for the category the row wins over the sample.
json::value presentation_car_info(const json::value& sample, const json::value& row) {
  static const json::value kNull;
  const json::value* extras_ptr = json::get(sample, "extras");
  const json::value& extras = extras_ptr ? *extras_ptr : kNull;

  std::optional<std::string> name =
      json_first_text(extras, {"car_name", "car_model", "vehicle_name", "model_name"});
  std::optional<std::int64_t> sample_id = counted_car_id(&extras);
  json::value category = nullptr;
  // The sample's own category is read only when the sample has a usable id; otherwise only the row
  // can supply one.
  if (sample_id) {
    const json::value* c = json::get(extras, "car_category");
    category = progression::normalize_car_category(c ? *c : kNull);
  }

  std::optional<std::int64_t> row_id = counted_car_id(&row);
  // Keeps a row of another car from mixing in: with sample id 12, a row with id 15 or with no id
  // is ignored. Without a sample id the row is accepted whatever its id.
  bool row_applies = !sample_id || (row_id && *row_id == *sample_id);
  std::optional<std::int64_t> id = sample_id ? sample_id : row_id;

  if (row_applies) {
    if (!name) name = json_first_text(row, {"car_name"});
    const json::value* c = json::get(row, "car_category");
    json::value row_category = progression::normalize_car_category(c ? *c : kNull);
    // A row category that normalises to null leaves the sample's category standing.
    if (!row_category.is_null()) category = std::move(row_category);
  }
  // Looks up the final id, so an id that only the row supplied can still find its name here.
  if (!name && id) {
    const CarList& list = presentation_load_car_list();
    if (auto it = list.find(*id); it != list.end()) name = it->second;
  }

  json::object info;
  info.reserve(3);
  info["name"] = name ? json::value(json::string(*name)) : json::value(nullptr);
  info["id"] = id ? json::value(*id) : json::value(nullptr);
  info["category"] = std::move(category);
  return info;
}

} // namespace quill::presentation
