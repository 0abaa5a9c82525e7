// The lap's full-telemetry column table: building it from the samples and their channel objects,
// and checking a table that comes from outside.
#include "engine/recording.hpp"

#include "engine/recording_detail.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quill::engine {

namespace {

constexpr std::size_t kMaxColumns = 256;
constexpr std::size_t kMaxRows = 216000;
constexpr std::size_t kMaxColumnNameChars = 80;
constexpr std::size_t kMaxTextCellChars = 32;
constexpr double kMaxTimeSeconds = 86400.0;

// The sample members of the fixed columns after "time_s" and "packet_id", in column order.
constexpr const char* kSampleColumns[][2] = {
    {"x", "pos_x"},           {"y", "pos_y"},     {"z", "pos_z"},   {"speed", "speed_kph"},
    {"throttle", "throttle"}, {"brake", "brake"}, {"gear", "gear"}, {"rpm", "rpm"}};
constexpr std::size_t kFixedColumns = 2 + std::size(kSampleColumns);

// Finds the column of each member of an object. Consecutive objects nearly always list the same
// names in the same order, so the column found for each member position is remembered: an object
// known to repeat its predecessor's names reuses them outright, and otherwise one text comparison
// per member usually replaces the hash lookup.
class ColumnFinder {
public:
  ColumnFinder(const std::vector<std::string>& names, std::size_t first_column) {
    index_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      index_.emplace(names[i], first_column + i);
  }

  // Points every member of `o` into its cell of `cells`. When `o` lists the same names in the same
  // order as the object filled before it, the columns found for that one are reused as they are.
  void fill(const json::object& o, bool repeats_previous, std::vector<const json::value*>& cells) {
    if (repeats_previous && filled_size_ == o.size()) {
      std::size_t position = 0;
      for (const auto& member : o) {
        const std::size_t column = recent_[position++].second;
        if (column != kNoColumn) cells[column] = &member.value();
      }
      return;
    }
    if (recent_.size() < o.size()) recent_.resize(o.size());
    std::size_t position = 0;
    for (const auto& member : o) {
      auto& [name, column] = recent_[position++];
      if (name.data() == nullptr || name != member.key()) {
        auto it = index_.find(member.key());
        name = it == index_.end() ? std::string_view() : it->first;
        column = it == index_.end() ? kNoColumn : it->second;
      }
      if (column != kNoColumn) cells[column] = &member.value();
    }
    filled_size_ = o.size();
  }

private:
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t filled_size_ = 0;
  std::vector<std::pair<std::string_view, std::size_t>> recent_;
};

// The extras members a row reads, looked up once per sample.
struct RowSource {
  const json::value* packet_id = nullptr;
  const json::value* lap_elapsed = nullptr;
  const json::object* packet_fields = nullptr;
  const json::value* packet_fields_value = nullptr;
};

RowSource row_source(const json::value& sample) {
  RowSource r;
  if (const json::object* extras = json::get_object(sample, "extras")) {
    r.packet_id = extras->if_contains("packet_id");
    r.lap_elapsed = extras->if_contains("lap_elapsed_s");
    if (const json::value* fields = extras->if_contains("packet_fields")) {
      r.packet_fields = fields->if_object();
      r.packet_fields_value = fields;
    }
  }
  return r;
}

// The row's time within the lap: the lap timing's own elapsed time while it never runs backwards,
// else the previous time advanced by the elapsed time between the two samples.
double row_time(std::span<const json::value> samples, std::span<const RowSource> sources,
                std::size_t i, double previous) {
  if (sources[i].lap_elapsed) {
    const auto t = json::as_number(*sources[i].lap_elapsed);
    if (t && *t >= previous) return *t;
  }
  if (i == 0) return 0.0;
  const double dt = packet_elapsed_between(sources[i - 1].packet_id, sources[i].packet_id,
                                           samples[i - 1], samples[i]);
  return (dt >= 0.0 && dt <= kMaxTimeSeconds) ? previous + dt : previous;
}

// Length in Unicode scalar values, counting every byte that does not continue a UTF-8 sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

bool text_within(std::string_view text, std::size_t max_chars) {
  return text.size() <= max_chars || scalar_count(text) <= max_chars;
}

bool is_version_one(const json::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == 1;
  if (v->is_uint64()) return v->get_uint64() == 1;
  if (v->is_double()) return v->get_double() == 1.0;
  return false;
}

bool cell_accepted(const json::value& cell) {
  switch (cell.kind()) {
  case json::kind::null:
  case json::kind::bool_:
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
    return true;
  case json::kind::string:
    return text_within(cell.get_string(), kMaxTextCellChars);
  default:
    return false;
  }
}

} // namespace

json::object recording_packet_fields_table(std::span<const json::value> samples,
                                           std::span<const json::value> channels) {
  const std::size_t rows_to_build = std::min(samples.size(), channels.size());

  // Names come from every sample and channel object given, not only the rows built.
  std::vector<RowSource> sources(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    sources[i] = row_source(samples[i]);
  std::vector<char> channel_repeats, field_repeats;
  const std::vector<std::string> channel_names = collect_name_set(
      channels.size(), [&](std::size_t i) { return &channels[i]; }, &channel_repeats);
  const std::vector<std::string> raw_names = collect_name_set(
      samples.size(), [&](std::size_t i) { return sources[i].packet_fields_value; },
      &field_repeats);

  const std::size_t channel_first = kFixedColumns;
  const std::size_t raw_first = channel_first + channel_names.size();
  const std::size_t column_count = raw_first + raw_names.size();

  json::array columns;
  columns.reserve(column_count);
  columns.emplace_back("time_s");
  columns.emplace_back("packet_id");
  for (const auto& c : kSampleColumns)
    columns.emplace_back(c[0]);
  for (const std::string& n : channel_names)
    columns.emplace_back(n);
  for (const std::string& n : raw_names) {
    json::string name("raw.");
    name.append(n);
    columns.emplace_back(std::move(name));
  }

  static const NameIndex sample_members = [] {
    std::vector<std::string_view> names;
    for (const auto& c : kSampleColumns)
      names.push_back(c[1]);
    return NameIndex(names);
  }();
  std::array<const json::value*, std::size(kSampleColumns)> sample_cells;
  ColumnFinder channel_columns(channel_names, channel_first);
  ColumnFinder raw_columns(raw_names, raw_first);
  json::array rows;
  rows.reserve(rows_to_build);
  std::vector<const json::value*> cells(column_count);
  double previous_time = 0.0;
  for (std::size_t i = 0; i < rows_to_build; ++i) {
    // Cells are first pointed at their sources, then copied once into the row in column order.
    std::fill(cells.begin(), cells.end(), nullptr);
    previous_time = row_time(samples, sources, i, previous_time);
    cells[1] = sources[i].packet_id;
    if (const json::object* s = samples[i].if_object()) {
      pick_members(*s, sample_members, sample_cells);
      std::copy(sample_cells.begin(), sample_cells.end(), cells.begin() + 2);
    }
    if (const json::object* ch = channels[i].if_object())
      channel_columns.fill(*ch, channel_repeats[i], cells);
    if (sources[i].packet_fields)
      raw_columns.fill(*sources[i].packet_fields, field_repeats[i], cells);
    json::array& row = rows.emplace_back(json::array()).get_array();
    row.reserve(column_count);
    row.emplace_back(json::num(previous_time));
    for (std::size_t c = 1; c < column_count; ++c) {
      if (cells[c])
        row.emplace_back(*cells[c]);
      else
        row.emplace_back(nullptr);
    }
  }

  json::object table;
  table.reserve(6);
  table.emplace("version", 1);
  table.emplace("nominal_hz", 60);
  table.emplace("columns", std::move(columns));
  table.emplace("g_source", "velocity_derivative_60hz");
  table.emplace("raw_acceleration_units", "unverified");
  table.emplace("rows", std::move(rows));
  return table;
}

std::expected<void, std::string> recording_parse_column_table(const json::value& table) {
  const auto refuse = [] { return std::unexpected(std::string("invalid_import")); };
  const json::object* t = table.if_object();
  if (!t || !is_version_one(t->if_contains("version"))) return refuse();
  const json::array* columns = json::get_array(table, "columns");
  const json::array* rows = json::get_array(table, "rows");
  if (!columns || !rows) return refuse();
  if (columns->empty() || columns->size() > kMaxColumns) return refuse();
  if (rows->empty() || rows->size() > kMaxRows) return refuse();

  std::unordered_set<std::string_view> seen;
  seen.reserve(columns->size());
  std::optional<std::size_t> time_column;
  for (std::size_t c = 0; c < columns->size(); ++c) {
    const json::string* name = (*columns)[c].if_string();
    if (!name || !text_within(*name, kMaxColumnNameChars)) return refuse();
    if (!seen.insert(*name).second) return refuse();
    if (*name == "time_s") time_column = c;
  }
  if (!time_column) return refuse();

  double previous_time = -1.0;
  for (const json::value& r : *rows) {
    const json::array* row = r.if_array();
    if (!row || row->size() != columns->size()) return refuse();
    for (const json::value& cell : *row)
      if (!cell_accepted(cell)) return refuse();
    const auto time = json::as_number((*row)[*time_column]);
    // Written so that a NaN time is refused too.
    if (!time || !(*time >= previous_time && *time <= kMaxTimeSeconds)) return refuse();
    previous_time = *time;
  }
  return {};
}

} // namespace quill::engine
