// Update recovery on real folders: staging a record once, the secondary location for a data
// folder the user cannot write (a child process under setpriv as an unprivileged user, since root
// ignores folder permissions), the checks of a record, and its re-binding by the migration.
#include "archive/archive.hpp"
#include "archive/emergency_save.hpp"
#include "archive/migration.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quill;

namespace {

constexpr const char* kInvalid = "Invalid update recovery file; original retained";
constexpr uid_t kNobody = 65534;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A save document of one session with one lap and its full telemetry.
json::value save_document(std::string_view session) {
  auto doc = json::parse(R"({"rows":[{"session_id":")" + std::string(session) +
                         R"(","laps":[{"lap_number":1,"lap_time_s":81.25,"full_telemetry":)"
                         R"({"version":1,"columns":["t","speed"],"rows":[[0,10.5],[1,11.0]]}}]}],)"
                         R"("staged_full":null})");
  return *doc;
}

// Session IDs and applied recovery IDs of a data folder's archive, as one text.
std::string archive_state(const fs::path& dir) {
  auto db = archive::Db::open(dir / "player_runs.sqlite3", archive::Db::Mode::ReadOnly);
  if (!db) return db.error();
  std::string out;
  for (const char* sql : {"SELECT session_id FROM sessions ORDER BY 1",
                          "SELECT session_id || ':' || lap_number FROM full_laps ORDER BY 1",
                          "SELECT id FROM desktop_recovery_applied ORDER BY 1"}) {
    auto rows = db->query_texts(sql);
    out += "[";
    for (const auto& r : rows ? *rows : std::vector<std::string>{rows.error()})
      out += r + ";";
    out += "]";
  }
  return out;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `command` through the shell and returns its exit status and combined output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string output;
  FILE* child = ::popen((command + " 2>&1").c_str(), "r");
  if (!child) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child))
    output.append(buf, n);
  return {::pclose(child), output};
}

class Recovery : public ::testing::Test {
public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-recovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    // The secondary location under a private state folder of this test.
    for (const char* v : {"LOCALAPPDATA", "XDG_STATE_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    fs::remove_all(root_);
  }

  // Runs this test binary as an unprivileged user: the RecoveryChild case `which` stages a
  // document for, or applies the pending records of, `data` with the given state folder and
  // prints the outcome.
  std::pair<int, std::string> as_nobody(const char* which, const fs::path& data,
                                        const fs::path& state) {
    std::string self = std::string(QUILL_BIN_DIR) + "/archive_tests";
    return shell("env -u LOCALAPPDATA HOME='" + root_.string() + "' XDG_STATE_HOME='" +
                 state.string() + "' QUILL_RECOVERY_CHILD_DATA='" + data.string() +
                 "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                 "' --gtest_filter=RecoveryChild." + which);
  }
  std::pair<int, std::string> stage_as_nobody(const fs::path& data, const fs::path& state) {
    return as_nobody("Stage", data, state);
  }

  fs::path root_, data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

// Only acts as the child of stage_as_nobody.
TEST(RecoveryChild, Stage) {
  const char* data = std::getenv("QUILL_RECOVERY_CHILD_DATA");
  if (!data) GTEST_SKIP() << "runs only as a child process";
  auto staged = archive::recovery_stage_update(data, save_document("child"));
  std::printf("STAGED[%s]\n", staged ? "ok" : staged.error().c_str());
}

TEST(RecoveryChild, Apply) {
  const char* data = std::getenv("QUILL_RECOVERY_CHILD_DATA");
  if (!data) GTEST_SKIP() << "runs only as a child process";
  // As at service start: the schema upgrade first, then the pending records.
  auto upgraded = archive::archive_upgrade_to_v9(fs::path(data) / "player_runs.sqlite3");
  auto applied = upgraded ? archive::recovery_apply_pending(data)
                          : std::expected<void, std::string>(std::unexpected(upgraded.error()));
  std::printf("APPLIED[%s]\n", applied ? "ok" : applied.error().c_str());
}

TEST_F(Recovery, StagingTheSameDocumentTwiceWritesOneRecord) {
  ASSERT_TRUE(archive::recovery_stage_update(data_, save_document("s1")));
  fs::path record = data_ / "update-recovery.json";
  const std::string first = slurp(record);
  auto parsed = json::parse(first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::write_compact(*parsed), first);
  std::vector<std::string> keys;
  for (auto& kv : parsed->as_object())
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "id", "archive", "sha256", "request"}));
  EXPECT_EQ(json::get_string(*parsed, "archive"), core::sha256_hex(fs::canonical(data_).string()));
  EXPECT_EQ(json::get_string(*parsed, "sha256"),
            core::sha256_hex(json::write_compact(save_document("s1"))));
  EXPECT_EQ(mode_of(record), 0600u);

  ASSERT_TRUE(archive::recovery_stage_update(data_, save_document("s1")));
  EXPECT_EQ(slurp(record), first);
  EXPECT_EQ(folder_names(data_), std::vector<std::string>{"update-recovery.json"});
  EXPECT_FALSE(fs::exists(root_ / "state" / "QuillStep" / "Recovery" /
                          std::string(*json::get_string(*parsed, "archive"))));

  auto other = archive::recovery_stage_update(data_, save_document("s2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Previous update recovery must be restored first");
  EXPECT_EQ(slurp(record), first);
}

TEST_F(Recovery, UnwritableDataFolderStagesUnderTheUsersStateFolder) {
  // Data folder: root's, readable by all, writable by nobody else.
  ::chmod(root_.c_str(), 0755);
  ::chmod(data_.c_str(), 0755);
  fs::path state = root_ / "nobody-state";
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);

  auto [status, output] = stage_as_nobody(data_, state);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("STAGED[ok]"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(data_ / "update-recovery.json"));
  const std::string digest = core::sha256_hex(fs::canonical(data_).string());
  fs::path folder = state / "QuillStep" / "Recovery" / digest;
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"update-recovery.json"});
  for (const fs::path& p : {state / "QuillStep", state / "QuillStep" / "Recovery", folder})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  auto record = json::parse(slurp(folder / "update-recovery.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("request"), save_document("child"));

  // Root cannot read it as its own: the record belongs to another user.
  EXPECT_EQ(archive::recovery_read_record(folder / "update-recovery.json", data_).error(),
            kInvalid);

  // Once the user may write the data folder, the next start applies the record from there.
  ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
  auto [applied, applied_output] = as_nobody("Apply", data_, state);
  ASSERT_EQ(applied, 0) << applied_output;
  EXPECT_NE(applied_output.find("APPLIED[ok]"), std::string::npos) << applied_output;
  EXPECT_FALSE(fs::exists(folder / "update-recovery.json"));
  EXPECT_TRUE(fs::is_directory(folder)) << "recovery folders are never deleted";
  const std::string id(record->at("id").as_string());
  EXPECT_EQ(archive_state(data_), "[child;][child:1;][" + id + ";]");
  auto [again, again_output] = as_nobody("Apply", data_, state);
  EXPECT_NE(again_output.find("APPLIED[ok]"), std::string::npos) << again_output;
  EXPECT_EQ(archive_state(data_), "[child;][child:1;][" + id + ";]");
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);

  // With the state folder unwritable as well, both locations' errors are reported in order.
  fs::path locked = root_ / "locked-state";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0755);
  auto [status2, output2] = stage_as_nobody(data_, locked);
  ASSERT_EQ(status2, 0) << output2;
  EXPECT_NE(output2.find("STAGED[Emergency save failed: Permission denied (os error 13); "
                         "Permission denied at path"),
            std::string::npos)
      << output2;
}

TEST_F(Recovery, RecordChecks) {
  ASSERT_TRUE(archive::recovery_stage_update(data_, save_document("s1")));
  fs::path record = data_ / "update-recovery.json";
  const json::value good = *json::parse(slurp(record));
  auto with = [&](const char* key, json::value v) {
    json::value r = good;
    r.as_object()[key] = std::move(v);
    return json::write_compact(r);
  };
  auto without = [&](const char* key) {
    json::value r = good;
    json::erase_keep_order(r.as_object(), key);
    return json::write_compact(r);
  };
  json::value staged_request = good.at("request");
  staged_request.as_object()["staged_full"] = "/tmp/x";
  json::value edited_request = good.at("request");
  edited_request.as_object()["rows"] = json::array();
  const std::string id = std::string(good.at("id").as_string());
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');

  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error; // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as staged", json::write_compact(good), 0600, ""},
      {"pretty", json::write_pretty(good), 0644, ""},
      {"upper-case id", with("id", json::value(upper)), 0600, ""},
      {"32-digit id", with("id", json::value(bare)), 0600, ""},
      {"braced id", with("id", json::value("{" + id + "}")), 0600, ""},
      {"urn id", with("id", json::value("urn:uuid:" + id)), 0600, ""},
      {"version 1.0", with("version", 1.0), 0600, kInvalid},
      {"version 2", with("version", 2), 0600, kInvalid},
      {"missing id", without("id"), 0600, kInvalid},
      {"id not a uuid", with("id", json::value("not-a-uuid")), 0600, kInvalid},
      {"edited request", with("request", edited_request), 0600, kInvalid},
      {"staged telemetry", with("request", staged_request), 0600, kInvalid},
      {"another folder's record", with("archive", json::value(std::string(64, 'a'))), 0600,
       kInvalid},
      {"writable by group", json::write_compact(good), 0620, kInvalid},
      {"writable by others", json::write_compact(good), 0602, kInvalid},
      {"an array", "[1]", 0600, kInvalid},
      {"not JSON", "{\"version\":", 0600, "incomplete JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record, c.text, c.mode);
    auto read = archive::recovery_read_record(record, data_);
    if (c.error.empty())
      EXPECT_TRUE(read) << read.error();
    else
      EXPECT_EQ(read ? std::string("accepted") : read.error(), c.error);
    EXPECT_EQ(slurp(record), c.text) << "a record is never changed by reading";
  }

  // A valid record moved to another data folder, or found there through a link, is refused.
  write_file(record, json::write_compact(good));
  fs::path other = root_ / "other";
  fs::create_directories(other);
  ::chmod(other.c_str(), 0700);
  fs::copy_file(record, other / "update-recovery.json");
  EXPECT_EQ(archive::recovery_read_record(other / "update-recovery.json", other).error(), kInvalid);
  fs::remove(other / "update-recovery.json");
  fs::create_symlink(record, other / "update-recovery.json");
  EXPECT_EQ(archive::recovery_read_record(other / "update-recovery.json", data_).error(), kInvalid);
  // A FIFO in its place is refused without waiting for a writer.
  fs::remove(other / "update-recovery.json");
  ASSERT_EQ(::mkfifo((other / "update-recovery.json").c_str(), 0600), 0);
  EXPECT_EQ(archive::recovery_read_record(other / "update-recovery.json", other).error(), kInvalid);
  // A record in a folder that others may write is refused too.
  ::chmod(data_.c_str(), 0777);
  EXPECT_EQ(archive::recovery_read_record(record, data_).error(), kInvalid);
  ::chmod(data_.c_str(), 0700);
  // A folder owned by another user, holding this user's record.
  ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(archive::recovery_read_record(record, data_).error(), kInvalid);
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
  EXPECT_TRUE(archive::recovery_read_record(record, data_));

  // A record that cannot be read blocks staging with its own text.
  write_file(record, "[1]");
  EXPECT_EQ(archive::recovery_stage_update(data_, save_document("s1")).error(), kInvalid);
  auto missing = archive::recovery_stage_update(root_ / "missing", save_document("s1"));
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(Recovery, ApplyingWritesEachRecordOnceAndKeepsWhatFailed) {
  ASSERT_TRUE(archive::archive_upgrade_to_v9(data_ / "player_runs.sqlite3"));
  ASSERT_TRUE(archive::recovery_stage_update(data_, save_document("first")));
  fs::path primary = data_ / "update-recovery.json";
  const std::string first_text = slurp(primary);
  const json::value first = *json::parse(first_text);
  // A second record in the secondary location, for the same folder, of other data.
  json::value second = first;
  second.as_object()["id"] = "00000000-0000-4000-8000-000000000002";
  second.as_object()["request"] = save_document("second");
  second.as_object()["sha256"] = *archive::recovery_request_digest(&second.at("request"));
  auto paths = archive::recovery_file_paths(data_);
  ASSERT_TRUE(paths);
  fs::path secondary = (*paths)[1];
  EXPECT_EQ(secondary, root_ / "state" / "QuillStep" / "Recovery" /
                           std::string(first.at("archive").as_string()) / "update-recovery.json");
  fs::create_directories(secondary.parent_path());
  ::chmod(secondary.parent_path().c_str(), 0700);
  write_file(secondary, json::write_compact(second));

  // A failing write keeps both records for the next start.
  fs::rename(data_ / "player_runs.sqlite3", data_ / "aside.sqlite3");
  write_file(data_ / "player_runs.sqlite3", std::string(4096, 'x'));
  auto failed = archive::recovery_apply_pending(data_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("not a database"), std::string::npos) << failed.error();
  EXPECT_EQ(slurp(primary), first_text);
  EXPECT_TRUE(fs::exists(secondary));
  fs::rename(data_ / "aside.sqlite3", data_ / "player_runs.sqlite3");

  ASSERT_TRUE(archive::recovery_apply_pending(data_));
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_FALSE(fs::exists(secondary));
  const std::string both = "[first;second;][first:1;second:1;][00000000-0000-4000-8000-"
                           "000000000002;" +
                           std::string(first.at("id").as_string()) + ";]";
  EXPECT_EQ(archive_state(data_), both);

  // A record that was applied already writes nothing, succeeds and goes; nothing pending is no
  // work at all.
  write_file(primary, first_text);
  ASSERT_TRUE(archive::recovery_apply_pending(data_));
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_EQ(archive_state(data_), both);
  ASSERT_TRUE(archive::recovery_apply_pending(data_));

  // A refused record stays and fails the loading with its text.
  write_file(primary, "{\"version\":2}");
  EXPECT_EQ(archive::recovery_apply_pending(data_).error(), kInvalid);
  EXPECT_TRUE(fs::exists(primary));
}

TEST_F(Recovery, MigrationBindsALegacyRecordToTheNewDataFolder) {
  fs::path legacy = root_ / "legacy", dest = root_ / "parent" / "Data";
  fs::create_directories(legacy);
  ::chmod(legacy.c_str(), 0700);
  ASSERT_TRUE(archive::recovery_stage_update(legacy, save_document("pending")));
  const std::string legacy_text = slurp(legacy / "update-recovery.json");

  std::atomic<bool> cancel{false};
  auto migrated = archive::migration_run(legacy, dest, cancel, {});
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(slurp(legacy / "update-recovery.json"), legacy_text);
  auto bound = archive::recovery_read_record(dest / "update-recovery.json", dest);
  ASSERT_TRUE(bound) << bound.error();
  auto original = json::parse(legacy_text);
  EXPECT_EQ(bound->at("id"), original->at("id"));
  EXPECT_EQ(bound->at("request"), original->at("request"));
  auto marker = json::parse(slurp(dest / "quillstep-data-location.json"));
  EXPECT_EQ(marker->at("source_sha256").at("update-recovery.json").as_string(),
            core::sha256_hex(legacy_text));
}

// The storage reserve: allocated whole (a sparse file of its length is replaced), kept as it is
// at the next start, refused where it would leave the volume less than as much again free, and
// given up once.
TEST(StorageReserve, KeptWholeAndGivenUpOnce) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("reserve-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / archive::kStorageReserveFileName;
  const std::uint64_t bytes = 1 << 20;
  auto allocated = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : 0;
  };

  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, bytes); // sparse: holds back nothing
  ASSERT_TRUE(archive::storage_reserve_keep(dir, bytes));
  EXPECT_GE(allocated(), bytes);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  ASSERT_TRUE(archive::storage_reserve_keep(dir, bytes));
  EXPECT_EQ(inode(), first) << "a whole reserve is left as it is";

  EXPECT_TRUE(archive::storage_reserve_release(dir));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(archive::storage_reserve_release(dir));

  auto refused = archive::storage_reserve_keep(dir, std::uint64_t{1} << 60);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(dir);
}
