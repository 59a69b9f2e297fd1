// What the project file's tests share: saving and loading that must work,
// loads that must fail with one line, and the SQL a tamperer would run.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite_db.h"
#include "storage/sqlite_testing.h"
#include "tests/support/files.h"
#include "tests/support/same_database.h"
#include "tests/support/sample_database.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::storage {

using testing::bare_database;
using testing::expect_same_database;
using testing::read_file;
using testing::sample_database;
using testing::write_file;

// Named, not file-local: the tests of one suite share one fixture class
// across the files they are in.
class sqlite_storage : public ::testing::Test {
 protected:
  void TearDown() override {
    set_sqlite_fault_hook(nullptr);
    set_sqlite_part_size(0);
  }

  std::string file(const std::string &name) const { return dir_.file(name); }
  std::vector<std::string> listing() const { return dir_.entries(); }

  void save_ok(const database &db, const std::string &path) {
    std::string error;
    ASSERT_TRUE(save_sqlite(db, path, error)) << error;
  }

  database load_ok(const std::string &path) {
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    EXPECT_TRUE(db) << error;
    return db ? std::move(*db) : database{};
  }

  // The load fails with one line that names the file; returns the line.
  std::string load_fails(const std::string &path) {
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    EXPECT_FALSE(db);
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    return error;
  }

  int count(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }

  std::string blob(const std::string &path, const char *name) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    std::string data;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT data FROM array_part WHERE name = ?1 AND part = 0", -1, &q, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      data.assign(static_cast<const char *>(sqlite3_column_blob(q, 0)), sqlite3_column_bytes(q, 0));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    EXPECT_FALSE(data.empty()) << name;
    return data;
  }

  void set_blob(const std::string &path, const char *name, const std::string &data) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE array_part SET data = ?2 WHERE name = ?1", -1, &q, nullptr), SQLITE_OK);
    sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_blob(q, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(db);
    restamp_sqlite_checksums(path);
  }

  // Runs fixed SQL on a saved file, as someone tampering with it would:
  // by default one who also makes the checksums match, so the change
  // reaches the check behind them.
  void tamper(const std::string &path, const char *sql, bool restamp = true) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
    if (restamp) restamp_sqlite_checksums(path);
  }

  testing::scratch_dir dir_{"sqlite"};
};

}  // namespace tessarin::storage
