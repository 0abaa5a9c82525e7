// The legacy data migration on real folders: copy and verification, the driver's refusals, the
// marker, progress and cancellation, and the checks of the staged copy.
#include "archive/emergency_save.hpp"
#include "archive/migration.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quill;
using archive::migration_run;

namespace {

// Binary mode keeps the bytes exact for digests and comparisons. A file that cannot be opened
// yields an empty string instead of an error, so a missing file shows up as a content mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces an existing file. The temporary stream is closed at the
// end of its statement, so the bytes are readable as soon as the call returns.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A tree's content for before/after comparisons: every path with its kind, bytes, size, mtime.
std::string tree_state(const fs::path& root) {
  std::ostringstream out;
  // A fixed word for an absent root lets two states be compared without a special case.
  if (!fs::exists(root)) return "missing";
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(root))
    paths.push_back(e.path());
  // Directory iteration has no defined order, so without the sort two calls on an unchanged tree
  // could differ.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // lstat describes a symbolic link itself instead of its target, so a link keeps its own line
    // and kind.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The inode and the nanosecond time reveal a file that was rewritten or replaced with
    // identical bytes. A sub-folder's own time also changes when an entry is added and removed
    // again. The root itself is not listed.
    out << p.lexically_relative(root).string() << " " << st.st_mode << " " << st.st_size << " "
        << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ino;
    // Only regular files are read. Opening a fifo for reading would block here, and one of the
    // refusal cases puts a fifo in the tree.
    if (S_ISREG(st.st_mode)) out << " " << core::sha256_hex(slurp(p));
    out << "\n";
  }
  return out.str();
}

// Looks only at the direct entries of the parent. The iterator throws when the parent does not
// exist, so callers rely on the run having created it, even a run that failed.
std::vector<std::string> staging_folders(const fs::path& parent) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(parent))
    if (e.path().filename().string().starts_with(archive::kMigrationStagingPrefix))
      names.push_back(e.path().filename().string());
  return names;
}

// Runs SQL on a database file with the C API; fails the test on an error.
void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  // A fatal assertion needs a void function and leaves only this helper, so the calling test
  // continues after a failed statement.
  ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Gives each test a private temporary root with the legacy folder and the destination side by
// side. The members are public because the case tables reach them through a Migration reference
// from lambdas written in the derived test classes, where protected access would not compile.
class Migration : public ::testing::Test {
public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-migration-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so the pattern holds the real folder
    // name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    legacy_ = root_ / "legacy";
    // The "parent" folder is deliberately not created here, so a run has to make it.
    dest_ = root_ / "parent" / "Data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A legacy folder with nested and empty folders, side files, a hard-linked pair and an archive
  // whose last rows live only in its write-ahead log.
  void make_legacy() {
    write_file(legacy_ / "player_runs.json", "\xEF\xBB\xBF{\"runs\":[]}");
    write_file(legacy_ / "pilot-progress.json", "{\"xp\":12}");
    write_file(legacy_ / "profiles" / "alpha" / "notes.txt", "first");
    write_file(legacy_ / "profiles" / "beta.txt", std::string(200000, 'b'));
    fs::create_directories(legacy_ / "empty");
    write_file(legacy_ / "linked-a.bin", "shared bytes");
    // Two names for one inode. The copy is expected to keep them linked, and each name still
    // counts as a file of its own in the progress and in the digests.
    ASSERT_EQ(::link((legacy_ / "linked-a.bin").c_str(), (legacy_ / "linked-b.bin").c_str()), 0);

    // The live database stays outside the legacy folder, so its shared-memory file does not become
    // a ninth file there. The tests count exactly eight.
    fs::path live = root_ / "live.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
    // With automatic checkpoints off, a commit does not move pages from the log into the main
    // file, so the table and both rows remain in the log.
    sql(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
            "CREATE TABLE runs(id INTEGER PRIMARY KEY, name TEXT);"
            "INSERT INTO runs(name) VALUES ('in wal 1'), ('in wal 2');");
    // The copies taken while the connection is open keep the rows in the log only.
    fs::copy_file(live, legacy_ / "player_runs.sqlite3");
    fs::copy_file(fs::path(live.string() + "-wal"), legacy_ / "player_runs.sqlite3-wal");
    // Closing the last connection folds the log into the database and deletes it, so this has to
    // come after both copies.
    sqlite3_close(db);
  }

  // Runs the migration between the fixture's two folders with the fixture's cancel flag. A test
  // can collect the reports, replace the free-space reader, or do both.
  json::Result run(std::vector<json::value>* progress = nullptr,
                   const archive::MigrationFreeSpaceReader& space = archive::migration_free_space) {
    return migration_run(
        legacy_, dest_, cancel_,
        [&](json::value v) {
          // The hook runs inside the report, while the migration waits for it, so a test can alter
          // the legacy folder or set the cancel flag at a known phase. It comes before the push
          // because that moves the value away.
          if (on_progress_) on_progress_(v);
          if (progress) progress->push_back(std::move(v));
        },
        space);
  }

  fs::path root_, legacy_, dest_;
  // The flag keeps its value between runs of one test, so a loop over cases has to reset it.
  std::atomic<bool> cancel_{false};
  std::function<void(const json::value&)> on_progress_;
};

// Builds a complete expected report, so one equality check covers the phase and both counters.
json::value record(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  json::object o;
  o["phase"] = phase;
  o["done"] = done;
  o["total"] = total;
  return o;
}

} // namespace

// Follows one successful run from the reports through the copied tree and the folded database to
// the marker, then repeats the run to show that a finished destination is recognised.
TEST_F(Migration, CopiesVerifiesMarksAndLeavesTheLegacyFolderAsItWas) {
  make_legacy();
  const std::string before = tree_state(legacy_);
  std::vector<json::value> progress;
  auto result = run(&progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::write_compact(*result),
            "{\"status\":\"migrated\",\"destination\":\"" + dest_.string() + "\"}");
  EXPECT_EQ(tree_state(legacy_), before);
  EXPECT_TRUE(staging_folders(dest_.parent_path()).empty());

  // Fatal because the index size() - 2 below needs enough entries, and three keeps the first,
  // second-last and last reports distinct.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), record("scanning", 0, 0));
  // Eight is the number of files: two JSON side files, two files under profiles, two linked names,
  // the database and its log. Folders are not counted.
  EXPECT_EQ(progress.back(), record("complete", 8, 8));
  EXPECT_EQ(progress[progress.size() - 2], record("finishing", 0, 0));

  // Every file and folder is there, the hard-linked pair as one file, the empty folder too.
  EXPECT_EQ(slurp(dest_ / "profiles" / "alpha" / "notes.txt"), "first");
  EXPECT_EQ(slurp(dest_ / "profiles" / "beta.txt"), std::string(200000, 'b'));
  EXPECT_TRUE(fs::is_directory(dest_ / "empty"));
  // Equivalence means the same device and inode, so two separate files with equal bytes would fail
  // here.
  EXPECT_TRUE(fs::equivalent(dest_ / "linked-a.bin", dest_ / "linked-b.bin"));
  EXPECT_EQ(fs::last_write_time(dest_ / "profiles" / "beta.txt"),
            fs::last_write_time(legacy_ / "profiles" / "beta.txt"));

  // The log's rows are folded into the data directory's database.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((dest_ / "player_runs.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM runs", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The table was in the log too, so a copy that lost the log would already fail at the prepare
  // step, and two rows prove that both inserts arrived.
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);

  std::string marker_text = slurp(dest_ / "quillstep-data-location.json");
  EXPECT_NE(marker_text.back(), '\n');
  auto marker = json::parse(marker_text);
  ASSERT_TRUE(marker);
  // Parsing and writing the marker again must give back the same text, which pins its spacing and
  // escapes as well as its values.
  EXPECT_EQ(json::write_pretty(*marker), marker_text);
  auto& m = marker->as_object();
  std::vector<std::string> keys;
  for (auto& kv : m)
    keys.emplace_back(kv.key());
  // Comparing a vector pins the order in which the members are written, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "destination", "completed_at",
                                            "legacy_retained", "source_sha256"}));
  EXPECT_EQ(m.at("source").as_string(), legacy_.string());
  EXPECT_TRUE(m.at("completed_at").as_string().ends_with("+00:00"));
  // Six of the 32 characters are the offset. The other 26 fit a date and time with six fractional
  // digits, so a fraction written with dropped zeros would fail.
  EXPECT_EQ(m.at("completed_at").as_string().size(), 32u);
  EXPECT_EQ(m.at("legacy_retained"), json::value(true));
  auto& digests = m.at("source_sha256").as_object();
  // One digest per file name. The empty folder and the other folders have no entry.
  EXPECT_EQ(digests.size(), 8u);
  // Keys join the path parts with a backslash even though this test runs on a POSIX system.
  EXPECT_EQ(digests.at("profiles\\alpha\\notes.txt").as_string(), core::sha256_hex("first"));
  EXPECT_EQ(digests.at("linked-b.bin"), digests.at("linked-a.bin"));
  // The digests describe the legacy bytes, so the log has an entry of its own although its rows
  // end up inside the new database.
  EXPECT_EQ(digests.at("player_runs.sqlite3-wal").as_string(),
            core::sha256_hex(slurp(legacy_ / "player_runs.sqlite3-wal")));

  // A second run finds its own marker and touches nothing.
  const std::string after = tree_state(dest_);
  std::vector<json::value> again;
  auto second = run(&again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(json::get_string(*second, "status"), "already_ready");
  // A ready destination ends the run after the first scanning report, with no "complete" report
  // following it.
  EXPECT_EQ(again, std::vector<json::value>{record("scanning", 0, 0)});
  EXPECT_EQ(tree_state(dest_), after);
}

// The fixture never creates the legacy folder by itself, so this is the fresh-install path: an
// absent source is not an error.
TEST_F(Migration, MissingLegacyFolderCreatesAMarkerOnlyDataDirectory) {
  std::vector<json::value> progress;
  auto result = run(&progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::get_string(*result, "status"), "created");
  EXPECT_EQ(progress.back(), record("complete", 0, 0));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dest_))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quillstep-data-location.json"});
  auto marker = json::parse(slurp(dest_ / "quillstep-data-location.json"));
  // There is no legacy folder to keep, so the flag is false here, while a real copy records true.
  // The digest member is still written, as an empty object.
  EXPECT_EQ(json::get_bool(*marker, "legacy_retained"), false);
  EXPECT_EQ(json::write_compact(marker->at("source_sha256")), "{}");
}

// Every case starts from an empty root, applies its setup, and must leave the tree exactly as the
// setup left it, so a refusal may not even create a parent folder.
TEST_F(Migration, DriverRefusalsComeBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::function<void(Migration&)> setup;
    fs::path source, destination; // relative to the test root
    // "$R" stands for the test root in the same way, for errors that name a path other than the
    // destination.
    std::string error;            // "$D" stands for the destination's path text
  };
  const std::vector<Case> cases = {
      {"same folder", {}, "a/Data", "a/Data", "Migration directories must be separate"},
      {"case only", {}, "a/data", "a/DATA", "Migration directories must be separate"},
      {"destination inside", {}, "a", "a/new/", "Migration directories must be separate"},
      {"source inside", {}, "a/old", "a", "Migration directories must be separate"},
      {"destination exists", [](Migration& t) { fs::create_directories(t.root_ / "dest"); },
       "legacy", "dest", "Destination already exists without a migration marker: $D"},
      {"foreign marker version",
       [](Migration& t) {
         // The destination in this marker is correct, so only the version can be the reason for
         // the refusal: 1.0 is not accepted in place of the integer 1.
         write_file(t.root_ / "dest" / "quillstep-data-location.json",
                    "{\"version\":1.0,\"destination\":\"" + (t.root_ / "dest").string() + "\"}");
       },
       "legacy", "dest", "Unrecognized data migration marker"},
      {"marker of another folder",
       [](Migration& t) {
         // The recorded path differs from the real one only in letter case and is still refused.
         // The check for separate directories treats such a pair as the same folder, so the two
         // comparisons follow different rules.
         write_file(t.root_ / "dest" / "quillstep-data-location.json",
                    "{\"version\":1,\"destination\":\"" + (t.root_ / "DEST").string() + "\"}");
       },
       "legacy", "dest", "Unrecognized data migration marker"},
      {"legacy path is a file", [](Migration& t) { write_file(t.root_ / "legacy", "x"); }, "legacy",
       "dest", "Legacy data path is not a directory"},
      {"link inside the legacy folder",
       [](Migration& t) {
         // The link points at an ordinary file inside the same legacy folder, and is refused all
         // the same. The error names the link, not its target.
         write_file(t.root_ / "legacy" / "real.txt", "x");
         fs::create_directories(t.root_ / "legacy" / "sub");
         fs::create_symlink("real.txt", t.root_ / "legacy" / "sub" / "link.txt");
       },
       "legacy", "dest", "Linked/reparse paths cannot be migrated: $R/legacy/sub/link.txt"},
      {"link above the legacy folder",
       [](Migration& t) {
         // The legacy folder itself is real and only an ancestor is a link. The error names that
         // ancestor, not the whole source path.
         fs::create_directories(t.root_ / "real" / "legacy");
         fs::create_directory_symlink(t.root_ / "real", t.root_ / "via");
       },
       "via/legacy", "dest", "Linked/reparse paths cannot be migrated: $R/via"},
      {"fifo inside the legacy folder",
       [](Migration& t) {
         // A fifo is neither a file nor a folder, and it is refused with the same text as a link.
         fs::create_directories(t.root_ / "legacy");
         ::mkfifo((t.root_ / "legacy" / "pipe").c_str(), 0600);
       },
       "legacy", "dest", "Linked/reparse paths cannot be migrated: $R/legacy/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.setup) c.setup(*this);
    // Taken after the setup, so the comparison sees only what the run did.
    const std::string before = tree_state(root_);
    std::vector<json::value> progress;
    auto result = migration_run(root_ / c.source, root_ / c.destination, cancel_,
                                [&](json::value v) { progress.push_back(std::move(v)); });
    std::string expected = c.error;
    auto replace = [&](const std::string& key, const std::string& value) {
      // Replaces the first occurrence only, which is enough because no expected error repeats a
      // placeholder.
      if (auto at = expected.find(key); at != std::string::npos)
        expected.replace(at, key.size(), value);
    };
    replace("$D", (root_ / c.destination).lexically_normal().string());
    replace("$R", root_.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    // The scanning report goes out before the refusals, so a listener sees one report even when
    // the run is refused at once.
    EXPECT_EQ(progress.front(), record("scanning", 0, 0));
    EXPECT_EQ(tree_state(root_), before);
  }
}

TEST_F(Migration, FreeSpaceAtTheLimitPassesAndOneByteLessFails) {
  // 1000 and 24 bytes add up to 1024, so the run needs 1024 bytes plus the margin.
  write_file(legacy_ / "a.bin", std::string(1000, 'a'));
  write_file(legacy_ / "sub" / "b.bin", std::string(24, 'b'));
  const std::uint64_t limit = 1024 + archive::kMigrationSpaceMargin;
  fs::path asked;
  // Makes a reader that answers a fixed number and notes which folder it was asked about, so the
  // result does not depend on the real disk.
  auto space = [&](std::uint64_t bytes) {
    return [&asked, bytes](const fs::path& folder) -> std::expected<std::uint64_t, std::string> {
      asked = folder;
      return bytes;
    };
  };
  auto short_run = run(nullptr, space(limit - 1));
  ASSERT_FALSE(short_run);
  EXPECT_EQ(short_run.error(),
            "Not enough free disk space for a verified copy; legacy data is unchanged");
  // The destination does not exist yet, so the space is measured at its parent.
  EXPECT_EQ(asked, dest_.parent_path());
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_TRUE(staging_folders(dest_.parent_path()).empty());
  // The refused run left nothing in the way, so the same folders can be used again. Free space
  // equal to the need is enough.
  auto exact = run(nullptr, space(limit));
  ASSERT_TRUE(exact) << exact.error();

  // An empty inventory still needs the margin.
  archive::MigrationInventory none;
  // Since limit is 1024 plus the margin, limit - 1025 is one byte below the margin and limit -
  // 1024 is exactly the margin.
  EXPECT_FALSE(archive::migration_check_free_space(none, root_, space(limit - 1025)));
  EXPECT_TRUE(archive::migration_check_free_space(none, root_, space(limit - 1024)));
  archive::MigrationInventory huge;
  // The two sizes add up to one more than a 64-bit integer holds. An unchecked sum would wrap to 0
  // and the check would pass with only the margin.
  huge[{"a"}] = {1, UINT64_MAX, false};
  huge[{"b"}] = {1, 1, false};
  // The reader offers the largest possible number, so a lack of space cannot be what fails.
  EXPECT_EQ(archive::migration_check_free_space(huge, root_, space(UINT64_MAX)).error(),
            "Migration size overflow");
}

// Each case changes something in the middle of a run through the progress hook. Whatever the
// cause, neither a destination nor a staging folder may remain.
TEST_F(Migration, FailuresDuringTheRunRemoveTheirStagingFolder) {
  struct Case {
    const char* name;
    const char* phase; // the first report of this phase triggers the change
    std::function<void(Migration&)> change;
    std::string error;
  };
  // The two errors about changed data differ in wording, which shows which check caught the
  // change: one before the copy, the other after something was altered during it.
  const std::vector<Case> cases = {
      {"cancelled while copying", "copying", [](Migration& t) { t.cancel_ = true; },
       "Data migration cancelled; original data is unchanged"},
      {"cancelled while verifying", "verifying", [](Migration& t) { t.cancel_ = true; },
       "Data migration cancelled; original data is unchanged"},
      {"touched before preparing ends", "preparing",
       [](Migration& t) {
         // UTIME_OMIT leaves the access time alone and only the modification time moves, to 1000
         // seconds after the epoch. Size and bytes stay equal, so the time alone has to count as a
         // change.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ::utimensat(AT_FDCWD, (t.legacy_ / "pilot-progress.json").c_str(), times, 0);
       },
       "Legacy data changed; close QuillStep and retry"},
      {"file added while copying", "copying",
       [](Migration& t) { write_file(t.legacy_ / "profiles" / "late.txt", "late"); },
       "Legacy data changed during copy; close QuillStep and retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // The previous case may have altered the legacy folder, so it is built anew, which also
    // recreates the removed root.
    make_legacy();
    cancel_ = false;
    bool fired = false;
    on_progress_ = [&](const json::value& v) {
      // Copying and other phases can report many times. The flag makes the change happen once, at
      // the first matching report.
      if (!fired && json::get_string(v, "phase") == c.phase) {
        fired = true;
        c.change(*this);
      }
    };
    std::vector<json::value> progress;
    auto result = run(&progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_TRUE(staging_folders(dest_.parent_path()).empty());
  }
  // The hook refers to locals of the loop that no longer exist, so it must not stay callable.
  on_progress_ = nullptr;
}

// Each case prepares a legacy folder whose content decides the outcome: the side files at its top
// level and the archive have to be readable, and odd times or a leftover marker surface as errors.
TEST_F(Migration, StagedCopyChecks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error; // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"side files with a byte-order mark",
       [](const fs::path& l) {
         // The side files need only be valid JSON after the optional byte-order mark. An array and
         // a plain string pass as well as an object.
         write_file(l / "player_runs.json", "\xEF\xBB\xBF[1]");
         write_file(l / "pilot-progress.json", "\xEF\xBB\xBF\"text\"");
       },
       ""},
      {"side file in a sub-folder is not examined",
       [](const fs::path& l) { write_file(l / "sub" / "player_runs.json", "not json"); }, ""},
      {"empty side file", [](const fs::path& l) { write_file(l / "pilot-progress.json", ""); },
       "incomplete JSON"},
      {"archive that is no database",
       [](const fs::path& l) { write_file(l / "player_runs.sqlite3", std::string(4096, 'x')); },
       "file is not a database"},
      {"archive that fails its integrity check",
       [](const fs::path& l) {
         // The row has a = 1 and b = 2. The index still holds 1, but its rewritten declaration
         // promises 2. The file opens normally, so only an integrity check can notice.
         sqlite3* db = nullptr;
         sqlite3_open((l / "player_runs.sqlite3").c_str(), &db);
         // An index declared on another column than it holds: every row is missing from it.
         sql(db, "CREATE TABLE t(a, b); CREATE INDEX ti ON t(a); INSERT INTO t VALUES (1, 2);"
                 "PRAGMA writable_schema=ON;"
                 "UPDATE sqlite_master SET sql='CREATE INDEX ti ON t(b)' WHERE name='ti';");
         sqlite3_close(db);
       },
       "Database integrity check failed: player_runs.sqlite3"},
      {"last write before 1970",
       [](const fs::path& l) {
         // The time is set to 86400 seconds, one day, before the epoch, so it is negative as a
         // count of seconds.
         write_file(l / "old.txt", "old");
         struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
         ::utimensat(AT_FDCWD, (l / "old.txt").c_str(), times, 0);
       },
       "second time provided was later than self"},
      {"legacy folder holding a marker",
       [](const fs::path& l) { write_file(l / "quillstep-data-location.json", "{}"); },
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // The folder has to exist before the setup, because SQLite creates a database file but not the
    // folder around it.
    fs::create_directories(legacy_);
    c.make(legacy_);
    auto result = run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    // The table holds fragments of the messages, so this searches where the other tests compare
    // the whole text.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_TRUE(staging_folders(dest_.parent_path()).empty());
  }
}

TEST_F(Migration, AFileHeldByAWriterIsNotCopied) {
  make_legacy();
  // Nothing is written. An open descriptor with write access is enough for the refusal, even one
  // held by the same process. It is closed before the first assertion on the result, which could
  // otherwise leave the test with the file still open.
  int writer = ::open((legacy_ / "profiles" / "beta.txt").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  auto result = run();
  ::close(writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Close QuillStep and its telemetry service before migrating: " +
                                (legacy_ / "profiles" / "beta.txt").string());
  EXPECT_FALSE(fs::exists(dest_));
}

TEST(MigrationReport, ThrottlesWithinAPhaseAndChecksCancelFirst) {
  std::atomic<bool> cancel{false};
  std::vector<json::value> sent;
  archive::MigrationReporter rep;
  rep.cancel = &cancel;
  rep.sink = [&](json::value v) { sent.push_back(std::move(v)); };
  ASSERT_TRUE(archive::migration_report(rep, "copying", 1, 3, false)); // new phase: sent
  ASSERT_TRUE(archive::migration_report(rep, "copying", 2, 3, false)); // within 0.2 s: not
  ASSERT_TRUE(archive::migration_report(rep, "copying", 3, 3, true));  // forced: sent
  // Moving the last emission back stands in for waiting, so the throttle is tested without a sleep
  // or a dependence on timing.
  rep.last_emit -= std::chrono::milliseconds(200);
  ASSERT_TRUE(archive::migration_report(rep, "copying", 3, 3, false)); // 0.2 s later: sent
  // Not forced and sent right after another report, yet a change of phase passes the throttle.
  ASSERT_TRUE(archive::migration_report(rep, "verifying", 0, 0, false));
  EXPECT_EQ(sent, (std::vector<json::value>{record("copying", 1, 3), record("copying", 3, 3),
                                            record("copying", 3, 3), record("verifying", 0, 0)}));
  cancel = true;
  // This report is both forced and of a new phase, so it would be sent if the cancel flag were not
  // checked first. The count of four below shows that the sink was not called.
  auto cancelled = archive::migration_report(rep, "finishing", 0, 0, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Data migration cancelled; original data is unchanged");
  EXPECT_EQ(sent.size(), 4u);
}

TEST(MigrationPaths, AbsoluteWithoutLinksAndPathText) {
  EXPECT_EQ(platform::path_absolute_without_links("").error(),
            "cannot make an empty path absolute");
  // The path does not exist, so the dots are resolved on the text alone: "folder/.." cancels out
  // and the trailing slash goes.
  auto made = platform::path_absolute_without_links("/no/such/./folder/../x/");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->string(), "/no/such/x");
  auto relative = platform::path_absolute_without_links("some/where");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, fs::current_path() / "some" / "where");
  // Two ill-formed bytes become one replacement character each. The byte C3 announces a second
  // byte, but the bracket after it is kept rather than swallowed.
  EXPECT_EQ(platform::path_text(fs::path("/a/\xFF\xC3(b")), "/a/\xEF\xBF\xBD\xEF\xBF\xBD(b");
  EXPECT_EQ(platform::path_text(fs::path("/caf\xC3\xA9")), "/caf\xC3\xA9");
  // The same text form is used for the digest keys in the marker: a backslash between the parts,
  // and invalid bytes replaced.
  EXPECT_EQ(archive::migration_rel_text({"a", "b\xFF", "c"}), "a\\b\xEF\xBF\xBD\\c");
}

// The native host's migration mode through build/bin/quillstep, driven by a python3 parent that
// builds the legacy folder and checks what a parent sees (see migration_host_check.py).
TEST(MigrationHost, ParentProcessScenarios) {
  std::string pattern = (fs::temp_directory_path() / "quill-migration-host-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The quotes keep paths with spaces whole, and the error stream is merged so that a Python
  // traceback reaches the failure message.
  std::string command = std::string("python3 '") + QUILL_SOURCE_DIR +
                        "/native/tests/archive/migration_host_check.py' '" + QUILL_BIN_DIR +
                        "/quillstep' '" + pattern + "' migrate link cancel 2>&1";
  std::string output;
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char buf[4096];
  // The pipe is read to its end before pclose, since a child blocked on a full pipe would never
  // exit.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child))
    output.append(buf, n);
  EXPECT_EQ(::pclose(child), 0) << output;
  fs::remove_all(pattern);
}
