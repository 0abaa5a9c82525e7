// A fuzz target over the container readers, in the shape libFuzzer expects, and a seeded mutation
// loop that drives it from the committed corpus: a fixed number of inputs (QUILL_FUZZ_RUNS, 3,000
// by default, so a run is the same sequence every time) within a time budget that ends it early
// on a slow build (QUILL_FUZZ_SECONDS, 20 s by default; QUILL_FUZZ_SEED picks the sequence). Every input must give a run or one of the
// documented codes, without crash or hang; an input that does not is written out for the corpus
// (into QUILL_FUZZ_OUT, or the system's temporary folder) and fails the test.
#include "recording/record_container.hpp"

#include "container_test_util.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <random>

using namespace quill;
using recording::Bytes;
using recording::ByteView;

namespace {

bool documented(const std::string& code) {
  static const char* const kCodes[] = {"import_too_large",   "invalid_record",
                                       "unsupported_record_version", "import_save_failed",
                                       "invalid_import",     "duplicate_import_laps"};
  for (const char* c : kCodes)
    if (code == c) return true;
  return code.rfind("record_limit_", 0) == 0;
}

// What is wrong with the readers' answers to one input, or nothing.
std::optional<std::string> fuzz_one(ByteView bytes) {
  auto check = [](const char* reader, const json::Result& r) -> std::optional<std::string> {
    if (r && !r->is_object()) return std::string(reader) + ": run is not an object";
    if (!r && !documented(r.error())) return std::string(reader) + ": " + r.error();
    return std::nullopt;
  };
  const bool v3 = recording::record_is_version3(bytes);
  if (auto p = check("record_read_bytes",
                     recording::record_read_bytes(bytes, recording::kRecordMaxContainerBytes)))
    return p;
  // A scratch staging database, rolled back afterwards.
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return std::string("sqlite open");
  sqlite3_exec(db,
               "CREATE TABLE full_laps(lap_number INTEGER PRIMARY KEY, payload BLOB NOT NULL); "
               "BEGIN;",
               nullptr, nullptr, nullptr);
  recording::RecordStagingTarget target;
  target.connection = db;
  auto staged = recording::record_read_file(bytes, recording::kRecordMaxContainerBytes, target);
  sqlite3_close(db);
  if (auto p = check("record_read_file", staged)) return p;
  if (v3)
    if (auto p = check("record_read_v3_run", recording::record_read_v3_run(bytes))) return p;
  return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz_one(ByteView(data, size))) std::abort();
  return 0;
}

namespace {

std::uint32_t le(const Bytes& b, std::size_t p, int width) {
  std::uint32_t v = 0;
  for (int k = width - 1; k >= 0; --k)
    v = (v << 8) | b[p + static_cast<std::size_t>(k)];
  return v;
}
void put(Bytes& b, std::size_t p, int width, std::uint32_t v) {
  for (int k = 0; k < width && p + static_cast<std::size_t>(k) < b.size(); ++k)
    b[p + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The fields of the three ZIP records that the mutations patch: offset and width.
struct Field {
  int offset;
  int width;
};
const Field kCentral[] = {{8, 2},  {10, 2}, {16, 4}, {20, 4}, {24, 4},
                          {28, 2}, {30, 2}, {32, 2}, {42, 4}};
const Field kLocal[] = {{6, 2}, {8, 2}, {18, 4}, {22, 4}, {26, 2}, {28, 2}};
const Field kEnd[] = {{8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 2}};

void patch_record(Bytes& b, std::mt19937_64& rng) {
  std::vector<std::pair<std::size_t, int>> records; // position, kind
  for (std::size_t p = 0; p + 4 <= b.size(); ++p)
    if (b[p] == 'P' && b[p + 1] == 'K') {
      const std::uint32_t sig = le(b, p, 4);
      if (sig == 0x02014b50) records.emplace_back(p, 0);
      if (sig == 0x04034b50) records.emplace_back(p, 1);
      if (sig == 0x06054b50) records.emplace_back(p, 2);
    }
  if (records.empty()) return;
  const auto [pos, kind] = records[rng() % records.size()];
  const Field* fields = kind == 0 ? kCentral : kind == 1 ? kLocal : kEnd;
  const std::size_t count = kind == 0 ? std::size(kCentral) : kind == 1 ? std::size(kLocal)
                                                                       : std::size(kEnd);
  const Field f = fields[rng() % count];
  const std::size_t at = pos + static_cast<std::size_t>(f.offset);
  if (at + static_cast<std::size_t>(f.width) > b.size()) return;
  const std::uint32_t old = le(b, at, f.width);
  const std::uint32_t max = f.width == 2 ? 0xFFFF : 0xFFFFFFFF;
  const std::uint32_t methods[] = {0, 8, 12, 14, 93, 99};
  std::uint32_t v;
  switch (rng() % 6) {
  case 0: v = 0; break;
  case 1: v = max; break;
  case 2: v = old + 1; break;
  case 3: v = old - 1; break;
  case 4: v = methods[rng() % std::size(methods)]; break;
  default: v = static_cast<std::uint32_t>(rng()); break;
  }
  put(b, at, f.width, v & max);
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  Bytes b = corpus[rng() % corpus.size()];
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds && !b.empty(); ++i) {
    switch (rng() % 5) {
    case 0: // bit flips
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
        b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1: // truncation
      b.resize(rng() % b.size());
      break;
    case 2: { // splice: a prefix of this one, the rest of another
      const Bytes& other = corpus[rng() % corpus.size()];
      const std::size_t cut = rng() % b.size();
      const std::size_t from = other.empty() ? 0 : rng() % other.size();
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
    default: // header counts, offsets, sizes, methods and flags
      patch_record(b, rng);
      break;
    }
  }
  return b;
}

std::vector<Bytes> load_corpus() {
  std::vector<Bytes> corpus;
  const std::filesystem::path dir = std::filesystem::path(QUILL_TEST_FIXTURES) / "record_corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".quillstep") corpus.push_back(test::read_file(e.path()));
  std::sort(corpus.begin(), corpus.end()); // the same order whatever the folder listing
  return corpus;
}

std::filesystem::path write_failure(const Bytes& input, std::uint64_t n) {
  const char* out = std::getenv("QUILL_FUZZ_OUT");
  const std::filesystem::path dir = out ? out : std::filesystem::temp_directory_path();
  const auto path = dir / ("record-fuzz-failure-" + std::to_string(n) + ".quillstep");
  test::write_file(path, input);
  return path;
}

} // namespace

TEST(RecordFuzz, CorpusGivesRunsOrDocumentedCodes) {
  const auto corpus = load_corpus();
  ASSERT_GE(corpus.size(), 10u);
  for (std::size_t i = 0; i < corpus.size(); ++i)
    if (auto p = fuzz_one(corpus[i]))
      ADD_FAILURE() << *p << " (" << write_failure(corpus[i], i) << ")";
}

TEST(RecordFuzz, MutationsWithinTheTimeBudget) {
  const auto corpus = load_corpus();
  ASSERT_FALSE(corpus.empty());
  const char* seconds_text = std::getenv("QUILL_FUZZ_SECONDS");
  const double budget = seconds_text ? std::atof(seconds_text) : 20.0;
  const char* runs_text = std::getenv("QUILL_FUZZ_RUNS");
  const std::uint64_t max_runs = runs_text ? std::strtoull(runs_text, nullptr, 10) : 3000;
  const char* seed_text = std::getenv("QUILL_FUZZ_SEED");
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261215;
  std::mt19937_64 rng(seed);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::uint64_t runs = 0, failures = 0;
  // At least one pass, however short the budget.
  do {
    const Bytes input = mutate(corpus, rng);
    const auto t0 = clock::now();
    auto problem = fuzz_one(input);
    // A single input that takes this long is a hang for a container of a few kilobytes.
    if (!problem && clock::now() - t0 > std::chrono::seconds(10)) problem = "slow input";
    if (problem) {
      ++failures;
      ADD_FAILURE() << *problem << " (" << write_failure(input, runs) << ")";
      if (failures >= 5) break;
    }
    ++runs;
  } while (runs < max_runs &&
           std::chrono::duration<double>(clock::now() - start).count() < budget);
  std::printf("record fuzz: %llu inputs in %.1f s, seed %llu\n",
              static_cast<unsigned long long>(runs),
              std::chrono::duration<double>(clock::now() - start).count(),
              static_cast<unsigned long long>(seed));
}
