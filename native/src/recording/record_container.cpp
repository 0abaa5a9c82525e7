// Container opening shared by both versions, the version-2 reader and the staging of one lap.
#include "recording/record_container.hpp"

#include "core/utf8.hpp"
#include "recording/import.hpp"
#include "recording/record_columns.hpp"
#include "recording/record_identity.hpp"
#include "recording/record_v3.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <mutex>

namespace quill::recording {

namespace {

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }
std::unexpected<std::string> too_large() {
  return std::unexpected(std::string("import_too_large"));
}

std::uint32_t le16(ByteView b, std::size_t p) { return b[p] | (std::uint32_t(b[p + 1]) << 8); }
// The little-endian readers do not check bounds; the caller makes sure that all bytes from `p` on
// exist. Each byte is widened before its shift, as a high byte shifted by 24 would not fit an int.
std::uint32_t le32(ByteView b, std::size_t p) {
  return b[p] | (std::uint32_t(b[p + 1]) << 8) | (std::uint32_t(b[p + 2]) << 16) |
         (std::uint32_t(b[p + 3]) << 24);
}
std::uint64_t le64(ByteView b, std::size_t p) {
  return le32(b, p) | (std::uint64_t(le32(b, p + 4)) << 32);
}

// Where the central directory starts: the end record is looked for in the last 65,557 bytes (its
// 22 bytes and the longest comment), the last one whose comment fits wins; a ZIP64 locator just
// before it points at the ZIP64 end record, which holds the 64-bit offset.
std::optional<std::uint64_t> central_directory_offset(ByteView b) {
  // Keeps b.size() - 22 from wrapping around, and makes sure the first probe can read a whole end
  // record.
  if (b.size() < 22) return std::nullopt;
  const std::size_t lowest = b.size() > 65557 ? b.size() - 65557 : 0;
  for (std::size_t p = b.size() - 22;; --p) {
    // Searching backwards finds the last fitting record first. In a 1,000-byte file without a
    // comment the first probe is p = 978, and 978 + 22 + 0 <= 1,000 holds.
    if (le32(b, p) == 0x06054b50 && p + 22 + le16(b, p + 20) <= b.size()) {
      std::uint64_t offset = le32(b, p + 16);
      if (p >= 20 && le32(b, p - 20) == 0x07064b50) {
        const std::uint64_t z = le64(b, p - 20 + 8);
        // z is compared with the size first so that the subtraction cannot wrap. The 56 bytes are
        // the fixed part of the ZIP64 end record, which covers the eight read at z + 48.
        if (z > b.size() || b.size() - z < 56 || le32(b, z) != 0x06064b50) return std::nullopt;
        offset = le64(b, z + 48);
      }
      return offset;
    }
    if (p == lowest) return std::nullopt;
  }
}

// The names of the central directory records, walked directly in the bytes.
std::expected<std::set<std::string>, std::string> walk_central_directory(ByteView b,
                                                                         std::uint64_t start) {
  std::set<std::string> names;
  std::uint64_t pos = start;
  if (pos > b.size()) return invalid();
  // The walk ends at the first bytes that are no directory record. pos never passes the end here,
  // so the subtraction cannot wrap.
  while (b.size() - pos >= 4 && le32(b, pos) == 0x02014b50) {
    if (b.size() - pos < 46) return invalid();
    const std::uint64_t name_len = le16(b, pos + 28);
    if (b.size() - pos - 46 < name_len) return invalid();
    std::string name(reinterpret_cast<const char*>(b.data() + pos + 46), name_len);
    if (!core::utf8_valid(name)) return invalid();
    // A name held twice is refused, since a lookup by name could reach only one of the two
    // entries.
    if (!names.insert(std::move(name)).second) return invalid();
    if (names.size() > kRecordMaxEntries) return invalid();
    // A record is 46 fixed bytes, then the name, the extra field and the comment. A 10-byte name
    // with neither of the others moves pos on by 56. The lengths come from the file, so pos is
    // checked again before it is used.
    pos += 46 + name_len + le16(b, pos + 30) + le16(b, pos + 32);
    if (pos > b.size()) return invalid();
  }
  return names;
}

} // namespace

// ---- the ZIP reader ----

struct RecordZip::Handle {
  zip_t* za = nullptr;
  // An archive's calls share its source and its error state, so callers on several threads take
  // turns; what they do with the bytes afterwards (inflating, checking, decoding) runs side by
  // side.
  std::mutex reading;
  ~Handle() {
    // The archive is only read, so it is discarded and not closed: there are no changes to write
    // back. This also releases its source.
    if (za) zip_discard(za);
  }
};

RecordZip::RecordZip(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
// Defaulted here, where Handle is complete, because deleting it through the unique_ptr needs the
// full type.
RecordZip::RecordZip(RecordZip&&) noexcept = default;
RecordZip::~RecordZip() = default;

// Since the bytes are borrowed, the caller keeps them alive for as long as the returned archive is
// used.
std::optional<RecordZip> RecordZip::open(ByteView bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the bytes (no copy, never freed by libzip).
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  // A successful open passes the source to the archive; after a failed one it is still ours and
  // has to be freed.
  if (!za) {
    zip_source_free(src);
    return std::nullopt;
  }
  auto h = std::make_unique<Handle>();
  h->za = za;
  return RecordZip(std::move(h));
}

std::uint64_t RecordZip::entry_count() const {
  std::lock_guard turn(handle_->reading);
  const zip_int64_t n = zip_get_num_entries(handle_->za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> RecordZip::locate(std::string_view name) const {
  const std::string z(name);
  std::lock_guard turn(handle_->reading);
  // Raw matching compares the name's bytes as stored, without character set conversion, which
  // agrees with the names walk_central_directory collects.
  const zip_int64_t i = zip_name_locate(handle_->za, z.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<RecordZip::EntryInfo> RecordZip::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  std::lock_guard turn(handle_->reading);
  if (zip_stat_index(handle_->za, index, 0, &st) != 0) return std::nullopt;
  constexpr zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // libzip marks which fields it could fill in, and an unmarked one must not be read, so an entry
  // lacking one of the three is refused.
  if ((st.valid & need) != need) return std::nullopt;
  EntryInfo info{st.size, st.comp_method, st.encryption_method != ZIP_EM_NONE};
  // An encrypted entry or an unknown method does not open; that is reported by the flags, so
  // only entries the rules could accept are opened here.
  if (!info.encrypted && (info.method == ZIP_CM_STORE || info.method == ZIP_CM_DEFLATE)) {
    zip_file_t* f = zip_fopen_index(handle_->za, index, 0);
    if (!f) return std::nullopt;
    zip_fclose(f);
  }
  return info;
}

// Gives at most `cap` bytes and does not say whether more were left. Callers therefore pass their
// limit plus one: with a limit of 10 and a cap of 11, a result of 11 bytes means too large.
std::optional<Bytes> RecordZip::read(std::uint64_t index, std::size_t cap) const {
  std::lock_guard turn(handle_->reading);
  zip_file_t* f = zip_fopen_index(handle_->za, index, 0);
  if (!f) return std::nullopt;
  Bytes out;
  std::size_t chunk = 1 << 16;
  // The buffer follows what is really delivered and not the size the entry declares. Requests
  // start at 64 KiB and double up to 16 MiB, cut to what the cap leaves.
  while (out.size() < cap) {
    const std::size_t want = std::min(chunk, cap - out.size());
    const std::size_t at = out.size();
    out.resize(at + want);
    const zip_int64_t n = zip_fread(f, out.data() + at, want);
    if (n < 0) {
      zip_fclose(f);
      return std::nullopt;
    }
    // A read may give less than was asked, so the unused tail is cut off before the next read
    // continues from out.size().
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    chunk = std::min<std::size_t>(chunk * 2, 1 << 24);
  }
  zip_fclose(f);
  return out;
}

// ---- the shared opening ----

std::expected<RecordContainer, std::string> record_open_container(ByteView bytes,
                                                                  std::uint64_t limit) {
  // A caller can lower the container limit but not raise it above the fixed one.
  if (bytes.size() > std::min(limit, kRecordMaxContainerBytes)) return too_large();
  auto zip = RecordZip::open(bytes);
  if (!zip) return invalid();
  const auto start = central_directory_offset(bytes);
  if (!start) return invalid();
  auto names = walk_central_directory(bytes, *start);
  if (!names) return std::unexpected(names.error());
  // The names found by the direct walk must be as many as the entries libzip sees, so that both
  // readings of the directory agree before either is relied on.
  if (names->empty() || names->size() != zip->entry_count() ||
      !names->contains(std::string(kManifestEntry)))
    return invalid();

  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < zip->entry_count(); ++i) {
    const auto info = zip->entry(i);
    if (!info) return invalid();
    // Written as a subtraction because declared + size could overflow with a huge size; declared
    // never exceeds the maximum, so the difference cannot wrap.
    if (info->size > kRecordMaxDeclaredBytes - declared) return invalid();
    declared += info->size;
    if (info->encrypted || (info->method != ZIP_CM_STORE && info->method != ZIP_CM_DEFLATE))
      return invalid();
  }

  const auto manifest_index = zip->locate(kManifestEntry);
  if (!manifest_index) return invalid();
  const auto manifest_info = zip->entry(*manifest_index);
  if (!manifest_info) return invalid();
  // The declared size turns a large manifest away before it is inflated. The bytes really read are
  // measured again below, as the declaration need not match them.
  if (manifest_info->size > kRecordMaxManifestBytes) return too_large();
  const auto text = zip->read(*manifest_index, kRecordMaxManifestBytes + 1);
  if (!text) return invalid();
  if (text->size() > kRecordMaxManifestBytes) return too_large();
  auto manifest = record_parse_manifest(*text);
  if (!manifest) return invalid();
  // The container still reads from the caller's bytes through its archive, so it must not outlive
  // them.
  return RecordContainer{std::move(*zip), std::move(*names), std::move(*manifest)};
}

// Finds an object by its digest but does not check the digest: it is taken over the decompressed
// bytes, so read_v2 compares it after decompressing.
std::expected<Bytes, std::string> record_read_object(const RecordContainer& container,
                                                     std::string_view sha256) {
  const auto index = container.zip.locate(std::string(kObjectPrefix) + std::string(sha256));
  if (!index) return invalid();
  const auto info = container.zip.entry(*index);
  // Objects must be stored without ZIP compression, as the block inside is already compressed on
  // its own.
  if (!info || info->size > kRecordBlockMaxBytes || info->method != ZIP_CM_STORE) return invalid();
  auto bytes = container.zip.read(*index, kRecordBlockMaxBytes + 1);
  if (!bytes) return invalid();
  return std::move(*bytes);
}

// Each failure answers false, which sends an unreadable file to the version-2 reader; that one
// opens it again and gives the proper error. The caller's own limit is likewise left to the reader
// chosen.
bool record_is_version3(ByteView bytes) {
  if (bytes.size() > kRecordMaxContainerBytes) return false;
  const auto zip = RecordZip::open(bytes);
  if (!zip) return false;
  const auto index = zip->locate(kManifestEntry);
  if (!index) return false;
  const auto info = zip->entry(*index);
  if (!info || info->size > kRecordMaxManifestBytes) return false;
  const auto text = zip->read(*index, kRecordMaxManifestBytes + 1);
  if (!text) return false;
  const auto manifest = record_parse_manifest(*text);
  if (!manifest) return false;
  const json::value* version = json::get(*manifest, "version");
  // A parsed 3 may be held as signed or unsigned, so both are accepted; a floating-point 3.0 is
  // not.
  return version && ((version->is_int64() && version->get_int64() == 3) ||
                     (version->is_uint64() && version->get_uint64() == 3));
}

// ---- version 2 reading ----

namespace {

// Order and number count too: the same two names the other way round do not match.
bool features_equal(const json::value* v, std::initializer_list<std::string_view> names) {
  const json::array* a = v ? v->if_array() : nullptr;
  if (!a || a->size() != names.size()) return false;
  std::size_t i = 0;
  for (std::string_view n : names) {
    const json::value& e = (*a)[i++];
    if (!e.is_string() || e.get_string() != n) return false;
  }
  return true;
}

} // namespace

// Wraps the lap in a copy of the session as its only lap, so it is normalised under the session's
// own members. Working lap by lap lets a reader stage one lap's telemetry and let it go before it
// takes the next.
json::Result record_normalize_one_lap(const json::object& session, json::value lap) {
  json::object run = session;
  run.erase("laps");
  json::array laps;
  laps.push_back(std::move(lap));
  run["laps"] = std::move(laps);
  auto normalised = import_normalize_run(json::value(std::move(run)));
  if (!normalised) return normalised;
  json::array* out = json::get(*normalised, "laps") ? json::get(*normalised, "laps")->if_array()
                                                      : nullptr;
  // The normaliser keeps one lap per input lap; a result without one is a fault of the record.
  if (!out || out->empty()) return invalid();
  return std::move((*out)[0]);
}

// The same for a lap whose telemetry is held by column. The lap comes back without its telemetry,
// which stays in the caller's table.
json::Result record_normalize_one_lap(const json::object& session, json::object lap,
                                      const ColumnTable& table) {
  // As JSON, the lap holds its telemetry when its size is checked (one member more than here),
  // and normalisation sets the count from the rows before anything else reads it.
  json::erase_keep_order(lap, "full_telemetry");
  if (lap.size() + 1 > kRecordMaxMembers) return std::unexpected(std::string("invalid_import"));
  lap["full_sample_count"] = static_cast<std::uint64_t>(table.rows);
  // The normaliser below sees no telemetry and cannot check it, so the table's checks are made
  // here first.
  if (auto checked = record_check_lap_table(table); !checked)
    return std::unexpected(checked.error());
  return record_normalize_one_lap(session, json::value(std::move(lap)));
}

// A missing member, a wrong type and a wrong value all give the same text. read_v2 calls this
// before the shape check, so a file of another version with other members is reported as
// unsupported and not as invalid.
std::expected<void, std::string>
record_check_version(const json::value& manifest, std::uint64_t expected_version,
                     std::initializer_list<std::string_view> features) {
  const json::value* format = json::get(manifest, "format");
  if (!format || !format->is_string() || format->get_string() != kRecordFormatName)
    return std::unexpected(std::string("unsupported_record_version"));
  const json::value* version = json::get(manifest, "version");
  if (!version || !json_is_unsigned(*version) ||
      (version->is_int64() ? static_cast<std::uint64_t>(version->get_int64())
                           : version->get_uint64()) != expected_version)
    return std::unexpected(std::string("unsupported_record_version"));
  if (!features_equal(json::get(manifest, "required_features"), features))
    return std::unexpected(std::string("unsupported_record_version"));
  return {};
}

std::expected<void, std::string> record_check_manifest_shape(const json::value& manifest) {
  if (!json_has_exact_keys(manifest, {"format", "version", "required_features", "session", "laps"}))
    return invalid();
  const json::object* session = json::get_object(manifest, "session");
  const json::array* laps = json::get_array(manifest, "laps");
  // The session may not bring its own "laps", because the readers put the laps they build under
  // that name. Once this passes, read_v2 can take the session and the laps without testing their
  // kinds again.
  if (!session || session->contains("laps") || !laps || laps->empty() ||
      laps->size() > kRecordMaxLaps)
    return invalid();
  return {};
}

const json::array* record_header_columns(const json::object& header) {
  const json::value* v = header.if_contains("columns");
  return v ? v->if_array() : nullptr;
}

// Upper-case digits are refused, so that a digest has one spelling and therefore one entry name.
bool record_is_sha256_hex(const json::value& v) {
  if (!v.is_string() || v.get_string().size() != 64) return false;
  return std::all_of(v.get_string().begin(), v.get_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Reads a version-2 file lap by lap: the blocks are checked, decoded and joined into the lap's
// telemetry, then the lap is normalised. Without `staging` the telemetry stays in the result; with
// it, each lap's telemetry is moved out before the next lap is read.
json::Result read_v2(ByteView bytes, std::uint64_t limit, RecordStagingTarget* staging) {
  auto opened = record_open_container(bytes, limit);
  if (!opened) return std::unexpected(opened.error());
  const json::value& manifest = opened->manifest;
  if (auto r = record_check_version(manifest, 2, {"column-xor-ref-v2", "zstd-v1"}); !r) return std::unexpected(r.error());
  if (auto r = record_check_manifest_shape(manifest); !r) return std::unexpected(r.error());

  const json::object& session = manifest.get_object().at("session").get_object();
  json::object result = session;
  json::array result_laps;
  // Collects the entry names the manifest accounts for. Being a set, it holds a block shared by
  // several laps once, while refs, expanded and cells count each use, since each use is decoded
  // again.
  std::set<std::string> expected{std::string(kManifestEntry)};
  std::uint64_t refs = 0, expanded = 0, cells = 0;

  for (const json::value& entry : manifest.get_object().at("laps").get_array()) {
    const json::object* e = entry.if_object();
    if (!e) return invalid();
    const bool has_blocks = e->contains("blocks");
    if (!(json_has_exact_keys(entry, {"metadata"}) ||
          json_has_exact_keys(entry, {"metadata", "blocks"})))
      return invalid();
    const json::object* metadata = json::get_object(entry, "metadata");
    if (!metadata) return invalid();
    json::object lap = *metadata;
    if (has_blocks) {
      const json::array* blocks = json::get_array(entry, "blocks");
      // Telemetry comes either from blocks or not at all: a lap that has it inline as well, or an
      // empty block list, is refused.
      if (lap.contains("full_telemetry") || !blocks || blocks->empty()) return invalid();
      json::object telemetry;
      json::array rows;
      Bytes first_header;
      for (const json::value& ref : *blocks) {
        if (++refs > kRecordMaxBlocks) return invalid();
        if (!json_has_exact_keys(ref, {"sha256", "raw_bytes", "rows", "columns"})) return invalid();
        const json::value& sha = ref.get_object().at("sha256");
        if (!record_is_sha256_hex(sha)) return invalid();
        auto raw_bytes = json_int_in_range(ref.get_object().at("raw_bytes"), kRecordBlockMaxBytes);
        if (!raw_bytes) return invalid();
        auto nrows = json_int_in_range(ref.get_object().at("rows"), kRecordBlockMaxRows);
        if (!nrows) return invalid();
        auto ncols = json_int_in_range(ref.get_object().at("columns"), kRecordBlockMaxColumns);
        if (!ncols) return invalid();
        // The declared size is charged before the object is read, so a file over the limit is
        // stopped before that block is decompressed. The total runs over all laps.
        expanded += *raw_bytes;
        if (expanded > kRecordMaxExpanded)
          return std::unexpected(record_limit_error("expanded", expanded, kRecordMaxExpanded));
        // A block of 1,000 rows and 20 columns adds 20,000 cells, again before anything is
        // decoded.
        cells += *nrows * *ncols;
        if (cells > kRecordMaxCells)
          return std::unexpected(record_limit_error("cells", cells, kRecordMaxCells));

        const std::string digest(sha.get_string());
        expected.insert(std::string(kObjectPrefix) + digest);
        auto object = record_read_object(*opened, digest);
        if (!object) return std::unexpected(object.error());
        auto raw = record_block_decompress(*object, *raw_bytes);
        if (!raw) return std::unexpected(raw.error());
        // Ties the content to the name it was found under; without this, an altered block that
        // still decodes would be accepted.
        if (core::sha256_hex(*raw) != digest) return invalid();
        auto block = record_decode_block_v2(*raw);
        if (!block) return std::unexpected(block.error());
        const json::array* columns = record_header_columns(block->header);
        // The limits above were charged by the declared counts, so the decoded block must have
        // exactly those.
        if (block->rows.size() != *nrows || !columns || columns->size() != *ncols)
          return invalid();
        // A value encoding begins with a tag byte and is never empty, so first_header is empty
        // only before the lap's first block. That block gives the lap its header.
        if (first_header.empty() && telemetry.empty()) {
          telemetry = block->header;
          auto enc = record_encode_value_bytes(json::value(telemetry));
          if (!enc) return std::unexpected(enc.error());
          first_header = std::move(*enc);
        } else {
          auto enc = record_encode_value_bytes(json::value(block->header));
          if (!enc) return std::unexpected(enc.error());
          // Rows can be joined only under one header, so each later block must encode its header
          // to the same bytes as the first.
          if (*enc != first_header) return invalid();
        }
        for (json::value& row : block->rows)
          rows.push_back(std::move(row));
        if (rows.size() > kRecordMaxLapRows) return invalid();
      }
      telemetry.erase("rows");
      telemetry["rows"] = std::move(rows);
      lap["full_telemetry"] = std::move(telemetry);
    } else {
      const json::value* ft = lap.if_contains("full_telemetry");
      // A lap without blocks may hold a null telemetry member or none; real telemetry is not taken
      // from the metadata.
      if (ft && !ft->is_null()) return invalid();
    }
    auto normalised = record_normalize_one_lap(session, json::value(std::move(lap)));
    if (!normalised) return normalised;
    // Staging comes after normalising because the digest it keeps is that of the normalised lap
    // with its telemetry still in place.
    if (staging)
      if (auto r = record_stage_lap_telemetry(*staging, *normalised); !r)
        return std::unexpected(r.error());
    result_laps.push_back(std::move(*normalised));
  }
  // Missing objects have already failed when read, so this turns away entries that no lap refers
  // to.
  if (opened->names != expected) return invalid();
  result["laps"] = std::move(result_laps);
  // The laps have so far been normalised one at a time; this pass takes the run as a whole. When
  // staging, they no longer carry telemetry here.
  return import_normalize_run(json::value(std::move(result)));
}

} // namespace

json::Result record_read_bytes(ByteView bytes, std::uint64_t limit) {
  if (record_is_version3(bytes)) return record_read_v3(bytes, limit);
  return read_v2(bytes, limit, nullptr);
}

json::Result record_read_file(ByteView bytes, std::uint64_t limit, RecordStagingTarget& staging) {
  if (record_is_version3(bytes)) return record_read_v3_staged(bytes, limit, staging);
  return read_v2(bytes, limit, &staging);
}

namespace {

std::unexpected<std::string> save_failed() {
  return std::unexpected(std::string("import_save_failed"));
}

// The lap's number, when it is one the staging takes (written as an integer) and not yet staged.
std::expected<std::int64_t, std::string> stageable_number(const RecordStagingTarget& staging,
                                                          const json::value& lap) {
  const auto lap_number = json::get_int(lap, "lap_number");
  const json::value* raw_number = json::get(lap, "lap_number");
  // The member itself must be held as a signed integer, so a number written as 3.0 is refused.
  if (!lap_number || !raw_number || !raw_number->is_int64()) return invalid();
  // A staged lap is in one of the two maps, depending on how it was staged, so both are searched.
  // The table's primary key would not be enough: laps without telemetry have no row there.
  if (staging.lap_digests.contains(*lap_number) || staging.lap_shells.contains(*lap_number))
    return invalid();
  return *lap_number;
}

std::expected<void, std::string> insert_block(RecordStagingTarget& staging,
                                              std::int64_t lap_number, const Bytes& block) {
  sqlite3_stmt* st = nullptr;
  if (!staging.connection ||
      sqlite3_prepare_v2(staging.connection, "INSERT INTO full_laps VALUES (?,?)", -1, &st,
                         nullptr) != SQLITE_OK)
    return save_failed();
  // SQLITE_STATIC makes SQLite use the block's memory without copying it, which holds because the
  // statement is finalized before this function returns. The parameters follow the table's column
  // order, lap number then payload.
  const bool ok = sqlite3_bind_int64(st, 1, lap_number) == SQLITE_OK &&
                  sqlite3_bind_blob64(st, 2, block.data(), block.size(), SQLITE_STATIC) ==
                      SQLITE_OK &&
                  sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  if (!ok) return save_failed();
  return {};
}

} // namespace

std::expected<void, std::string> record_stage_lap_telemetry(RecordStagingTarget& staging,
                                                            json::value& lap) {
  auto lap_number = stageable_number(staging, lap);
  if (!lap_number) return std::unexpected(lap_number.error());
  // The digest covers the telemetry, so it has to be taken before the telemetry is moved out of
  // the lap.
  staging.lap_digests.emplace(*lap_number, record_lap_digest(lap));
  json::object* o = lap.if_object();
  if (!o) return invalid();
  json::value telemetry;
  // Moved and not copied, so that the rows are not in memory twice; the member left behind is then
  // erased.
  if (json::value* ft = o->if_contains("full_telemetry")) telemetry = std::move(*ft);
  json::erase_keep_order(*o, "full_telemetry");
  // A lap without telemetry gets a digest but no row, so a later staged_block for it gives
  // nothing.
  if (telemetry.is_null()) return {};
  auto block = telemetry_block_encode(telemetry);
  if (!block) return save_failed();
  return insert_block(staging, *lap_number, *block);
}

// Version-3 chunks already at hand are laid into the block as they are; without any, the whole
// table is encoded.
std::expected<Bytes, std::string> record_staged_block(const ColumnTable& table,
                                                     std::span<const Bytes> chunks) {
  return chunks.empty() ? telemetry_block_encode(table) : telemetry_block_from_chunks(table, chunks);
}

// Takes the block ready made, together with any failure in making it. The number is checked first,
// so a repeated lap is reported as invalid even when its block failed too.
std::expected<void, std::string>
record_stage_lap_block(RecordStagingTarget& staging, const json::value& lap, std::size_t rows,
                       const std::expected<Bytes, std::string>& block) {
  auto lap_number = stageable_number(staging, lap);
  if (!lap_number) return std::unexpected(lap_number.error());
  if (!lap.is_object()) return invalid();
  // Only the row count is kept; the digest is left to StagedImport::lap_digest, which works it out
  // from the stored block. The entry is made before the insert, and a failing insert fails the
  // whole staging, so it is not taken back.
  staging.lap_shells.emplace(*lap_number, StagedLapShell{rows});
  if (!block) return save_failed();
  return insert_block(staging, *lap_number, *block);
}

std::expected<void, std::string> record_stage_lap_table(RecordStagingTarget& staging,
                                                        const json::value& lap,
                                                        const ColumnTable& table,
                                                        std::span<const Bytes> chunks) {
  // The number is checked before the block is made, as a lap already staged makes no block.
  if (auto lap_number = stageable_number(staging, lap); !lap_number)
    return std::unexpected(lap_number.error());
  // record_stage_lap_block checks the number once more, which still passes because nothing is
  // staged in between.
  return record_stage_lap_block(staging, lap, table.rows, record_staged_block(table, chunks));
}

} // namespace quill::recording
