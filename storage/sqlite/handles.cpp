#include "storage/sqlite/handles.h"

#include "common/error.h"
#include "storage/sqlite/schema.h"

namespace tessarin::storage::sqlite {

void corrupt(const std::string &what) { throw bad_file_error("corrupt database (" + what + ")"); }

void damaged(const std::string &what) {
  throw bad_file_error("damaged project file (the checksum of " + what + " does not match)");
}

void raise(sqlite3 *db, int rc) { throw sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

connection::connection(const std::string &name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw sqlite_error(rc, message);
  }
}

connection::~connection() {
  if (db_) sqlite3_close_v2(db_);
}

void connection::exec(const char *sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(db_, rc);
}

void connection::close() {
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) raise(db_, rc);
  db_ = nullptr;
}

statement::statement(sqlite3 *db, const char *sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) raise(db, rc);
}

void statement::bind(int i, std::string_view text) {
  // Never a null pointer: SQLite would store NULL instead of "".
  check(sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void statement::bind(int i, const std::optional<std::string> &text) {
  if (text) {
    bind(i, std::string_view(*text));
  } else {
    bind_null(i);
  }
}

bool statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(db_, rc);
}

void statement::run() {
  while (step()) {
  }
  reset();
}

void statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t statement::integer(int col, const char *what) const {
  if (type(col) != SQLITE_INTEGER) corrupt(std::string(what) + " is not an integer");
  return sqlite3_column_int64(stmt_, col);
}

ea_t statement::address(int col, const char *what) const {
  int64_t v = integer(col, what);
  if (v < 0 || static_cast<uint64_t>(v) >= address_space) corrupt(std::string(what) + " is not a 32-bit address");
  return static_cast<ea_t>(v);
}

std::string statement::text(int col, const char *what) const {
  if (type(col) != SQLITE_TEXT) corrupt(std::string(what) + " is not text");
  auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> statement::optional_text(int col, const char *what) const {
  if (type(col) == SQLITE_NULL) return std::nullopt;
  return text(col, what);
}

}  // namespace tessarin::storage::sqlite
