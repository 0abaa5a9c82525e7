// Building an ArchiveWriteRequest from a save document.
#include "archive/archive_texts.hpp"
#include "archive/archive_write.hpp"
#include "core/parallel.hpp"

namespace quill::archive {

namespace {

// Count columns: an integer within the signed 64-bit range, otherwise 0 (never NULL).
ColumnValue count_value(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::int64_t{0};
}

bool is_count_column(std::size_t i) { return i >= 12 && i <= 16; }

// Compact JSON of {the 25 column names: the row's member values, null when absent}, written
// member by member so the row's values are not copied.
core::Sha256 session_fingerprint(const json::object& row) {
  std::string text = "{";
  for (std::size_t i = 0; i < kSessionColumns.size(); ++i) {
    if (i) text.push_back(',');
    text.push_back('"');
    text.append(kSessionColumns[i]);
    text.append("\":");
    const auto* v = row.if_contains(kSessionColumns[i]);
    text.append(v ? json::write_compact(*v) : std::string("null"));
  }
  text.push_back('}');
  return core::sha256_digest(text);
}

Expected<std::array<ColumnValue, 25>> session_values(const json::object& row) {
  std::array<ColumnValue, 25> values;
  static const json::value kNull;
  for (std::size_t i = 0; i < kScalarColumns.size(); ++i) {
    const json::value* member = row.if_contains(kScalarColumns[i]);
    const json::value& v = member ? *member : kNull;
    const std::string_view name = kScalarColumns[i];
    if (is_count_column(i)) {
      values[i] = count_value(v);
    } else if (name == "recording_source") {
      values[i] = v.is_string() && !v.get_string().empty() ? std::string(v.get_string())
                                                           : std::string("live");
    } else if (name == "is_favorite") {
      values[i] = std::int64_t{v.is_bool() && v.get_bool() ? 1 : 0};
    } else {
      auto scalar = archive_column_value(v);
      if (!scalar) return std::unexpected(scalar.error());
      values[i] = std::move(*scalar);
    }
  }
  static const json::value kNoPreview = json::array();
  const json::value* preview = row.if_contains("track_preview");
  auto preview_bytes = compressed_json_encode(preview && !preview->is_null() ? *preview : kNoPreview);
  if (!preview_bytes) return std::unexpected(preview_bytes.error());
  values[23] = std::move(*preview_bytes);
  const json::value* pits = row.if_contains("pit_stops");
  if (pits && !pits->is_null()) {
    auto pit_bytes = compressed_json_encode(*pits);
    if (!pit_bytes) return std::unexpected(pit_bytes.error());
    values[24] = std::move(*pit_bytes);
  }
  return values;
}

// The compact text of the lap record the archive stores: the lap without "full_telemetry", written
// member by member so the lap (every point of its trace) is not copied first.
std::string lap_record_text(const json::object& lap) {
  std::string text = "{";
  bool first = true;
  for (const auto& m : lap) {
    if (m.key() == "full_telemetry") continue;
    if (!first) text.push_back(',');
    first = false;
    json::append_compact(text, std::string_view(m.key()));
    text.push_back(':');
    json::append_compact(text, m.value());
  }
  text.push_back('}');
  return text;
}

// A lap's full-lap payload: the local telemetry block when compact (CompressedJson when the block
// encoder refuses the value), CompressedJson otherwise.
Expected<Bytes> full_payload(const json::value& full, bool compact) {
  if (compact)
    if (auto block = archive_telemetry_block_encode(full)) return std::move(*block);
  return compressed_json_encode(full);
}

// One lap of a row as the write request takes it. `invalid` (a lap number or time that is not
// one) is answered before the duplicate-number check, `failed` (an encoding that failed) after it.
struct LapBuilt {
  const char* invalid = nullptr;
  std::optional<std::string> failed;
  LapWrite write;
  core::Sha256 print{};
};

LapBuilt build_lap(const std::string& session_id, const json::value& lap_value,
                   const ArchiveWriteBaseline& baseline, bool compact) {
  LapBuilt out;
  const auto lap_number = json::get_int(lap_value, "lap_number");
  if (!lap_number) {
    out.invalid = texts::kInvalidLapNumber;
    return out;
  }
  const auto lap_time = json::get_number(lap_value, "lap_time_s");
  if (!lap_time) {
    out.invalid = texts::kInvalidLapTime;
    return out;
  }
  const json::object& lap = lap_value.get_object();
  out.write.lap_number = *lap_number;
  const std::string record_text = lap_record_text(lap);
  out.print = core::sha256_digest(record_text);
  const auto known = baseline.lap_fingerprints.find({session_id, *lap_number});
  if (known == baseline.lap_fingerprints.end() || known->second != out.print) {
    auto payload = compressed_text_encode(record_text);
    if (!payload) {
      out.failed = std::move(payload.error());
      return out;
    }
    const auto flag = [&](const char* name) {
      return std::int64_t{json::get_bool(lap_value, name).value_or(false) ? 1 : 0};
    };
    out.write.lap_row = std::array<ColumnValue, 6>{
        session_id,         *lap_number,          *lap_time,
        flag("is_partial"), flag("is_reference"), std::move(*payload)};
  }
  const json::value* full = lap.if_contains("full_telemetry");
  if (full && !full->is_null()) {
    auto bytes = full_payload(*full, compact);
    if (!bytes) {
      out.failed = std::move(bytes.error());
      return out;
    }
    out.write.full_payload = std::move(*bytes);
  }
  return out;
}

} // namespace

std::expected<ArchiveWriteRequest, std::string>
archive_build_write_request(const json::value& document, const ArchiveWriteBaseline& baseline,
                            bool compact, std::size_t threads) {
  const json::array* rows = json::get_array(document, "rows");
  if (!rows) return std::unexpected(std::string(texts::kMissingRows));
  ArchiveWriteRequest request;
  request.baseline = baseline;
  request.compact = compact;
  auto& session_prints = request.baseline.session_fingerprints;
  auto& lap_prints = request.baseline.lap_fingerprints;

  for (const json::value& row_value : *rows) {
    auto session_id = archive_required_text(row_value, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    if (session_id->empty() || !request.session_ids.insert(*session_id).second)
      return std::unexpected(std::string(texts::kDuplicateSession));
    const json::object& row = row_value.get_object();
    const json::value* laps_member = row.if_contains("laps");
    const json::array* laps = nullptr;
    if (laps_member && !laps_member->is_null()) {
      if (!laps_member->is_array()) return std::unexpected(std::string(texts::kInvalidLaps));
      laps = &laps_member->get_array();
    }

    SessionWrite write;
    write.session_id = *session_id;
    const core::Sha256 print = session_fingerprint(row);
    const auto known = baseline.session_fingerprints.find(*session_id);
    if (known == baseline.session_fingerprints.end() || known->second != print) {
      auto values = session_values(row);
      if (!values) return std::unexpected(values.error());
      write.row = std::move(*values);
      session_prints[*session_id] = print;
    }

    if (laps) {
      // Each lap's record, fingerprint and payloads are made on the process's helper threads;
      // the results are taken in lap order, so the first fault in that order is the one answered
      // and the request reads as one thread would build it.
      std::vector<LapBuilt> built(laps->size());
      core::parallel_for(laps->size(), threads, [&](std::size_t i, std::size_t) {
        built[i] = build_lap(*session_id, (*laps)[i], baseline, compact);
      });
      std::set<std::int64_t> numbers;
      for (LapBuilt& lap : built) {
        if (lap.invalid) return std::unexpected(std::string(lap.invalid));
        if (!numbers.insert(lap.write.lap_number).second)
          return std::unexpected(std::string(texts::kDuplicateLap));
        if (lap.failed) return std::unexpected(std::move(*lap.failed));
        lap_prints[{*session_id, lap.write.lap_number}] = lap.print;
        if (lap.write.lap_row || lap.write.full_payload) write.laps.push_back(std::move(lap.write));
      }
      for (auto it = lap_prints.lower_bound({*session_id, INT64_MIN});
           it != lap_prints.end() && it->first.first == *session_id;)
        it = numbers.contains(it->first.second) ? std::next(it) : lap_prints.erase(it);
      write.kept_laps = std::move(numbers);
    }
    request.sessions.push_back(std::move(write));
  }

  std::erase_if(session_prints,
                [&](const auto& entry) { return !request.session_ids.contains(entry.first); });
  std::erase_if(lap_prints, [&](const auto& entry) {
    return !request.session_ids.contains(entry.first.first);
  });

  if (const json::value* staged = json::get(document, "staged_full")) {
    if (const auto path = json::get_string(*staged, "path")) {
      auto staged_session = archive_required_text(*staged, "session_id");
      if (!staged_session) return std::unexpected(staged_session.error());
      if (!request.session_ids.contains(*staged_session))
        return std::unexpected(std::string(texts::kStagedSessionMissing));
      request.staged = StagedFull{std::string(*path), *staged_session};
    }
  }
  return request;
}

} // namespace quill::archive
