/*
 * Encodes rows of a table into one self-contained block and decodes it again, one column at a
 * time. The encoder measures several encodings of each numeric column with zstd and keeps the
 * smallest, or writes a column as a copy of an earlier one or as the difference from a value
 * predicted out of other columns. The decoder reads what stands alone first, then rebuilds copies
 * and predicted columns once their sources are ready. Both sides share one formula table and one
 * predict function, whose results must agree to the last bit. A SHA-256 over header, row count and
 * cells closes the block, and decoding fails when it does not match.
 */
#include "recording/record_v3.hpp"
#include "recording/record_columns.hpp"

#include "core/utf8.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace quill::recording {

namespace {

// The first four bytes of a block. The version number follows as four more, so the content starts
// at byte 8.
constexpr std::uint8_t kMagic[4] = {'Q', 'S', 'R', 'B'};
// A copy takes 5 bytes itself, one for the tag and four for the source's index, so copying a
// shorter or equal encoding would save nothing.
constexpr std::size_t kCopyEncodingMax = 5; // encodings this short are never written as copies

// The one answer to malformed input and to a failing zstd call alike; callers cannot tell the
// causes apart.
std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRecord)); }

// ---- the table of derived channels ----

enum class Formula {
  Multiply,   // a × k
  Divide,     // a ÷ k
  // Percent and Fraction differ only in the order of operations. The results can differ in the
  // last bit, and a prediction is worth most when it matches the stored double exactly, so the two
  // must not be merged.
  Percent,    // (a × 100) ÷ 255
  Fraction,   // (a ÷ 255) × 100
  Excess,     // a − b when positive, else 0
  WheelSpeed, // abs(a) × b
  Slip,       // (a − v) ÷ v with v = b ÷ 3.6
  LargestAbs, // the largest of abs(a) … abs(d)
  // The three g formulas compare a row with the one before it: change of velocity over the packet
  // interval, in units of kGravity.
  VerticalG,
  LateralG,
  LongitudinalG,
};

// One derived channel: the column it predicts and the columns it needs, in the order in which the
// formula reads them. The position in kRelations is written into blocks as the code, so existing
// rows must keep their place and new ones go at the end.
struct RelationRow {
  std::string_view target;
  std::array<std::string_view, 4> sources;
  std::size_t source_count;
  Formula formula;
  // Read by Multiply and Divide only; the other formulas leave it at 0.
  double k;
};

// Row i is relation code i + 1.
constexpr std::array<RelationRow, 25> kRelations{{
    {"speed", {"raw.speed_mps"}, 1, Formula::Multiply, 3.6},
    {"throttle", {"raw.throttle_raw"}, 1, Formula::Percent, 0},
    {"brake", {"raw.brake_raw"}, 1, Formula::Percent, 0},
    {"steering", {"raw.wheel_rotation_rad"}, 1, Formula::Multiply, 57.29577951308232},
    {"time_of_day_s", {"raw.time_of_day_ms"}, 1, Formula::Divide, 1000},
    {"throttle_output_pct", {"raw.throttle_filtered_raw"}, 1, Formula::Fraction, 0},
    {"brake_output_pct", {"raw.brake_filtered_raw"}, 1, Formula::Fraction, 0},
    {"tcs_cut_pct", {"throttle", "throttle_output_pct"}, 2, Formula::Excess, 0},
    {"abs_release_pct", {"brake", "brake_output_pct"}, 2, Formula::Excess, 0},
    {"suspension_mm_fl", {"raw.suspension_m_fl"}, 1, Formula::Multiply, 1000},
    {"suspension_mm_fr", {"raw.suspension_m_fr"}, 1, Formula::Multiply, 1000},
    {"suspension_mm_rl", {"raw.suspension_m_rl"}, 1, Formula::Multiply, 1000},
    {"suspension_mm_rr", {"raw.suspension_m_rr"}, 1, Formula::Multiply, 1000},
    {"wheel_speed_mps_fl", {"raw.wheel_rad_s_fl", "raw.tyre_radius_fl"}, 2, Formula::WheelSpeed, 0},
    {"wheel_speed_mps_fr", {"raw.wheel_rad_s_fr", "raw.tyre_radius_fr"}, 2, Formula::WheelSpeed, 0},
    {"wheel_speed_mps_rl", {"raw.wheel_rad_s_rl", "raw.tyre_radius_rl"}, 2, Formula::WheelSpeed, 0},
    {"wheel_speed_mps_rr", {"raw.wheel_rad_s_rr", "raw.tyre_radius_rr"}, 2, Formula::WheelSpeed, 0},
    {"slip_fl", {"wheel_speed_mps_fl", "speed"}, 2, Formula::Slip, 0},
    {"slip_fr", {"wheel_speed_mps_fr", "speed"}, 2, Formula::Slip, 0},
    {"slip_rl", {"wheel_speed_mps_rl", "speed"}, 2, Formula::Slip, 0},
    {"slip_rr", {"wheel_speed_mps_rr", "speed"}, 2, Formula::Slip, 0},
    {"slip", {"slip_fl", "slip_fr", "slip_rl", "slip_rr"}, 4, Formula::LargestAbs, 0},
    {"vertical_g", {"packet_id", "raw.velocity_y"}, 2, Formula::VerticalG, 0},
    {"lateral_g", {"packet_id", "raw.velocity_x", "raw.velocity_z"}, 3, Formula::LateralG, 0},
    {"longitudinal_g",
     {"packet_id", "raw.velocity_x", "raw.velocity_z"},
     3,
     Formula::LongitudinalG,
     0},
}};

// In m/s². Like every constant of the formulas it is part of the block format: another value
// changes the predictions, and blocks already written with them would no longer match their
// digest.
constexpr double kGravity = 9.80665;

// A cell that is not a number counts as 0, the same rule predict_rows applies to typed columns.
double number_of(const json::value& cell) {
  switch (cell.kind()) {
  case json::kind::double_:
    return cell.get_double();
  case json::kind::int64:
    return static_cast<double>(cell.get_int64());
  case json::kind::uint64:
    return static_cast<double>(cell.get_uint64());
  default:
    return 0.0;
  }
}

// Seconds between two packet ids at 60 packets a second, counted modulo 2^32.
double packet_interval(double now, double before) {
  // Converting a double outside the range of uint32 is undefined, so the id is brought into the
  // range first.
  auto clamp = [](double p) {
    return static_cast<std::uint32_t>(std::clamp(p, 0.0, 4294967295.0));
  };
  // The unsigned subtraction carries over the wrap of the counter: from 4294967295 to 2 is 3
  // packets, or 0.05 s. Equal ids give 0, and the division by it is dealt with at the end of
  // predict.
  return static_cast<double>(static_cast<std::uint32_t>(clamp(now) - clamp(before))) / 60.0;
}

// The lowest relation code whose target is this column and whose sources are all present.
std::optional<ColumnRelation> first_relation(std::span<const std::string_view> names,
                                             std::size_t position) {
  // Comparing the name first spares the source lookup, and the error string it would return, for
  // every code that belongs to another column.
  for (std::uint8_t code = 1; code <= kRelations.size(); ++code)
    if (kRelations[code - 1].target == names[position])
      if (auto rel = record_column_relation(code, names, position)) return *rel;
  return std::nullopt;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Measures candidate encodings with one compression context and one output buffer.
class SizeJudge {
public:
  explicit SizeJudge(RecordEncodeStats* stats) : stats_(stats) {}

  // The length of the bytes after zstd at level 3; the compressed output itself is thrown away.
  // The context is made on first use, so a block without numeric columns to measure never creates
  // one.
  std::expected<std::size_t, std::string> size_of(ByteView bytes) {
    if (!cctx_) cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return invalid();
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    // The buffer only grows and is kept between calls. With ZSTD_compressBound bytes available,
    // compression cannot fail for lack of room.
    if (out_.size() < bound) out_.resize(bound);
    // The clock is read only when statistics are wanted.
    const auto t0 =
        stats_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::size_t n =
        ZSTD_compressCCtx(cctx_.get(), out_.data(), out_.size(), bytes.data(), bytes.size(), 3);
    if (stats_) {
      ++stats_->zstd_calls;
      stats_->zstd_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (ZSTD_isError(n)) return invalid();
    return n;
  }

private:
  RecordEncodeStats* stats_;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  Bytes out_;
};

// Starts a candidate in the layout read_predictor expects: tag, type, width, null bitmap. The
// planes follow, with the base in between for kColumnBaseNarrow. Clearing keeps the capacity, so
// one buffer serves all candidates.
void begin_predictor(Bytes& out, std::uint8_t tag, std::uint8_t type, std::uint8_t width,
                     ByteView bitmap) {
  out.clear();
  out.push_back(tag);
  out.push_back(type);
  out.push_back(width);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
}

// Replaces each word by its difference from the one before, modulo 2^64, so nothing is lost when
// it wraps. The first word stays as it is: 10, 13, 16 becomes 10, 3, 3.
void difference_in_place(std::vector<std::uint64_t>& words) {
  std::uint64_t previous = 0;
  for (std::uint64_t& w : words) {
    const std::uint64_t here = w;
    w = here - previous;
    previous = here;
  }
}

// The inverse of difference_in_place, with the same wrapping: 10, 3, 3 becomes 10, 13, 16 again.
void running_sum_in_place(std::vector<std::uint64_t>& words) {
  std::uint64_t sum = 0;
  for (std::uint64_t& w : words)
    w = sum += w;
}

// Whether a double comes back with the same bits after a trip through float. 0.5 does, 0.1 does
// not; comparing bits rather than values also keeps the sign of a negative zero.
bool survives_float32(std::uint64_t word) {
  const double d = std::bit_cast<double>(word);
  return std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(d))) == word;
}

// How one column is written, and what it needs decoded before it.
struct ColumnChoice {
  Bytes encoding;
  Bytes fallback; // a tag-32 column's best encoding without the relation
  // Positions of the columns to be decoded first: the source of a copy, or the sources of a
  // relation. Only the first dep_count entries count.
  std::array<std::size_t, 4> deps{};
  std::size_t dep_count = 0;
  // True only for a tag-32 column, the one case in which fallback is filled. A copy has a
  // dependency but is not related.
  bool related = false;
};

// The rows [first, first + n) of a block's typed columns.
struct BlockRows {
  // The whole columns, not only the block's part of them, so row r of the block is element first +
  // r.
  std::span<const CellColumn> columns;
  std::size_t first = 0;
  std::size_t n = 0;
};

// The relation's prediction for row r of the block (counted from its first row).
double predict_rows(const ColumnRelation& relation, const BlockRows& block, std::size_t r);

// Finds the smallest encoding of a numeric column, starting from its version-2 encoding `base` of
// compressed size `base_size`. A candidate must be strictly smaller to win, so a tie keeps the
// earlier one. `base` must be neither generic nor constant, and the block must have at least one
// row.
std::expected<void, std::string> choose_numeric(ColumnChoice& choice, const Bytes& base,
                                                std::size_t base_size, const BlockRows& block,
                                                std::span<const std::string_view> names,
                                                std::size_t position, SizeJudge& judge) {
  // The base encoding opens with its type tag, followed by a null bitmap of one bit per row (2
  // bytes for 10 rows). Every candidate carries that bitmap over unchanged.
  const std::uint8_t type = base[0];
  const std::size_t n = block.n;
  const ByteView bitmap(base.data() + 1, (n + 7) / 8);
  // A numeric column's words are its cells' words, 0 for a null cell.
  const auto first_word =
      block.columns[position].words.begin() + static_cast<std::ptrdiff_t>(block.first);
  const std::vector<std::uint64_t> own(first_word, first_word + static_cast<std::ptrdiff_t>(n));

  Bytes best = base;
  std::size_t best_size = base_size;
  Bytes candidate;
  std::vector<std::uint64_t> words;
  auto consider = [&]() -> std::expected<void, std::string> {
    auto size = judge.size_of(candidate);
    if (!size) return std::unexpected(size.error());
    // The swap leaves the beaten encoding in `candidate`, where the next candidate overwrites it
    // and reuses its memory.
    if (*size < best_size) {
      best_size = *size;
      std::swap(best, candidate);
    }
    return {};
  };
  for (std::uint8_t tag : {kColumnPlanes, kColumnDelta, kColumnDelta2}) {
    // Differencing works in place, so each tag starts again from the column's own words.
    // kColumnDelta2 takes the differences twice, which turns a steadily rising column into words
    // that are mostly zero.
    words = own;
    if (tag != kColumnPlanes) difference_in_place(words);
    if (tag == kColumnDelta2) difference_in_place(words);
    begin_predictor(candidate, tag, type, 8, bitmap);
    record_append_planes(candidate, words, 8);
    if (auto r = consider(); !r) return r;
  }
  // A single value that needs full double precision rules this candidate out. Null cells do not
  // stand in the way, as their word 0 survives the conversion.
  if (type == kColumnF64 && std::all_of(own.begin(), own.end(), survives_float32)) {
    words.resize(n);
    for (std::size_t r = 0; r < n; ++r)
      words[r] = std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(own[r])));
    begin_predictor(candidate, kColumnFloat32, type, 4, bitmap);
    record_append_planes(candidate, words, 4);
    if (auto r = consider(); !r) return r;
  }
  if (type != kColumnF64) {
    // The words are compared as unsigned even for signed columns. A column holding 1 and -1
    // therefore has a range of 2^64 - 2 and gets no narrow candidate, while one that is negative
    // throughout can still be narrowed.
    const std::uint64_t floor = *std::min_element(own.begin(), own.end());
    std::uint64_t range = 0;
    for (std::uint64_t w : own)
      range = std::max(range, w - floor);
    // Values from 1000 to 1255 have a range of 255 and take 1 byte each; with 1256 among them the
    // range is 256 and they take 2. A range beyond 32 bits gives 0, and the candidate is skipped.
    const std::uint8_t width = range < 256 ? 1 : range < 65536 ? 2 : range <= 0xFFFFFFFFu ? 4 : 0;
    if (width != 0) {
      words.resize(n);
      for (std::size_t r = 0; r < n; ++r)
        words[r] = own[r] - floor;
      begin_predictor(candidate, kColumnBaseNarrow, type, width, bitmap);
      // The decoder adds this base back to every word, those of null cells included, which returns
      // them to 0.
      record_append_u64(candidate, floor);
      record_append_planes(candidate, words, width);
      if (auto r = consider(); !r) return r;
    }
  }
  if (type == kColumnF64) {
    // Tried last, so that `best` is by now the best encoding without a relation and can serve as
    // the fallback.
    if (auto rel = first_relation(names, position)) {
      words.resize(n);
      // An exact prediction leaves a zero word, a close one tends to leave zeros in the high
      // bytes. A null cell's word 0 turns into the prediction itself, and the decoder's XOR makes
      // it 0 again. The prediction reads the original cells, which the decoder has rebuilt bit for
      // bit by the time it needs them.
      for (std::size_t r = 0; r < n; ++r)
        words[r] = own[r] ^ std::bit_cast<std::uint64_t>(predict_rows(*rel, block, r));
      // No type or width is written here: a relation column holds doubles in 8-byte words.
      candidate.clear();
      candidate.push_back(kColumnRelation);
      candidate.push_back(rel->code);
      candidate.insert(candidate.end(), bitmap.begin(), bitmap.end());
      record_append_planes(candidate, words, 8);
      auto size = judge.size_of(candidate);
      if (!size) return std::unexpected(size.error());
      if (*size < best_size) {
        // break_cycles may have to take the relation back, so the runner-up is kept until all
        // columns are chosen.
        choice.fallback = std::move(best);
        choice.encoding = std::move(candidate);
        choice.deps = rel->sources;
        choice.dep_count = rel->source_count;
        choice.related = true;
        return {};
      }
    }
  }
  choice.encoding = std::move(best);
  return {};
}

// Columns that can never be rebuilt (a cycle through relations and copies) lose their relation.
void break_cycles(std::vector<ColumnChoice>& choices) {
  // Plays through the decoder's passes: a column is ready once everything it depends on is, and
  // one without dependencies is ready at once. A cycle can arise when "speed" is predicted from
  // "raw.speed_mps" while that later column is written as a copy of "speed".
  std::vector<char> ready(choices.size(), 0);
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (ready[i]) continue;
      const ColumnChoice& c = choices[i];
      if (std::all_of(c.deps.begin(), c.deps.begin() + static_cast<std::ptrdiff_t>(c.dep_count),
                      [&](std::size_t d) { return ready[d] != 0; }))
        ready[i] = progress = true;
    }
  }
  if (std::all_of(ready.begin(), ready.end(), [](char r) { return r != 0; })) return;
  // All relations of the block are dropped, not only those in the cycle. What remains are copies,
  // and since a copy points to an earlier column they cannot form a cycle.
  for (ColumnChoice& c : choices)
    if (c.related) {
      c.encoding = std::move(c.fallback);
      c.dep_count = 0;
      c.related = false;
    }
}

// The header's column names: 1 to 256 distinct strings.
std::optional<std::vector<std::string_view>> column_names(const json::object& header) {
  // The returned views point into the header's own strings, so the header must outlive them
  // unchanged.
  const json::value* columns = header.if_contains("columns");
  const json::array* list = columns ? columns->if_array() : nullptr;
  if (!list || list->empty() || list->size() > kRecordBlockMaxColumns) return std::nullopt;
  std::vector<std::string_view> names;
  names.reserve(list->size());
  for (const json::value& v : *list) {
    if (!v.is_string()) return std::nullopt;
    names.emplace_back(v.get_string());
  }
  // Duplicates are found in a sorted copy, because `names` must stay in column order: its index is
  // the column's position. Distinct names also make the lookup of a relation's sources
  // unambiguous.
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  return names;
}

// The digest's part for rows held as JSON. It has to feed the hash the same bytes as the overload
// for typed columns below, or blocks checked by one would not match digests made by the other.
std::expected<void, std::string> digest_rows(core::Sha256Stream& hash,
                                             std::span<const json::value> rows, Bytes& scratch) {
  for (const json::value& row : rows) {
    scratch.clear();
    if (auto r = record_encode_value(scratch, row, 0); !r) return r;
    hash.update(scratch);
  }
  return {};
}

// A hash of some of column i's cells, equal for columns with equal cells.
std::uint64_t cell_sample(const BlockRows& block, std::size_t i) {
  // The samples are spread evenly from the first row to the last: with 31 rows they are rows 0, 2,
  // 4 up to 30, and in a short block rows repeat. The block must not be empty, since n - 1 would
  // wrap.
  constexpr std::size_t kSamples = 16;
  const CellColumn& column = block.columns[i];
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::size_t k = 0; k < kSamples; ++k) {
    const std::size_t r = block.first + k * (block.n - 1) / (kSamples - 1);
    const std::uint8_t tag = column.tags[r];
    // A string cell's word is an index into its own column's texts, so equal strings in two
    // columns can have different words. The text itself is hashed instead.
    const std::uint64_t word = tag == kTagString
                                   ? std::hash<std::string>{}(column.texts[column.words[r]])
                                   : column.words[r];
    // This only sorts columns into groups for same_cells to compare, so a collision costs time and
    // nothing else. The value must never be stored in a block, as std::hash may differ between
    // builds.
    h = (h ^ tag ^ (word * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
  }
  return h;
}

// Whether columns i and j hold the same cells.
bool same_cells(const BlockRows& block, std::size_t i, std::size_t j) {
  const CellColumn& a = block.columns[i];
  const CellColumn& b = block.columns[j];
  const std::size_t first = block.first, n = block.n;
  // Once the tags are known to be equal, looking at a's tags alone tells which cells of both
  // columns are strings.
  if (std::memcmp(a.tags.data() + first, b.tags.data() + first, n) != 0) return false;
  bool texts = false;
  for (std::size_t r = first; r < first + n; ++r)
    texts = texts || a.tags[r] == kTagString;
  // Without strings the words can be compared in one go. They are compared as bits, so 0.0 and
  // -0.0 count as different cells and neither column is taken for a copy of the other.
  if (!texts)
    return std::memcmp(a.words.data() + first, b.words.data() + first, n * sizeof(std::uint64_t)) ==
           0;
  for (std::size_t r = first; r < first + n; ++r) {
    const bool equal = a.tags[r] == kTagString ? a.texts[a.words[r]] == b.texts[b.words[r]]
                                               : a.words[r] == b.words[r];
    if (!equal) return false;
  }
  return true;
}

// Relies on the number tags having consecutive values. These cells are followed by an 8-byte word
// in the digest; a string by its length and text, anything else by nothing.
bool number_tag(std::uint8_t tag) { return tag >= kTagUnsigned && tag <= kTagDouble; }

// The digest's part for the rows: each row's encoding as an array of its cells. The encodings of
// a few rows at a time are laid out first and then filled column by column, so that every column
// is read in order rather than one cell of each column per row.
std::expected<void, std::string> digest_rows(core::Sha256Stream& hash, const BlockRows& block) {
  // Bounds the size of `piece`. The bytes are hashed in row order whatever the tile, so this
  // number has no effect on the digest.
  constexpr std::size_t kTile = 64;
  const std::size_t m = block.columns.size();
  // Where the next byte of each row goes within `piece`.
  std::array<std::size_t, kTile> at{};
  Bytes piece;
  auto put_le = [&](std::size_t& pos, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k)
      piece[pos++] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  for (std::size_t first = block.first; first < block.first + block.n; first += kTile) {
    const std::size_t rows = std::min(kTile, block.first + block.n - first);
    // Each row's length: the array's tag and count, then its cells.
    std::array<std::size_t, kTile> length;
    // A tag byte and a 4-byte cell count. A row of a double, a null and the string "abc" then
    // comes to 5 + 9 + 1 + 8 = 23 bytes.
    length.fill(5);
    for (const CellColumn& column : block.columns)
      for (std::size_t k = 0; k < rows; ++k) {
        const std::uint8_t tag = column.tags[first + k];
        length[k] += tag == kTagString ? 5 + column.texts[column.words[first + k]].size()
                     : number_tag(tag) ? 9
                                       : 1;
      }
    std::size_t total = 0;
    // Each row starts where the one before it ends: with lengths 23 and 14 they start at 0 and 23.
    // The filling below must write exactly the counted lengths, or the rows would run into each
    // other.
    for (std::size_t k = 0; k < rows; ++k) {
      at[k] = total;
      total += length[k];
    }
    piece.resize(total);
    for (std::size_t k = 0; k < rows; ++k) {
      piece[at[k]++] = kTagArray;
      put_le(at[k], m, 4);
    }
    for (const CellColumn& column : block.columns)
      for (std::size_t k = 0; k < rows; ++k) {
        const std::size_t r = first + k;
        const std::uint8_t tag = column.tags[r];
        piece[at[k]++] = tag;
        if (tag == kTagString) {
          const std::string& text = column.texts[column.words[r]];
          // A text that is too long or not valid UTF-8 fails the whole digest, and with it the
          // encoding or decoding of the block.
          if (text.size() > kRecordMaxStringBytes || !core::utf8_valid(text)) return invalid();
          put_le(at[k], text.size(), 4);
          std::memcpy(piece.data() + at[k], text.data(), text.size());
          at[k] += text.size();
        } else if (number_tag(tag)) {
          put_le(at[k], column.words[r], 8);
        }
      }
    hash.update(piece);
  }
  return {};
}

} // namespace

// Resolves a relation code to column positions. It fails when the code is out of range, when the
// column at `position` does not bear the relation's target name, or when a source is absent. The
// decoder passes in codes straight from the block and relies on these checks before indexing.
std::expected<ColumnRelation, std::string>
record_column_relation(std::uint8_t code, std::span<const std::string_view> names,
                       std::size_t position) {
  if (code < 1 || code > kRelations.size() || position >= names.size()) return invalid();
  const RelationRow& row = kRelations[code - 1];
  if (names[position] != row.target) return invalid();
  ColumnRelation rel;
  rel.code = code;
  rel.source_count = row.source_count;
  for (std::size_t s = 0; s < row.source_count; ++s) {
    auto at = std::find(names.begin(), names.end(), row.sources[s]);
    if (at == names.end()) return invalid();
    rel.sources[s] = static_cast<std::size_t>(at - names.begin());
  }
  return rel;
}

namespace {

// `at(s, r)`: source s of the relation at row r as a number.
template <class At> double predict(const ColumnRelation& relation, std::size_t row, At at) {
  const RelationRow& spec = kRelations[relation.code - 1];
  // Row 0 counts as its own predecessor. For the g formulas this makes the interval 0 and the
  // quotient 0 ÷ 0, which the last line turns into a prediction of 0.
  const std::size_t q = row == 0 ? 0 : row - 1;
  double p = 0.0;
  switch (spec.formula) {
  case Formula::Multiply:
    p = at(0, row) * spec.k;
    break;
  case Formula::Divide:
    p = at(0, row) / spec.k;
    break;
  case Formula::Percent:
    p = (at(0, row) * 100.0) / 255.0;
    break;
  case Formula::Fraction:
    p = (at(0, row) / 255.0) * 100.0;
    break;
  case Formula::Excess: {
    const double d = at(0, row) - at(1, row);
    p = d > 0.0 ? d : 0.0;
    break;
  }
  case Formula::WheelSpeed:
    p = std::abs(at(0, row)) * at(1, row);
    break;
  case Formula::Slip: {
    // A speed of 72 gives v = 20, and a wheel speed of 21 then a slip of 0.05. At a standstill v
    // is 0 and the quotient is not finite, so 0 is predicted.
    const double v = at(1, row) / 3.6;
    p = (at(0, row) - v) / v;
    break;
  }
  case Formula::LargestAbs:
    p = std::max(
        {std::abs(at(0, row)), std::abs(at(1, row)), std::abs(at(2, row)), std::abs(at(3, row))});
    break;
  case Formula::VerticalG: {
    // From packet 100 to 106 is 0.1 s; a velocity rising by 0.980665 in that time comes out at
    // about 1 g.
    const double dt = packet_interval(at(0, row), at(0, q));
    p = ((at(1, row) - at(1, q)) / dt) / kGravity;
    break;
  }
  case Formula::LateralG:
  case Formula::LongitudinalG: {
    const double dt = packet_interval(at(0, row), at(0, q));
    // The previous row's velocity gives the direction of travel, and the acceleration is split
    // across it and along it. Moving at vz = 20 with vx = 0, an ax of 9.80665 is 1 g lateral and 0
    // longitudinal. With no velocity h is 0, and the prediction falls back to 0.
    const double vx = at(1, q), vz = at(2, q);
    const double ax = (at(1, row) - vx) / dt;
    const double az = (at(2, row) - vz) / dt;
    const double h = std::sqrt(vz * vz + vx * vx);
    p = spec.formula == Formula::LateralG ? ((vz * ax - vx * az) / h) / kGravity
                                          : ((vx * ax + vz * az) / h) / kGravity;
    break;
  }
  }
  // Infinity and NaN become 0, and XOR with 0 leaves the cell's own bits in the block. Encoder and
  // decoder both pass through here, so they treat such rows alike.
  return std::isfinite(p) ? p : 0.0;
}

} // namespace

double record_relation_predict(const ColumnRelation& relation, std::span<const ColumnCells> columns,
                               std::size_t row) {
  return predict(relation, row, [&](std::size_t s, std::size_t r) {
    return number_of(*columns[relation.sources[s]][r]);
  });
}

double record_relation_predict(const ColumnRelation& relation, std::span<const CellColumn> columns,
                               std::size_t row) {
  // The row count is left at 0 because predict_rows never reads it.
  return predict_rows(relation, BlockRows{columns, 0, 0}, row);
}

namespace {

// Rows are counted from the start of the block, so row 0 never looks at the table row before
// `first`. The decoder has only the block's own rows and could not repeat such a prediction.
double predict_rows(const ColumnRelation& relation, const BlockRows& block, std::size_t row) {
  return predict(relation, row, [&](std::size_t s, std::size_t r) {
    return block.columns[relation.sources[s]].number(block.first + r).value_or(0.0);
  });
}

} // namespace

// Hashes the header's encoding, the row count in four bytes and then the rows, in the same order
// as the encoder and the decoder. How the columns were encoded does not enter, so the digest
// depends on the content alone.
std::expected<core::Sha256, std::string> record_block_digest(const json::object& header,
                                                             std::span<const json::value> rows) {
  core::Sha256Stream hash;
  Bytes scratch;
  if (auto r = record_encode_value(scratch, json::value(header), 0); !r)
    return std::unexpected(r.error());
  hash.update(scratch);
  scratch.clear();
  record_append_u32(scratch, static_cast<std::uint32_t>(rows.size()));
  hash.update(scratch);
  if (auto r = digest_rows(hash, rows, scratch); !r) return std::unexpected(r.error());
  return hash.finish();
}

// The measure by which the encoder compares encodings, for a single column. Each call sets up a
// compression context of its own.
std::expected<std::size_t, std::string> record_column_size(ByteView column) {
  SizeJudge judge(nullptr);
  return judge.size_of(column);
}

std::expected<Bytes, std::string> record_encode_block_v3(const json::object& header,
                                                         std::span<const json::value> rows,
                                                         std::size_t row_count) {
  return record_encode_block_v3_measured(header, rows, row_count, nullptr);
}

std::expected<Bytes, std::string> record_encode_block_v3_measured(const json::object& header,
                                                                  std::span<const json::value> rows,
                                                                  std::size_t row_count,
                                                                  RecordEncodeStats* stats) {
  // A header with a "rows" member is refused here as in the decoder. The names are checked before
  // the conversion because their number is the width expected of every row.
  auto names = header.contains("rows") ? std::nullopt : column_names(header);
  if (!names || row_count != rows.size() || rows.empty() || rows.size() > kRecordBlockMaxRows)
    return invalid();
  auto columns = record_columns_of_rows(rows, names->size());
  if (!columns) return std::unexpected(columns.error());
  return record_encode_block_v3(header, *columns, 0, rows.size(), stats);
}

// Encodes rows [first, first + n) of the table as one block: a choice for each column, then the
// removal of cycles, then the frame with its digest. The result is either a complete block or an
// error.
std::expected<Bytes, std::string> record_encode_block_v3(const json::object& header,
                                                         std::span<const CellColumn> columns,
                                                         std::size_t first, std::size_t n,
                                                         RecordEncodeStats* stats) {
  auto names = header.contains("rows") ? std::nullopt : column_names(header);
  // A block the decoder would refuse is never written: 1 to 4,096 rows.
  if (!names || columns.size() != names->size() || n == 0 || n > kRecordBlockMaxRows)
    return invalid();
  for (const CellColumn& column : columns)
    if (column.size() < first + n) return invalid();
  const std::size_t m = names->size();
  const BlockRows block{columns, first, n};

  SizeJudge judge(stats);
  std::vector<ColumnChoice> choices(m);
  // The keys of first_with are views into these encodings. The vector has its full size from the
  // start and an entry is not changed once set, so the views stay valid.
  std::vector<Bytes> bases(m);
  std::unordered_map<std::string_view, std::size_t> first_with;
  // The columns that later columns with the same version-2 encoding copy, by a sample of their
  // cells: a column whose cells equal such a column's has that encoding too, so it need not be
  // written out to be recognised as a copy.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> copied_by_sample;
  // Recording the source as a dependency lets break_cycles see copies as well as relations.
  auto write_copy = [&](ColumnChoice& choice, std::size_t source) {
    choice.encoding.push_back(kColumnCopy);
    record_append_u32(choice.encoding, static_cast<std::uint32_t>(source));
    choice.deps[0] = source;
    choice.dep_count = 1;
  };
  for (std::size_t i = 0; i < m; ++i) {
    ColumnChoice& choice = choices[i];
    const std::uint64_t sample = cell_sample(block, i);
    std::vector<std::size_t>& alike = copied_by_sample[sample];
    const auto same = std::find_if(alike.begin(), alike.end(),
                                   [&](std::size_t j) { return same_cells(block, i, j); });
    // The quick way to a copy, without producing the version-2 encoding at all.
    if (same != alike.end()) {
      write_copy(choice, *same);
      continue;
    }
    auto base = record_encode_column_v2(columns[i], first, n);
    if (!base) return std::unexpected(base.error());
    bases[i] = std::move(*base);
    const Bytes& b = bases[i];
    // Only columns that pass this test, and are not copies themselves, are offered as sources. A
    // copy therefore points to a column with an encoding of its own, never to another copy.
    if (b.size() > kCopyEncodingMax) {
      auto [it, fresh] = first_with.emplace(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), i);
      if (!fresh) {
        write_copy(choice, it->second);
        continue;
      }
      alike.push_back(i);
    }
    // These are written as version 2 has them. They lack the type and bitmap layout that
    // choose_numeric builds its candidates on.
    if (b[0] == kColumnGeneric || b[0] == kColumnConstant) {
      choice.encoding = b;
      continue;
    }
    auto base_size = judge.size_of(b);
    if (!base_size) return std::unexpected(base_size.error());
    if (auto r = choose_numeric(choice, b, *base_size, block, *names, i, judge); !r)
      return std::unexpected(r.error());
  }
  // This has to wait until every column is chosen, because a relation may also point to a later
  // column.
  break_cycles(choices);

  Bytes out(kMagic, kMagic + 4);
  record_append_u32(out, 3);
  const std::size_t header_at = out.size();
  if (auto r = record_encode_value(out, json::value(header), 0); !r)
    return std::unexpected(r.error());
  core::Sha256Stream hash;
  // The header is hashed as the bytes just written to the block, which saves encoding it twice.
  hash.update(ByteView(out).subspan(header_at));
  const std::size_t count_at = out.size();
  record_append_u32(out, static_cast<std::uint32_t>(n));
  hash.update(ByteView(out).subspan(count_at));
  for (const ColumnChoice& c : choices) {
    // Counts the column's 4-byte length and the closing 32-byte digest before anything is
    // appended, so an oversized block is given up early.
    if (out.size() + 4 + c.encoding.size() + 32 > kRecordBlockMaxBytes)
      return std::unexpected(std::string("import_too_large"));
    record_append_u32(out, static_cast<std::uint32_t>(c.encoding.size()));
    out.insert(out.end(), c.encoding.begin(), c.encoding.end());
  }
  // Taken from the original cells rather than from the chosen encodings. The decoder's check
  // therefore covers the whole way back, predictions included.
  if (auto r = digest_rows(hash, block); !r) return std::unexpected(r.error());
  const core::Sha256 digest = hash.finish();
  out.insert(out.end(), digest.begin(), digest.end());
  if (out.size() > kRecordBlockMaxBytes) return std::unexpected(std::string("import_too_large"));
  return out;
}

namespace {

// A column whose cells wait for other columns.
struct Deferred {
  std::size_t position;
  // Decides which fields below are in use: `source` for a copy; `relation`, `bitmap` and `stored`
  // for a relation.
  bool copy;
  std::size_t source = 0;  // copy
  ColumnRelation relation; // tag 32
  ByteView bitmap;
  // The words as XORed with the prediction. The decoder undoes this in place and then hands them
  // over to the finished column.
  std::vector<std::uint64_t> stored;
};

// Reads tags 10 to 14 after the tag byte.
std::expected<CellColumn, std::string> read_predictor(RecordReader& reader, std::uint8_t tag,
                                                      std::size_t n) {
  auto head = record_reader_take(reader, 2);
  if (!head) return std::unexpected(head.error());
  const std::uint8_t type = (*head)[0], width = (*head)[1];
  if (type != kColumnF64 && type != kColumnI64 && type != kColumnU64) return invalid();
  // Each tag allows only its own shapes: floats are doubles stored in 4 bytes, a narrow base is
  // for integers, and the rest use full 8-byte words.
  const bool shape_ok =
      tag == kColumnFloat32 ? type == kColumnF64 && width == 4
      : tag == kColumnBaseNarrow
          ? type != kColumnF64 && (width == 1 || width == 2 || width == 4 || width == 8)
          : width == 8;
  if (!shape_ok) return invalid();
  auto bitmap = record_read_null_bitmap(reader, n);
  if (!bitmap) return std::unexpected(bitmap.error());
  std::uint64_t floor = 0;
  if (tag == kColumnBaseNarrow) {
    auto base = record_read_planes(reader, 1, 8);
    if (!base) return std::unexpected(base.error());
    floor = (*base)[0];
  }
  auto words = record_read_planes(reader, n, width);
  if (!words) return std::unexpected(words.error());
  switch (tag) {
  case kColumnDelta:
    running_sum_in_place(*words);
    break;
  case kColumnDelta2:
    // Two sums undo the two rounds of differences.
    running_sum_in_place(*words);
    running_sum_in_place(*words);
    break;
  case kColumnBaseNarrow:
    // Wraps modulo 2^64 just as the subtraction did: with a base of 1000, a stored 255 becomes
    // 1255.
    for (std::uint64_t& w : *words)
      w += floor;
    break;
  case kColumnFloat32:
    for (std::uint64_t& w : *words)
      w = std::bit_cast<std::uint64_t>(
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(w))));
    break;
  default:
    break;
  }
  return record_words_to_column(std::move(*words), type, *bitmap);
}

// A block's header, row count and cells by column, its digest checked.
std::expected<ColumnTable, std::string> decode_block_v3_columns(ByteView block) {
  if (!record_block_frame_ok(block, 3)) return invalid();
  RecordReader reader{block, 8};
  auto header = record_decode_value(reader, 0);
  if (!header) return std::unexpected(header.error());
  json::object* h = header->if_object();
  if (!h || h->contains("rows") || !json::get_array(*header, "columns")) return invalid();
  auto n32 = record_reader_u32(reader);
  if (!n32) return std::unexpected(n32.error());
  const std::size_t n = *n32;
  // The names are views into the decoded header, which is why the header is moved out only in the
  // final return.
  auto names_found = column_names(*h);
  if (n < 1 || n > kRecordBlockMaxRows || !names_found) return invalid();
  const std::vector<std::string_view>& names = *names_found;
  const std::size_t m = names.size();

  std::vector<CellColumn> cells(m);
  std::vector<char> decoded(m, 0);
  std::vector<Deferred> deferred;
  for (std::size_t i = 0; i < m; ++i) {
    auto length = record_reader_u32(reader);
    if (!length) return std::unexpected(length.error());
    auto bytes = record_reader_take(reader, *length);
    if (!bytes) return std::unexpected(bytes.error());
    // The column's own reader shares the block's budget of values.
    RecordReader col{*bytes, 0, reader.values};
    auto tag = record_reader_take(col, 1);
    if (!tag) return std::unexpected(tag.error());
    const std::uint8_t t = (*tag)[0];
    bool ready = true;
    switch (t) {
    case kColumnCopy: {
      auto j = record_reader_u32(col);
      if (!j) return std::unexpected(j.error());
      // A copy may point only to an earlier column. This also keeps the index in range and rules
      // out a column that copies itself.
      if (*j >= i) return invalid();
      deferred.push_back(Deferred{i, true, *j, {}, {}, {}});
      ready = false;
      break;
    }
    case kColumnPlanes:
    case kColumnDelta:
    case kColumnDelta2:
    case kColumnBaseNarrow:
    case kColumnFloat32: {
      auto c = read_predictor(col, t, n);
      if (!c) return std::unexpected(c.error());
      cells[i] = std::move(*c);
      break;
    }
    case kColumnRelation: {
      auto code = record_reader_take(col, 1);
      if (!code) return std::unexpected(code.error());
      // Relations may point forward, so nothing can be predicted yet. The stored words wait in
      // `deferred` until all sources are decoded.
      auto rel = record_column_relation((*code)[0], names, i);
      if (!rel) return std::unexpected(rel.error());
      auto bitmap = record_read_null_bitmap(col, n);
      if (!bitmap) return std::unexpected(bitmap.error());
      auto words = record_read_planes(col, n, 8);
      if (!words) return std::unexpected(words.error());
      deferred.push_back(Deferred{i, false, 0, *rel, *bitmap, std::move(*words)});
      ready = false;
      break;
    }
    default: {
      auto c = record_decode_shared_column_typed(col, t, n);
      if (!c) return std::unexpected(c.error());
      cells[i] = std::move(*c);
    }
    }
    // A column must use up exactly the bytes its length announced. What it consumed of the value
    // budget is then carried back to the block's reader.
    if (col.remaining() != 0) return invalid();
    reader.values = col.values;
    decoded[i] = ready;
  }
  auto digest = record_reader_take(reader, 32);
  // The digest must be the last thing in the block; trailing bytes make it invalid.
  if (!digest || reader.remaining() != 0) return invalid();

  // Deferred columns in passes, each in ascending position; a pass without progress is a cycle.
  while (!deferred.empty()) {
    bool progress = false;
    // If "slip" is stored before "slip_fl" and both are relations, the first pass has to skip
    // "slip" and a later one rebuilds it. A column finished in a pass already counts as ready for
    // those after it in the same pass.
    for (auto it = deferred.begin(); it != deferred.end();) {
      Deferred& d = *it;
      if (d.copy) {
        if (!decoded[d.source]) {
          ++it;
          continue;
        }
        cells[d.position] = cells[d.source];
      } else {
        const auto* src = d.relation.sources.data();
        if (!std::all_of(src, src + d.relation.source_count,
                         [&](std::size_t s) { return decoded[s] != 0; })) {
          ++it;
          continue;
        }
        // The same XOR as in the encoder gives back the original words, provided the sources hold
        // the same bits as they did then.
        for (std::size_t r = 0; r < n; ++r)
          d.stored[r] ^=
              std::bit_cast<std::uint64_t>(record_relation_predict(d.relation, cells, r));
        auto c = record_words_to_column(std::move(d.stored), kColumnF64, d.bitmap);
        if (!c) return std::unexpected(c.error());
        cells[d.position] = std::move(*c);
      }
      decoded[d.position] = 1;
      progress = true;
      it = deferred.erase(it);
    }
    // Each pass either removes a column or ends here, so the loop finishes whatever the block
    // contains.
    if (!progress) return invalid();
  }

  // The digest covers the header's encoding (written anew: a stored header need not be written
  // as this encoder writes it), the row count and the rows' encodings.
  core::Sha256Stream hash;
  Bytes scratch;
  if (auto r = record_encode_value(scratch, *header, 0); !r) return std::unexpected(r.error());
  record_append_u32(scratch, static_cast<std::uint32_t>(n));
  hash.update(scratch);
  // The cells are hashed as rebuilt, so a damaged column or a prediction that came out differently
  // shows up as a mismatch below.
  if (auto r = digest_rows(hash, BlockRows{cells, 0, n}); !r) return std::unexpected(r.error());
  const core::Sha256 expected = hash.finish();
  if (std::memcmp(expected.data(), digest->data(), 32) != 0) return invalid();
  return ColumnTable{std::move(*h), n, std::move(cells)};
}

} // namespace

// Decodes by column first and then builds a JSON row for each record. A caller that can work on
// columns avoids that second step with record_decode_block_v3_columns.
std::expected<RecordBlockContent, std::string> record_decode_block_v3(ByteView block) {
  auto decoded = decode_block_v3_columns(block);
  if (!decoded) return std::unexpected(decoded.error());
  RecordBlockContent content;
  content.rows = record_rows_of_columns(decoded->columns, 0, decoded->rows);
  content.header = std::move(decoded->header);
  return content;
}

std::expected<ColumnTable, std::string> record_decode_block_v3_columns(ByteView block) {
  return decode_block_v3_columns(block);
}

// Turns preview rows back into objects, one per row and in the same order. The header must hold
// exactly "columns" and "preview_keys", with the columns being the keys in order followed by the
// mask column. A single row that does not fit fails the whole preview.
std::expected<json::array, std::string> record_decode_preview(const RecordBlockContent& content) {
  const json::value header(content.header);
  if (!json_has_exact_keys(header, {"columns", "preview_keys"})) return invalid();
  const json::array* keys = json::get_array(header, "preview_keys");
  const json::array* columns = json::get_array(header, "columns");
  if (!keys || !columns || keys->size() > kPreviewMaxKeys || columns->size() != keys->size() + 1)
    return invalid();
  for (std::size_t i = 0; i < keys->size(); ++i)
    if (!(*keys)[i].is_string() || (*columns)[i] != (*keys)[i]) return invalid();
  const json::value& last = columns->back();
  if (!last.is_string() || last.get_string() != kPreviewMaskColumn) return invalid();

  const std::size_t k = keys->size();
  json::array points;
  points.reserve(content.rows.size());
  for (const json::value& row : content.rows) {
    const json::array* cells = row.if_array();
    if (!cells || cells->size() != k + 1 || !json_is_unsigned((*cells)[k])) return invalid();
    const json::value& m = (*cells)[k];
    // The mask may be held as a signed or an unsigned integer, so both are read.
    const std::uint64_t mask =
        m.is_uint64() ? m.get_uint64() : static_cast<std::uint64_t>(m.get_int64());
    // A bit beyond the last key has no meaning and is refused: with 3 keys, mask 8 is invalid. The
    // test on k is needed because shifting a 64-bit value by 64 is undefined.
    if (k < 64 && (mask >> k) != 0) return invalid();
    json::object point;
    // With keys a, b, c, mask 5 gives a and c. A cleared bit leaves the key out, while a set bit
    // with a null cell keeps it with the value null.
    for (std::size_t i = 0; i < k; ++i)
      if ((mask >> i) & 1) point.emplace((*keys)[i].get_string(), (*cells)[i]);
    points.push_back(std::move(point));
  }
  return points;
}

} // namespace quill::recording
