// The archive's small layer over SQLite: a connection and a prepared statement as RAII types, the
// five column value types, online backup, and the one-row queries. Every failure is SQLite's own
// message for the connection, unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::archive {

using Bytes = std::vector<std::uint8_t>;

// NULL, INTEGER, REAL, TEXT, BLOB.
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

template <class T> using Expected = std::expected<T, std::string>;

// A path as an SQLite URI ("file:" and the percent-encoded path, then `query`), so that nothing
// in a path can choose a URI parameter: connections are always opened in URI mode.
std::string sqlite_uri(const std::filesystem::path& path, std::string_view query = {});

class Statement;

class Db {
public:
  enum class Mode { ReadOnly, ReadWrite, Create };
  // Opens `path` (as a URI, see sqlite_uri) in the given mode. The busy timeout is not set here.
  static Expected<Db> open(const std::filesystem::path& path, Mode mode);

  Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closing with a transaction open abandons it.
  ~Db();

  sqlite3* get() const { return db_; }
  std::string error_text() const;

  Expected<void> busy_timeout_ms(int ms);
  // Runs one or more statements without results.
  Expected<void> exec(const std::string& sql);
  Expected<Statement> prepare(std::string_view sql);
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  // Rolls back when a transaction is open; a failure of the rollback is ignored.
  void rollback_quietly();
  std::int64_t total_changes() const { return sqlite3_total_changes64(db_); }

  // First column of the first row as an integer / a text; a missing row gives 0 / "".
  Expected<std::int64_t> query_int(std::string_view sql);
  Expected<std::string> query_text(std::string_view sql);
  // The first column of every row, as texts.
  Expected<std::vector<std::string>> query_texts(std::string_view sql);

  // Copies database "main" of `source` into "main" of this connection with SQLite's online
  // backup, `pages` per step with a 1 ms pause between steps.
  Expected<void> backup_from(Db& source, int pages = 256);

private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
public:
  Statement(Statement&& other) noexcept : st_(other.st_), db_(other.db_) { other.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  // Parameters are numbered from 1.
  Expected<void> bind(int index, const ColumnValue& v);
  Expected<void> bind_int(int index, std::int64_t v);
  Expected<void> bind_text(int index, std::string_view v);
  Expected<void> bind_blob(int index, std::span<const std::uint8_t> v);
  // Steps once: true with a row, false when done.
  Expected<bool> step();
  // Steps to the end, ignoring rows.
  Expected<void> run();
  // Resets for the next binding (keeps the bindings).
  void reset() { sqlite3_reset(st_); }

  int column_count() const { return sqlite3_column_count(st_); }
  const char* column_name(int i) const { return sqlite3_column_name(st_, i); }
  int column_type(int i) const { return sqlite3_column_type(st_, i); }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
  double column_double(int i) const { return sqlite3_column_double(st_, i); }
  std::string column_text(int i) const;
  std::span<const std::uint8_t> column_blob(int i) const;

private:
  friend class Db;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  Expected<void> check(int rc);
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

} // namespace quill::archive
