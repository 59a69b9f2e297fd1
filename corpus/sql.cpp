/*
 * Wraps SQLite's connection and prepared statement so that handles are released by destructors and
 * failures become sql_error. A statement is bound, stepped until step() returns false, and reset
 * before it is used again; columns are read while it stands on a row.
 */
#include "corpus/sql.h"

namespace tessarin::corpus::detail {

connection::connection(const std::string &uri, int flags) {
  int rc = sqlite3_open_v2(uri.c_str(), &db_, flags | SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE, nullptr);
  // A failed open may still leave a handle, which holds the message and must be closed here: the
  // destructor does not run when the constructor throws.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    throw sql_error(message);
  }
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_busy_timeout(db_, 10000);
}

connection::~connection() { sqlite3_close_v2(db_); }

void connection::exec(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw sql_error(sqlite3_errmsg(db_));
}

statement::statement(const connection &c, const char *sql) : db_(c.get()) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
    throw sql_error(sqlite3_errmsg(db_));
}

statement::~statement() { sqlite3_finalize(stmt_); }

statement &statement::bind(int i, int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) throw sql_error(sqlite3_errmsg(db_));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the call.
statement &statement::bind(int i, std::string_view text) {
  // Never a null pointer: SQLite would store NULL for "".
  if (sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    throw sql_error(sqlite3_errmsg(db_));
  return *this;
}

statement &statement::bind(int i, const std::optional<std::string> &text) {
  if (text) return bind(i, std::string_view(*text));
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) throw sql_error(sqlite3_errmsg(db_));
  return *this;
}

bool statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which may change it; the reset ends the failed run.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw sql_error(message);
}

void statement::reset() {
  // sqlite3_reset() keeps the bound values. Clearing them makes a parameter not bound again NULL,
  // not a leftover of the last run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t statement::integer(int col) const {
  // Checked first because SQLite converts silently: the text "abc" would read as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) throw sql_error("a value that should be a number is not");
  return sqlite3_column_int64(stmt_, col);
}

std::string statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) throw sql_error("a value that should be text is not");
  auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite, so text with a zero byte inside is kept whole.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::optional<std::string> statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

}  // namespace tessarin::corpus::detail
