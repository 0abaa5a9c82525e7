/*
 * Opens SQLite connections through percent-encoded URIs, runs SQL on them and hands results back
 * as C++ values. A Db prepares a Statement, which is bound first and then stepped row by row; the
 * small query methods do all of that in one call. A Statement borrows the connection's handle to
 * fetch error messages, so use it while its Db is open. Failures come back as text copied at once,
 * before a later call on the connection can replace it.
 */
#include "archive/sqlite.hpp"

#include <chrono>
#include <thread>

namespace quill::archive {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For example "/a
// b?c" gives "file:/a%20b%3Fc": the space is 0x20 and the "?" is 0x3F, so it cannot start the
// query part.
std::string sqlite_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  // "file://" would start an authority: a path beginning with "//" keeps it as a path.
  if (uri.starts_with("file://")) uri.insert(5, "//");
  if (!query.empty()) {
    uri.push_back('?');
    uri.append(query);
  }
  return uri;
}

Expected<Db> Db::open(const std::filesystem::path& path, Mode mode) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one Db
  // at the same time.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
  case Mode::ReadOnly:
    flags |= SQLITE_OPEN_READONLY;
    break;
  case Mode::ReadWrite:
    flags |= SQLITE_OPEN_READWRITE;
    break;
  case Mode::Create:
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    break;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqlite_uri(path).c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is looked at: a failed open can still return a handle, and
  // the destructor then closes it. The message is copied out while that handle is alive.
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? std::string(sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(rc));
    return std::unexpected(text);
  }
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

// The old connection is closed first; without the self-check, moving a Db onto itself would close
// the handle it keeps.
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// A moved-from Db holds null, which sqlite3_close_v2 accepts. If statements are still alive, it
// puts off the real close until the last one is finalized.
Db::~Db() { sqlite3_close_v2(db_); }

std::string Db::error_text() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

Expected<void> Db::busy_timeout_ms(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

Expected<void> Db::exec(const std::string& sql) {
  char* message = nullptr;
  // SQLite allocates the message, so it is copied and then released with sqlite3_free, which
  // accepts null.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

Expected<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed along, so the view needs no terminating zero. Only the first statement in
  // the text is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(error_text());
  }
  return Statement(st, db_);
}

void Db::rollback_quietly() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Expected<std::int64_t> Db::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_int(0) : 0;
}

Expected<std::string> Db::query_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_text(0) : std::string();
}

Expected<std::vector<std::string>> Db::query_texts(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  // An error part way through discards the rows gathered so far; the caller gets all of them or
  // none.
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->column_text(0));
  }
}

Expected<void> Db::backup_from(Db& source, int pages) {
  sqlite3_backup* b = sqlite3_backup_init(db_, "main", source.get(), "main");
  if (!b) return std::unexpected(error_text());
  int rc;
  // SQLITE_OK means pages remain, and BUSY or LOCKED can be tried again; other codes end the loop.
  // With 256 pages a step, a source of 1,000 pages takes steps of 256, 256, 256 and 232.
  while ((rc = sqlite3_backup_step(b, pages)) == SQLITE_OK || rc == SQLITE_BUSY ||
         rc == SQLITE_LOCKED)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must run after a failed copy too, since it releases the backup object.
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

Expected<void> Statement::check(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  return {};
}

Expected<void> Statement::bind(int index, const ColumnValue& v) {
  return std::visit(
      [&](const auto& x) -> Expected<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return check(sqlite3_bind_null(st_, index));
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return bind_int(index, x);
        else if constexpr (std::is_same_v<T, double>)
          return check(sqlite3_bind_double(st_, index, x));
        else if constexpr (std::is_same_v<T, std::string>)
          return bind_text(index, x);
        else
          return bind_blob(index, x);
      },
      v);
}

Expected<void> Statement::bind_int(int index, std::int64_t v) {
  return check(sqlite3_bind_int64(st_, index, v));
}

Expected<void> Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // step.
  return check(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Expected<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob stays a BLOB, never NULL.
  static const std::uint8_t kEmpty = 0;
  // An empty span may carry a null pointer, which SQLite would bind as NULL; the address of kEmpty
  // prevents that.
  return check(
      sqlite3_bind_blob64(st_, index, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}

Expected<bool> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Expected<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::column_text(int i) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. NULL reads as an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
}

// The span points into SQLite's memory and ends with the next step, reset or destruction of the
// statement; copy it to keep it.
std::span<const std::uint8_t> Statement::column_blob(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
}

} // namespace quill::archive
