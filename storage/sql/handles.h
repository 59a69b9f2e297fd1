// Thin owners of SQLite's handles, shared by the project file and the corpus
// file. Every failure throws sql::error with SQLite's code and message; each
// file format words it for its users.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessarin::sql {

struct error : std::runtime_error {
  error(int rc, const std::string &message) : std::runtime_error(message), code(rc) {}
  int code;
};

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

  // For a file that may be hostile: no schema-borne code, views or
  // triggers, no writes to the schema.
  void defend();

  // Closing is where the last pages reach the file, so it can fail.
  void close();

 private:
  sqlite3 *db_ = nullptr;
};

class statement {
 public:
  statement(sqlite3 *db, const char *sql);
  statement(const connection &c, const char *sql) : statement(c.get(), sql) {}
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement &) = delete;
  statement &operator=(const statement &) = delete;

  statement &bind(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  statement &bind_null(int i) { return check(sqlite3_bind_null(stmt_, i)); }
  // The text is copied: a temporary may be bound.
  statement &bind(int i, std::string_view text);
  // Text that stays in place, unchanged, until the statement's next reset
  // (run() resets it): not copied.
  statement &bind_in_place(int i, std::string_view text);
  statement &bind(int i, const std::optional<std::string> &text);
  // The blob is not copied: it must outlive the step.
  statement &bind_blob(int i, const void *data, size_t size) {
    return check(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_STATIC));
  }

  // True for a row, false when done.
  bool step();
  void run();
  void reset();

  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  sqlite3_stmt *get() const { return stmt_; }

  // Column readers for an untrusted file: a value of the wrong type throws
  // (SQLITE_MISMATCH), naming the value by `what`.
  int64_t integer(int col, const char *what = "a value") const;
  std::string text(int col, const char *what = "a value") const;
  std::optional<std::string> optional_text(int col, const char *what = "a value") const;

 private:
  statement &check(int rc) {
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class transaction {
 public:
  explicit transaction(connection &c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }
  ~transaction() {
    if (!done_) sqlite3_exec(c_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  transaction(const transaction &) = delete;
  transaction &operator=(const transaction &) = delete;
  void commit() {
    c_.exec("COMMIT");
    done_ = true;
  }

 private:
  connection &c_;
  bool done_ = false;
};

}  // namespace tessarin::sql
