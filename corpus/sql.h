// The few SQLite handles the corpus needs; errors throw sql_error with
// SQLite's message. Private to corpus/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessarin::corpus::detail {

struct sql_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class connection {
 public:
  // Untrusted files: defensive, no schema-borne code, no views or triggers.
  connection(const std::string &uri, int flags);
  ~connection();
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  sqlite3 *get() const { return db_; }
  // Fixed SQL only.
  void exec(const char *sql);

 private:
  sqlite3 *db_ = nullptr;
};

class statement {
 public:
  statement(const connection &c, const char *sql);
  ~statement();
  statement(const statement &) = delete;
  statement &operator=(const statement &) = delete;

  statement &bind(int i, int64_t v);
  statement &bind(int i, std::string_view text);
  statement &bind(int i, const std::optional<std::string> &text);
  bool step();  // true for a row
  void run() {
    while (step()) {
    }
    reset();
  }
  void reset();

  bool is_null(int col) const;
  int64_t integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;

 private:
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
  void commit() {
    c_.exec("COMMIT");
    done_ = true;
  }

 private:
  connection &c_;
  bool done_ = false;
};

}  // namespace tessarin::corpus::detail
