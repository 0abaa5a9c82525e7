/*
 * Runs the SQLite statements behind research consent and the per-lap upload jobs, and reads
 * complete laps out of the run archive. Functions that touch the queue database go through
 * research_queue_open, which creates the tables and brings stored `since` texts into one form, so
 * the statements after it can rely on both. A job row starts as 'new', is handed out by
 * research_job_next_due, and is then pushed back by research_job_retry_later or moved on by
 * research_job_apply_answer. Owner and generation together select jobs and scanned sessions, so
 * rows of another generation stay out of sight without being deleted.
 */
#include "community/research_queue.hpp"

#include "core/uuid_text.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "progression/keys.hpp"
#include "service/projections.hpp"
#include "sessions/values.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace quill::community {

namespace {

namespace fs = std::filesystem;
using archive::Db;

// The schema batch as it is stored in the database's own record of its tables.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS policy(owner TEXT PRIMARY KEY, generation TEXT NOT NULL, "
    "enabled INTEGER NOT NULL, since TEXT NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS scanned(owner TEXT NOT NULL,generation TEXT NOT "
    "NULL,session TEXT NOT NULL,PRIMARY KEY(owner,generation,session));\n"
    "        CREATE TABLE IF NOT EXISTS queue(id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
    "generation TEXT NOT NULL,\n"
    "            session TEXT NOT NULL, lap INTEGER NOT NULL, status TEXT NOT NULL DEFAULT "
    "'new', retry_at INTEGER NOT NULL DEFAULT 0,\n"
    "            attempts INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', "
    "UNIQUE(owner,generation,session,lap));\n"
    "        CREATE INDEX IF NOT EXISTS queue_due ON queue(owner,generation,status,retry_at);";

// Inserts an owner's policy or overwrites the existing row. `policy.generation` in the CASE is the
// value before the update, so storing the same generation again, even with `enabled` flipped,
// keeps the original `since`, while a different generation starts at the new instant.
constexpr std::string_view kPolicyUpsert =
    "INSERT INTO policy VALUES(?,?,?,?) ON CONFLICT(owner) DO UPDATE SET "
    "generation=excluded.generation,\n"
    "        enabled=excluded.enabled, since=CASE WHEN policy.generation=excluded.generation "
    "THEN policy.since ELSE excluded.since END";

// Used both as the column list of the archive query and as the member names of a candidate, so an
// entry must be a real column of `sessions`. `session_id` has to stay first:
// research_candidate_sessions checks the type of column 0 before it reads that member as a string.
constexpr std::array<std::string_view, 10> kCandidateColumns = {
    "session_id",   "track_name",       "car_id",      "car_name",
    "car_category", "recording_source", "imported_at", "catalog_publication_id",
    "status",       "started_at"};

// T must be spelled out at the call, because the error alone does not tell which QueueResult is
// meant.
template <class T> std::expected<T, ApiError> fail() {
  return std::unexpected(research_queue_error());
}

// Wall-clock seconds, not a steady clock: retry_at is stored in the file and must still mean the
// same after a restart.
std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Every field has a fixed width and is zero-padded, so for four-digit years comparing two of these
// texts as strings also compares the instants. The MIN(since, ...) in research_guest_adopt depends
// on that.
std::string instant_text(const sessions::Instant& at) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{at.days}}};
  const std::int64_t ns = at.nanos_of_day;
  const std::int64_t secs = ns / 1'000'000'000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                static_cast<long long>(ns % 1'000'000'000));
  return buf;
}

// The two checks of a research state before anything is stored: `enabled` a boolean, and an
// enabled state's generation a UUID. Gives (generation, enabled).
QueueResult<std::pair<std::string, bool>> checked_state(const json::value& state) {
  const auto enabled = json::get_bool(state, "enabled");
  if (!enabled) return fail<std::pair<std::string, bool>>();
  const auto generation = json::get_string(state, "generation");
  // A missing generation becomes an empty text, which passes for a disabled state: {"enabled":
  // false} gives ("", false). The text is returned as it was received, not in canonical spelling,
  // which keeps it equal to what state_generation reads from the same object.
  std::string gen = generation ? std::string(*generation) : std::string();
  if (*enabled && !core::uuid_canonical_text(gen)) return fail<std::pair<std::string, bool>>();
  return std::pair{std::move(gen), *enabled};
}

std::string state_generation(const json::value& state) {
  auto g = json::get_string(state, "generation");
  return g ? std::string(*g) : std::string();
}

QueueResult<Db> open_archive(const fs::path& folder) {
  const fs::path path = folder / "player_runs.sqlite3";
  std::error_code ec;
  // With the error code overload a failed lookup reads as "not a regular file", so a missing
  // archive ends in the common error instead of an exception.
  if (!fs::is_regular_file(path, ec)) return fail<Db>();
  auto db = Db::open(path, Db::Mode::ReadOnly);
  if (!db || !db->busy_timeout_ms(5000)) return fail<Db>();
  return std::move(*db);
}

// Turns one column of the current row into JSON by its stored type, since SQLite types belong to
// the value and not to the column. NULL and blobs both become null.
json::value column_json(const archive::Statement& st, int i) {
  switch (st.column_type(i)) {
  case SQLITE_INTEGER:
    return st.column_int(i);
  case SQLITE_FLOAT: {
    const double d = st.column_double(i);
    // JSON has no spelling for infinity or NaN, so those become null.
    return std::isfinite(d) ? json::value(d) : json::value(nullptr);
  }
  case SQLITE_TEXT:
    // SQLite does not check that stored text is valid UTF-8; bad bytes are replaced so that the
    // JSON string stays well formed.
    return json::string(platform::utf8_with_replacement(st.column_text(i)));
  default:
    return nullptr;
  }
}

} // namespace

ApiError research_queue_error() { return ApiError{503, "research_queue_unavailable"}; }

std::string research_since_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr std::int64_t kDay = 86'400'000'000'000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative rest.
  // Borrowing one day repairs it: -1 ns gives days 0 and rest -1, then days -1 and rest
  // 86'399'999'999'999, the last nanosecond of the day before.
  std::int64_t days = ns / kDay, rest = ns % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return instant_text(sessions::Instant{days, rest});
}

// Creates the file if needed and applies the schema on each open, which changes nothing once the
// tables exist. It then rewrites policy instants that are valid but written in another form, such
// as one with fewer fraction digits.
QueueResult<Db> research_queue_open(const fs::path& folder) {
  auto db = Db::open(folder / kResearchQueueFile, Db::Mode::Create);
  if (!db) return fail<Db>();
  if (!db->busy_timeout_ms(5000) || !db->exec(std::string(kSchema))) return fail<Db>();
  auto select = db->prepare("SELECT owner,since FROM policy");
  if (!select) return fail<Db>();
  // The rows are read to the end before the first update, so the loop below does not change the
  // table while the select is still walking it.
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = select->step();
    if (!row) return fail<Db>();
    if (!*row) break;
    rows.emplace_back(select->column_text(0), select->column_text(1));
  }
  for (const auto& [owner, since] : rows) {
    const auto parsed = sessions::parse_timestamp_text(since);
    // A text that does not parse stays as it is and does not make the open fail.
    if (!parsed) continue;
    const std::string canonical = instant_text(*parsed);
    if (canonical == since) continue;
    // Matching on the old `since` as well leaves the row alone if another connection has changed
    // it since the select.
    auto update = db->prepare("UPDATE policy SET since=? WHERE owner=? AND since=?");
    if (!update || !update->bind_text(1, canonical) || !update->bind_text(2, owner) ||
        !update->bind_text(3, since) || !update->run())
      return fail<Db>();
  }
  return std::move(*db);
}

QueueResult<void> research_policy_store(const fs::path& folder, std::string_view owner,
                                        const json::value& state) {
  auto checked = checked_state(state);
  if (!checked) return std::unexpected(checked.error());
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  // Computed for each store, but the upsert keeps it only for a new owner or a changed generation.
  const std::string since = research_since_text(std::chrono::system_clock::now());
  auto st = db->prepare(kPolicyUpsert);
  if (!st || !st->bind_text(1, owner) || !st->bind_text(2, checked->first) ||
      !st->bind_int(3, checked->second ? 1 : 0) || !st->bind_text(4, since) || !st->run())
    return fail<void>();
  return {};
}

// A compare-and-set on the policy: the row changes only while it is still enabled and still
// carries `expected`. A late refresh therefore cannot overwrite a consent that was switched off or
// replaced in the meantime; in that case no row matches and nothing is written.
QueueResult<void> research_policy_refresh(const fs::path& folder, std::string_view owner,
                                          std::string_view expected, const json::value& state) {
  auto checked = checked_state(state);
  if (!checked) return std::unexpected(checked.error());
  const std::string since = research_since_text(std::chrono::system_clock::now());
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  // The right-hand sides see the row as it was before the update, so the CASE compares the old
  // generation with the new one. That is why the new generation is bound twice, as parameters 1
  // and 3.
  auto st = db->prepare("UPDATE policy SET generation=?,enabled=?,since=CASE WHEN generation=? "
                        "THEN since ELSE ? END WHERE owner=? AND generation=? AND enabled=1");
  if (!st || !st->bind_text(1, checked->first) || !st->bind_int(2, checked->second ? 1 : 0) ||
      !st->bind_text(3, checked->first) || !st->bind_text(4, since) || !st->bind_text(5, owner) ||
      !st->bind_text(6, expected) || !st->run())
    return fail<void>();
  return {};
}

QueueResult<std::optional<ResearchPolicy>> research_policy_active(const fs::path& folder,
                                                                  std::string_view owner) {
  // Only looking: a folder without the database has no policy, and none is created.
  std::error_code ec;
  const fs::file_status found = fs::status(folder / kResearchQueueFile, ec);
  // A status lookup that fails for another reason is also answered with "no policy" rather than an
  // error.
  if (ec || !fs::exists(found)) return std::optional<ResearchPolicy>{};
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare("SELECT generation,since FROM policy WHERE owner=? AND enabled=1");
  if (!st || !st->bind_text(1, owner)) return fail<std::optional<ResearchPolicy>>();
  auto row = st->step();
  if (!row) return fail<std::optional<ResearchPolicy>>();
  // `owner` is the primary key, so there is at most one row, and a disabled policy looks the same
  // as an absent one.
  if (!*row) return std::optional<ResearchPolicy>{};
  return std::optional<ResearchPolicy>{ResearchPolicy{st->column_text(0), st->column_text(1)}};
}

// Hands the guest's research work over to an account. The account's policy is stored first,
// through its own connection, because the first update below needs that row to exist. The moves
// then run in one transaction; if one fails they are rolled back together, while the policy stored
// before them remains.
QueueResult<void> research_guest_adopt(const fs::path& folder, std::string_view owner,
                                       const json::value& state) {
  if (auto stored = research_policy_store(folder, owner, state); !stored) return stored;
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  if (!db->exec("BEGIN DEFERRED")) return fail<void>();
  // Returning false from any step leads to the single rollback below, so a new step must report
  // its failure the same way.
  auto steps = [&]() -> bool {
    const std::string generation = state_generation(state);
    const auto enabled = json::get_bool(state, "enabled");
    if (enabled && *enabled) {
      // Takes the earlier of the two instants, so sessions driven as guest under the same consent
      // stay in range. Without a guest row of this generation the subquery is NULL; COALESCE then
      // falls back to the account's own `since`, because MIN with a NULL argument would give NULL
      // in a NOT NULL column.
      auto a = db->prepare("UPDATE policy SET since=MIN(since,COALESCE((SELECT since FROM policy "
                           "WHERE owner='guest' AND generation=?),since)) WHERE owner=?");
      if (!a || !a->bind_text(1, generation) || !a->bind_text(2, owner) || !a->run()) return false;
      // Jobs are moved and keep their id, status and retry time, whereas the scanned marks below
      // are copied and the guest's own marks stay.
      auto b = db->prepare("UPDATE queue SET owner=? WHERE owner='guest' AND generation=?");
      if (!b || !b->bind_text(1, owner) || !b->bind_text(2, generation) || !b->run()) return false;
      auto c = db->prepare("INSERT OR IGNORE INTO scanned SELECT ?,generation,session FROM "
                           "scanned WHERE owner='guest' AND generation=?");
      if (!c || !c->bind_text(1, owner) || !c->bind_text(2, generation) || !c->run()) return false;
    }
    // Runs for a disabled state too: the guest policy is switched off in either case, and only the
    // takeover of its work depends on `enabled`.
    return db->exec("UPDATE policy SET enabled=0 WHERE owner='guest'") && db->exec("COMMIT");
  };
  if (!steps()) {
    (void)db->exec("ROLLBACK");
    return fail<void>();
  }
  return {};
}

QueueResult<json::object> research_queue_counts(const fs::path& folder, std::string_view owner,
                                                std::string_view generation) {
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  json::object counts;
  // Set up front so the three members are present even when the owner has no jobs.
  counts["pending"] = 0;
  counts["done"] = 0;
  counts["failed"] = 0;
  auto st = db->prepare(
      "SELECT status,COUNT(*) FROM queue WHERE owner=? AND generation=? GROUP BY status");
  if (!st || !st->bind_text(1, owner) || !st->bind_text(2, generation)) return fail<json::object>();
  for (;;) {
    auto row = st->step();
    if (!row) return fail<json::object>();
    if (!*row) break;
    std::string status = st->column_text(0);
    // 'new' and 'queued' arrive as separate groups but share one counter, so the count is added to
    // what is there: 3 new and 2 queued give pending 5.
    const std::string key = status == "new" || status == "queued" ? "pending" : status;
    const json::value* had = counts.if_contains(key);
    const std::int64_t before = had ? json::as_int(*had).value_or(0) : 0;
    counts[key] = before + st->column_int(1);
  }
  return counts;
}

QueueResult<std::set<std::string>> research_scanned_sessions(const fs::path& folder,
                                                             std::string_view owner,
                                                             std::string_view generation) {
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare("SELECT session FROM scanned WHERE owner=? AND generation=?");
  if (!st || !st->bind_text(1, owner) || !st->bind_text(2, generation))
    return fail<std::set<std::string>>();
  std::set<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail<std::set<std::string>>();
    if (!*row) break;
    out.insert(st->column_text(0));
  }
  return out;
}

QueueResult<void> research_scanned_mark(const fs::path& folder, std::string_view owner,
                                        std::string_view generation, std::string_view session) {
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  // Marking a session twice is harmless: the three columns form the primary key and the second
  // insert is ignored.
  auto st = db->prepare("INSERT OR IGNORE INTO scanned VALUES(?,?,?)");
  if (!st || !st->bind_text(1, owner) || !st->bind_text(2, generation) ||
      !st->bind_text(3, session) || !st->run())
    return fail<void>();
  return {};
}

QueueResult<void> research_job_enqueue(const fs::path& folder, std::string_view owner,
                                       std::string_view generation, std::string_view session,
                                       std::int64_t lap) {
  return research_job_enqueue_laps(folder, owner, generation, session, {lap});
}

QueueResult<void> research_job_enqueue_laps(const fs::path& folder, std::string_view owner,
                                            std::string_view generation, std::string_view session,
                                            const std::vector<std::int64_t>& laps) {
  // Returns before the open, so an empty list does not create the database.
  if (laps.empty()) return {};
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  // A lap already queued for the same owner, generation and session hits the UNIQUE constraint and
  // is skipped. The existing job keeps its id, status and attempts, so enqueuing again does not
  // restart finished work.
  auto st =
      db->prepare("INSERT OR IGNORE INTO queue(id,owner,generation,session,lap) VALUES(?,?,?,?,?)");
  if (!st) return fail<void>();
  // One transaction for a session's laps: one write to disk instead of one per lap.
  const bool batch = laps.size() > 1;
  if (batch && !db->exec("BEGIN")) return fail<void>();
  for (std::int64_t lap : laps) {
    auto id = platform::random_uuid_v4();
    // The statement is reused for the next lap; SQLite refuses new bindings on a statement that
    // has been stepped and not reset.
    st->reset();
    if (!id || !st->bind_text(1, *id) || !st->bind_text(2, owner) ||
        !st->bind_text(3, generation) || !st->bind_text(4, session) || !st->bind_int(5, lap) ||
        !st->run()) {
      if (batch) db->rollback_quietly();
      return fail<void>();
    }
  }
  if (batch && !db->exec("COMMIT")) {
    db->rollback_quietly();
    return fail<void>();
  }
  return {};
}

// Gives the oldest job whose waiting time is over, or none. Reading it does not reserve it: the
// row stays due until research_job_retry_later or research_job_apply_answer changes it.
QueueResult<std::optional<ResearchJob>>
research_job_next_due(const fs::path& folder, std::string_view owner, std::string_view generation) {
  using R = std::optional<ResearchJob>;
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  const std::int64_t now = now_seconds();
  // Ids are random, so rowid supplies the insertion order. 'queued' jobs are handed out again as
  // well, because the service had accepted them without reporting an end state.
  auto st = db->prepare("SELECT id,session,lap,status FROM queue WHERE owner=? AND generation=? "
                        "AND status IN ('new','queued') AND retry_at<=? ORDER BY rowid LIMIT 1");
  if (!st || !st->bind_text(1, owner) || !st->bind_text(2, generation) || !st->bind_int(3, now))
    return fail<R>();
  auto row = st->step();
  if (!row) return fail<R>();
  if (!*row) return R{};
  auto id = core::uuid_canonical_text(st->column_text(0));
  if (!id) return fail<R>();
  return R{ResearchJob{std::move(*id), st->column_text(1), st->column_int(2)}};
}

// Doubles from two minutes up to one hour: 0 earlier failures give 60 * 2 = 120 s, 4 give 60 * 32
// = 1920 s, and 5 give 3840, cut to 3600. Capping the exponent at 6 keeps the shift small for
// large counts, and a negative count ends at 60 s or more.
std::int64_t research_retry_delay_s(std::int64_t attempts) {
  const std::int64_t n = attempts + 1 < 6 ? std::max<std::int64_t>(attempts + 1, 0) : 6;
  return std::min<std::int64_t>(60 * (std::int64_t{1} << n), 3600);
}

QueueResult<void> research_job_retry_later(const fs::path& folder, const ResearchJob& job,
                                           std::string_view error) {
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  auto id = core::uuid_canonical_text(job.id);
  // An id that is not a UUID is looked up as it stands.
  const std::string key = id ? *id : job.id;
  auto select = db->prepare("SELECT attempts FROM queue WHERE id=?");
  if (!select || !select->bind_text(1, key)) return fail<void>();
  auto row = select->step();
  // An unknown job is a failure here, not a silent success.
  if (!row || !*row) return fail<void>();
  const std::int64_t attempts = select->column_int(0);
  // The status is left alone, so the job is offered again once retry_at passes. The delay comes
  // from the count before this failure, as research_retry_delay_s expects.
  auto st = db->prepare("UPDATE queue SET attempts=attempts+1,retry_at=?,error=? WHERE id=?");
  if (!st || !st->bind_int(1, now_seconds() + research_retry_delay_s(attempts)) ||
      !st->bind_text(2, error) || !st->bind_text(3, key) || !st->run())
    return fail<void>();
  return {};
}

// Translates the service's record status into the queue's own. The status and the record id are
// checked before the database is opened, so an answer that is not understood or belongs to another
// record leaves the job unchanged.
QueueResult<void> research_job_apply_answer(const fs::path& folder, const ResearchJob& job,
                                            const json::object& answer) {
  const json::value whole(answer);
  const auto status = json::get_string(whole, "status");
  if (!status) return fail<void>();
  std::string_view next;
  if (*status == "stored" || *status == "evicted")
    next = "done";
  else if (*status == "failed")
    next = "failed";
  else if (*status == "queued" || *status == "receiving" || *status == "processing")
    next = "queued";
  else
    return fail<void>();
  auto id = core::uuid_canonical_text(job.id);
  const auto record = json::get_string(whole, "record_id");
  // The comparison is exact, so the service must send the id in lower-case hyphenated form.
  if (!id || !record || *record != *id) return fail<void>();
  const auto error = json::get_string(whole, "error");
  auto db = research_queue_open(folder);
  if (!db) return std::unexpected(db.error());
  // An understood answer clears the failure count, so a later failure starts again at the shortest
  // delay. The 60 seconds matter for 'queued' jobs; 'done' and 'failed' ones are not picked by
  // research_job_next_due.
  auto st = db->prepare("UPDATE queue SET status=?,retry_at=?,attempts=0,error=? WHERE id=?");
  if (!st || !st->bind_text(1, next) || !st->bind_int(2, now_seconds() + 60) ||
      !st->bind_text(3, error ? *error : std::string_view("")) || !st->bind_text(4, *id) ||
      !st->run())
    return fail<void>();
  return {};
}

QueueResult<std::vector<json::object>> research_candidate_sessions(const fs::path& folder,
                                                                   std::string_view since) {
  using R = std::vector<json::object>;
  auto db = open_archive(folder);
  if (!db) return std::unexpected(db.error());
  const auto since_at = sessions::parse_timestamp_text(since);
  if (!since_at) return fail<R>();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kCandidateColumns.size(); ++i) {
    if (i) sql += ',';
    sql += kCandidateColumns[i];
  }
  sql += " FROM sessions ORDER BY started_at DESC";
  auto st = db->prepare(sql);
  if (!st) return fail<R>();
  std::vector<json::value> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail<R>();
    if (!*row) break;
    // Guards the as_string() call below, which would throw on a value that is not a string.
    if (st->column_type(0) != SQLITE_TEXT) return fail<R>();
    json::object candidate;
    for (int i = 0; i < static_cast<int>(kCandidateColumns.size()); ++i)
      candidate[kCandidateColumns[i]] = column_json(*st, i);
    rows.emplace_back(std::move(candidate));
  }
  // The refs hold pointers into `rows`, so they are built after the last row was added; growing
  // the vector later would leave them dangling. The sessions that pass the filter are copied out
  // before `rows` goes away.
  std::vector<service::SessionRef> refs;
  refs.reserve(rows.size());
  for (const json::value& row : rows)
    refs.emplace_back(row.at("session_id").as_string(), &row);
  R out;
  for (const service::SessionRef& kept : service::sessions_started_since(refs, *since_at))
    out.push_back(kept.second->as_object());
  return out;
}

// Decides for one candidate whether its laps may be queued. It applies the same start-time filter
// as research_candidate_sessions, through a list of one. A missing or unlisted status, or a
// `since` that does not parse, makes it ineligible.
bool research_session_eligible(const json::object& candidate, std::string_view since) {
  const json::value row(candidate);
  if (!progression::session_counts_for_progression(row)) return false;
  const auto status = json::get_string(row, "status");
  if (!status || (*status != "grid" && *status != "paused" && *status != "running" &&
                  *status != "finished" && *status != "interrupted"))
    return false;
  const auto since_at = sessions::parse_timestamp_text(since);
  if (!since_at) return false;
  // The id is left empty because only the row is passed on for the check and the result is merely
  // tested for emptiness.
  const service::SessionRef ref{std::string_view(), &row};
  return !service::sessions_started_since(std::span(&ref, 1), *since_at).empty();
}

QueueResult<std::vector<std::int64_t>> research_session_laps(const fs::path& folder,
                                                             std::string_view session_id) {
  using R = std::vector<std::int64_t>;
  auto db = open_archive(folder);
  if (!db) return std::unexpected(db.error());
  // A lap must both appear in full_laps and not be flagged partial. A session without such laps
  // gives an empty list, not an error.
  auto st = db->prepare("SELECT l.lap_number FROM laps l JOIN full_laps f "
                        "USING(session_id,lap_number) WHERE l.session_id=? AND l.is_partial=0 "
                        "ORDER BY l.lap_number");
  if (!st || !st->bind_text(1, session_id)) return fail<R>();
  R out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail<R>();
    if (!*row) break;
    out.push_back(st->column_int(0));
  }
  return out;
}

} // namespace quill::community
