/*
 * Opens, runs and closes SQLite connections and prepared statements, throwing sql::error when a
 * checked call fails. A statement borrows the connection's handle, also for its error messages, so
 * the connection object must stay open while statements are in use. The expected order is bind,
 * step while it returns true, read columns while a row is current, then reset before binding
 * again.
 */
#include "storage/sql/handles.h"

namespace tessarin::sql {

void raise(sqlite3 *db, int rc) { throw error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

connection::connection(const std::string &name, int flags) {
  // Threads would otherwise meet at one lock on every allocation, for
  // statistics nobody reads. Only before SQLite's first use; later it is
  // refused, and costs only time.
  static const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_statistics_off;
  // EXRESCODE makes results carry extended codes, so a caller looking for a primary code must
  // compare code & 0xff.
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before closing. A throwing constructor
    // gets no destructor call, hence the close here.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw error(rc, message);
  }
}

connection::~connection() {
  if (db_) sqlite3_close_v2(db_);
}

void connection::exec(const char *sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(db_, rc);
}

void connection::defend() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

void connection::close() {
  // Unlike the destructor's sqlite3_close_v2, this refuses while statements are unfinalized. db_
  // then stays set, and the destructor still closes it.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) raise(db_, rc);
  db_ = nullptr;
}

statement::statement(sqlite3 *db, const char *sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  // A failed prepare leaves stmt_ null, so nothing needs finalizing.
  if (rc != SQLITE_OK) raise(db, rc);
}

statement &statement::bind(int i, std::string_view text) {
  // Never a null pointer: SQLite would store NULL instead of "".
  return check(
      sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

statement &statement::bind_in_place(int i, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

statement &statement::bind(int i, const std::optional<std::string> &text) {
  return text ? bind(i, std::string_view(*text)) : bind_null(i);
}

bool statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied first, before the reset can change it.
  error failed(rc, sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);  // a failed step keeps its locks until reset
  throw failed;
}

void statement::run() {
  // Any rows are discarded.
  while (step()) {
  }
  reset();
}

void statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the bindings; clearing them makes a parameter left unbound next time NULL
  // instead of its old value.
  sqlite3_clear_bindings(stmt_);
}

int64_t statement::integer(int col, const char *what) const {
  // Checked first because SQLite would convert silently, reading the text "12abc" as 12.
  if (type(col) != SQLITE_INTEGER) throw error(SQLITE_MISMATCH, std::string(what) + " is not an integer");
  return sqlite3_column_int64(stmt_, col);
}

std::string statement::text(int col, const char *what) const {
  if (type(col) != SQLITE_TEXT) throw error(SQLITE_MISMATCH, std::string(what) + " is not text");
  auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text, whose conversion could change it, and it keeps
  // embedded zero bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> statement::optional_text(int col, const char *what) const {
  if (is_null(col)) return std::nullopt;
  return text(col, what);
}

}  // namespace tessarin::sql
