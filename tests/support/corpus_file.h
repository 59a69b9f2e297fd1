// Reading a corpus file's full-text index behind the corpus's back: what
// the index holds against its rows, and the state a kill between the two
// leaves. For suites that link SQLite.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessarin::testing {

// The full-text index as FTS5 and the corpus's mark see it.
struct index_state {
  int64_t mark = -1, last = -1;
  // FTS5's own check passes, and the index holds one entry per function
  // with a name, a comment or strings: none missing, none twice.
  bool intact = false;
  bool complete() const { return mark == last && intact; }
};

inline int64_t number(sqlite3 *db, const char *sql) {
  sqlite3_stmt *q = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) v = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  return v;
}

// The number of rows FTS5 counts in its index: the first varint of its
// averages record.
inline int64_t indexed_rows(sqlite3 *db) {
  sqlite3_stmt *q = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "SELECT block FROM function_text_data WHERE id = 1", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(q, 0));
    int n = sqlite3_column_bytes(q, 0);
    v = 0;
    for (int i = 0; i < n && i < 9; ++i) {
      if (i == 8) {
        v = (v << 8) | p[i];
        break;
      }
      v = (v << 7) | (p[i] & 0x7f);
      if (!(p[i] & 0x80)) break;
    }
  }
  sqlite3_finalize(q);
  return v;
}

inline index_state index_of(const std::string &path) {
  index_state out;
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    out.mark = number(db, "SELECT value FROM meta WHERE key = 'indexed_through'");
    out.last = number(db, "SELECT coalesce(max(id), 0) FROM function");
    out.intact = sqlite3_exec(db, "INSERT INTO function_text (function_text) VALUES ('integrity-check')", nullptr,
                              nullptr, nullptr) == SQLITE_OK &&
                 indexed_rows(db) ==
                     number(db, "SELECT count(*) FROM function WHERE comment IS NOT NULL OR name IS NOT NULL OR "
                                "strings IS NOT NULL");
  }
  sqlite3_close(db);
  return out;
}

// What a kill between the rows and their index leaves: the functions above
// `mark` without their entries.
inline void cut_index(const std::string &path, int64_t mark) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "INSERT INTO function_text (function_text, rowid, name, comment, strings) SELECT 'delete', f.id, "
      "coalesce(n.text, 'sub_' || printf('%X', f.address)), f.comment, f.strings FROM function AS f LEFT JOIN "
      "name AS n ON n.id = f.name WHERE f.id > " + std::to_string(mark) +
      " AND (f.comment IS NOT NULL OR f.name IS NOT NULL OR f.strings IS NOT NULL); "
      "UPDATE meta SET value = " + std::to_string(mark) + " WHERE key = 'indexed_through';";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace tessarin::testing
