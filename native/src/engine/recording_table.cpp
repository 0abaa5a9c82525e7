// The lap's full-telemetry column table: building it from the samples and their channel objects,
// and checking a table that comes from outside.
#include "engine/recording.hpp"

#include "core/text_length.hpp"
#include "engine/recording_detail.hpp"
#include "engine/recording_table_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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

// Copies `src` into `cell`, which is still null. A lap's table has a million cells and more, nearly
// all numbers and booleans: those are stored inline instead of through the JSON library's general
// copy.
inline void copy_cell(json::value& cell, const json::value& src) {
  switch (src.kind()) {
  case json::kind::null:
    break;
  case json::kind::bool_:
    cell = src.get_bool();
    break;
  case json::kind::int64:
    cell = src.get_int64();
    break;
  case json::kind::uint64:
    cell = src.get_uint64();
    break;
  case json::kind::double_:
    cell = src.get_double();
    break;
  default:
    cell = src;
    break;
  }
}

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

  // Copies every member of `o` into its cell of `row`. When `o` lists the same names in the same
  // order as the object filled before it, the columns found for that one are reused as they are.
  void fill(const json::object& o, bool repeats_previous, json::array& row) {
    if (repeats_previous && filled_size_ == o.size()) {
      std::size_t position = 0;
      for (const auto& member : o) {
        const std::size_t column = recent_[position++].second;
        if (column != kNoColumn) copy_cell(row[column], member.value());
      }
      return;
    }
    if (recent_.size() < o.size()) recent_.resize(o.size());
    std::size_t position = 0;
    for (const auto& member : o) {
      auto& [name, column] = recent_[position++];
      if (name.data() == nullptr || !same_name(name, member.key())) {
        auto it = index_.find(member.key());
        name = it == index_.end() ? std::string_view() : it->first;
        column = it == index_.end() ? kNoColumn : it->second;
      }
      if (column != kNoColumn) copy_cell(row[column], member.value());
    }
    filled_size_ = o.size();
  }

private:
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t filled_size_ = 0;
  std::vector<std::pair<std::string_view, std::size_t>> recent_;
};

// The extras members a row reads. The packet fields are looked up for every sample first (their
// names make the columns); the two members of the time rule when the sample's row is built.
struct RowSource {
  const json::object* extras = nullptr;
  const json::value* packet_id = nullptr;
  const json::value* lap_elapsed = nullptr;
  const json::object* packet_fields = nullptr;
  const json::value* packet_fields_value = nullptr;
};

RowSource row_source(const json::value& sample) {
  RowSource r;
  if (const json::object* extras = json::get_object(sample, "extras")) {
    r.extras = extras;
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
    return recording_text_cell_accepted(cell.get_string());
  default:
    return false;
  }
}

// The sample members of the fixed columns, then "steering" for the steering rule of the channels.
constexpr std::size_t kSteering = std::size(kSampleColumns);
using SampleMembers = std::array<const json::value*, kSteering + 1>;

const NameIndex& sample_member_index() {
  static const NameIndex index = [] {
    std::vector<std::string_view> names;
    for (const auto& c : kSampleColumns)
      names.push_back(c[1]);
    names.push_back("steering");
    return NameIndex(names);
  }();
  return index;
}

// The rows of the first `rows_to_build` samples with their time, fixed and raw cells, leaving
// `channel_columns` cells after the fixed ones to the `channels` builder. For each row it calls
// `channels.read_extras(i, source)`, which sets the source's "packet_id" and "lap_elapsed_s", then
// `channels.fill(i, members, row)`, where `members` are sample i's `SampleMembers`. Each row is
// made at its full width and every cell is copied straight into it. `raw_names` receives the
// packet field names (without "raw.").
template <class Channels>
json::array build_rows(std::span<const json::value> samples, std::size_t rows_to_build,
                       std::size_t channel_columns, std::vector<std::string>& raw_names,
                       Channels& channels) {
  // Names come from every sample given, not only the rows built.
  std::vector<RowSource> sources(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    sources[i] = row_source(samples[i]);
  std::vector<char> field_repeats;
  raw_names = collect_name_set(
      samples.size(), [&](std::size_t i) { return sources[i].packet_fields_value; },
      &field_repeats);

  const std::size_t raw_first = kFixedColumns + channel_columns;
  const std::size_t column_count = raw_first + raw_names.size();
  ColumnFinder raw_columns(raw_names, raw_first);
  SampleMembers members;
  json::array rows;
  rows.reserve(rows_to_build);
  double previous_time = 0.0;
  for (std::size_t i = 0; i < rows_to_build; ++i) {
    json::array& row = rows.emplace_back(json::array(column_count)).get_array();
    channels.read_extras(i, sources[i]);
    previous_time = row_time(samples, sources, i, previous_time);
    if (std::isfinite(previous_time)) row[0] = previous_time;
    if (sources[i].packet_id) copy_cell(row[1], *sources[i].packet_id);
    members.fill(nullptr);
    if (const json::object* s = samples[i].if_object())
      pick_members(*s, sample_member_index(), members);
    for (std::size_t k = 0; k < kSteering; ++k)
      if (members[k]) copy_cell(row[2 + k], *members[k]);
    channels.fill(i, members, row);
    if (sources[i].packet_fields)
      raw_columns.fill(*sources[i].packet_fields, field_repeats[i], row);
  }
  return rows;
}

json::object finish_table(const std::vector<std::string>& channel_names,
                          const std::vector<std::string>& raw_names, json::array rows) {
  json::array columns;
  columns.reserve(kFixedColumns + channel_names.size() + raw_names.size());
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

} // namespace

json::object recording_packet_fields_table(std::span<const json::value> samples,
                                           std::span<const json::value> channels) {
  // Channel cells from the given channel objects.
  struct FromObjects {
    std::span<const json::value> channels;
    std::vector<char> repeats;
    std::vector<std::string> names;
    ColumnFinder columns;

    explicit FromObjects(std::span<const json::value> given)
        : channels(given), names(collect_name_set(
                               given.size(), [&](std::size_t i) { return &given[i]; }, &repeats)),
          columns(names, kFixedColumns) {}

    void read_extras(std::size_t, RowSource& source) {
      if (!source.extras) return;
      source.packet_id = source.extras->if_contains("packet_id");
      source.lap_elapsed = source.extras->if_contains("lap_elapsed_s");
    }
    void fill(std::size_t i, const SampleMembers&, json::array& row) {
      if (const json::object* ch = channels[i].if_object()) columns.fill(*ch, repeats[i], row);
    }
  } from_objects(channels);
  std::vector<std::string> raw_names;
  json::array rows = build_rows(samples, std::min(samples.size(), channels.size()),
                                from_objects.names.size(), raw_names, from_objects);
  return finish_table(from_objects.names, raw_names, std::move(rows));
}

json::object recording_table_from_samples(std::span<const json::value> samples) {
  // The rows are built with a column for every channel a sample could have; the columns of the
  // channels that no sample has are taken out at the end, which leaves the same table as one
  // built from the channel objects. One walk over each sample's extras finds its channels and
  // the members of the time rule.
  struct FromExtras {
    const ChannelLayout& layout = channel_layout();
    std::uint64_t present = 0; // one bit per channel that some sample has
    ChannelExtras found;

    void read_extras(std::size_t, RowSource& source) {
      found.fill(nullptr);
      if (!source.extras) return;
      pick_members(*source.extras, channel_extras_index(), found);
      source.packet_id = found[kPacketIdExtra];
      source.lap_elapsed = found[kLapElapsedExtra];
    }
    void fill(std::size_t, const SampleMembers& members, json::array& row) {
      // A sample without an extras object has no channels at all, not even "steering".
      for_each_sample_channel(found, members[kSteering],
                              [&](std::size_t channel, const json::value& value) {
                                present |= std::uint64_t{1} << channel;
                                copy_cell(row[kFixedColumns + layout.column_of[channel]], value);
                              });
    }
  } from_extras;
  std::vector<std::string> raw_names;
  json::array rows = build_rows(samples, samples.size(), kPossibleChannels, raw_names, from_extras);

  const ChannelLayout& layout = from_extras.layout;
  std::vector<std::string> channel_names;
  std::vector<std::pair<std::size_t, std::size_t>> unused; // runs [first, last) of columns
  for (std::size_t c = 0; c < kPossibleChannels; ++c) {
    if (from_extras.present >> layout.channel_at[c] & 1) {
      channel_names.push_back(layout.sorted_names[c]);
    } else if (!unused.empty() && unused.back().second == kFixedColumns + c) {
      ++unused.back().second;
    } else {
      unused.emplace_back(kFixedColumns + c, kFixedColumns + c + 1);
    }
  }
  // From the last run back, so the earlier runs keep their places; the cells removed are null.
  for (json::value& r : rows) {
    json::array& row = r.get_array();
    for (auto run = unused.rbegin(); run != unused.rend(); ++run)
      row.erase(row.begin() + static_cast<std::ptrdiff_t>(run->first),
                row.begin() + static_cast<std::ptrdiff_t>(run->second));
  }
  return finish_table(channel_names, raw_names, std::move(rows));
}

std::expected<std::size_t, std::string> recording_check_table_header(const json::object& table,
                                                                     std::size_t rows) {
  const auto refuse = [] { return std::unexpected(std::string("invalid_import")); };
  if (!is_version_one(table.if_contains("version"))) return refuse();
  const json::value* listed = table.if_contains("columns");
  const json::array* columns = listed ? listed->if_array() : nullptr;
  if (!columns || columns->empty() || columns->size() > kMaxColumns) return refuse();
  if (rows == 0 || rows > kMaxRows) return refuse();

  std::unordered_set<std::string_view> seen;
  seen.reserve(columns->size());
  std::optional<std::size_t> time_column;
  for (std::size_t c = 0; c < columns->size(); ++c) {
    const json::string* name = (*columns)[c].if_string();
    if (!name || !core::text_within(*name, kMaxColumnNameChars)) return refuse();
    if (!seen.insert(*name).second) return refuse();
    if (*name == "time_s") time_column = c;
  }
  if (!time_column) return refuse();
  return *time_column;
}

bool recording_time_follows(std::optional<double> time, double& previous) {
  // Written so that a NaN time is refused too.
  if (!time || !(*time >= previous && *time <= kMaxTimeSeconds)) return false;
  previous = *time;
  return true;
}

bool recording_text_cell_accepted(std::string_view text) {
  return core::text_within(text, kMaxTextCellChars);
}

std::expected<void, std::string> recording_parse_column_table(const json::value& table) {
  const auto refuse = [] { return std::unexpected(std::string("invalid_import")); };
  const json::object* t = table.if_object();
  const json::array* rows = t ? json::get_array(table, "rows") : nullptr;
  if (!rows) return refuse();
  auto time_column = recording_check_table_header(*t, rows->size());
  if (!time_column) return std::unexpected(time_column.error());
  const std::size_t width = json::get_array(table, "columns")->size();

  double previous_time = -1.0;
  for (const json::value& r : *rows) {
    const json::array* row = r.if_array();
    if (!row || row->size() != width) return refuse();
    for (const json::value& cell : *row)
      if (!cell_accepted(cell)) return refuse();
    if (!recording_time_follows(json::as_number((*row)[*time_column]), previous_time))
      return refuse();
  }
  return {};
}

} // namespace quill::engine
