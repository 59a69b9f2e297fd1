// Thin owners of SQLite's handles, and the two errors a project file's code
// throws: SQLite's own, and a damaged file's.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernel/database.h"

namespace tessarin::storage::sqlite {

// An error from SQLite itself; loading and saving word it differently.
struct sqlite_error : std::runtime_error {
  sqlite_error(int rc, const std::string &message) : std::runtime_error(message), code(rc) {}
  int code;
};

// Throws the bad-file error for a file that is ours but damaged.
[[noreturn]] void corrupt(const std::string &what);
// Throws the bad-file error for content whose checksum does not match.
[[noreturn]] void damaged(const std::string &what);
[[noreturn]] void raise(sqlite3 *db, int rc);

class connection {
 public:
  connection(const std::string &name, int flags);
  ~connection();
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  sqlite3 *get() const { return db_; }

  // Only for fixed SQL: nothing from the database goes through here.
  void exec(const char *sql);

  // Closing is where the last pages reach the file, so it can fail.
  void close();

 private:
  sqlite3 *db_ = nullptr;
};

class statement {
 public:
  statement(sqlite3 *db, const char *sql);
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement &) = delete;
  statement &operator=(const statement &) = delete;

  void bind(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bind_null(int i) { check(sqlite3_bind_null(stmt_, i)); }
  void bind(int i, std::string_view text);
  void bind(int i, const std::optional<std::string> &text);
  void bind_blob(int i, const void *data, size_t size) {
    check(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_STATIC));
  }

  // True for a row, false when done.
  bool step();
  void run();
  void reset();

  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  sqlite3_stmt *get() const { return stmt_; }

  // Column readers for an untrusted file: a value of the wrong type or
  // range is corrupt, named by `what`.
  int64_t integer(int col, const char *what) const;
  ea_t address(int col, const char *what) const;
  std::string text(int col, const char *what) const;
  std::optional<std::string> optional_text(int col, const char *what) const;

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

}  // namespace tessarin::storage::sqlite
