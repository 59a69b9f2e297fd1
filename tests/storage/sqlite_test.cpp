#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "storage/sqlite_db.h"
#include "storage/sqlite_testing.h"
#include "tests/storage/fixture.h"

namespace tessarin::storage {
namespace {

using testing::bare_database;
using testing::expect_same_database;
using testing::read_file;
using testing::sample_database;
using testing::write_file;

class sqlite_storage : public testing::scratch_dir {
 protected:
  void TearDown() override {
    set_sqlite_fault_hook(nullptr);
    set_sqlite_part_size(0);
    scratch_dir::TearDown();
  }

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

  // Runs fixed SQL on a saved file, as someone tampering with it would.
  void tamper(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
};

TEST_F(sqlite_storage, round_trip_keeps_every_field) {
  for (size_t part : {size_t{0}, size_t{8}}) {
    set_sqlite_part_size(part);
    for (const database &db : {sample_database(), bare_database()}) {
      std::string path = file("round.tdb");
      save_ok(db, path);
      EXPECT_TRUE(looks_like_sqlite_database(path));
      expect_same_database(load_ok(path), db);
    }
    // The sample's seven items: one blob of 28 bytes, or four of 8 or less.
    save_ok(sample_database(), file("round.tdb"));
    EXPECT_EQ(count(file("round.tdb"), "SELECT count(*) FROM array_part WHERE name = 'item_ea'"), part ? 4 : 1);
  }
}

TEST_F(sqlite_storage, source_hash_without_loading) {
  std::string with = file("with.tdb"), without = file("without.tdb");
  save_ok(sample_database(), with);
  save_ok(bare_database(), without);
  std::string error;
  EXPECT_EQ(sqlite_source_sha256(with, error), std::string(64, 'a')) << error;
  EXPECT_EQ(sqlite_source_sha256(without, error), std::string()) << error;

  write_file(file("text.tdb"), "just text");
  EXPECT_FALSE(sqlite_source_sha256(file("text.tdb"), error));
  EXPECT_NE(error.find("text.tdb"), std::string::npos) << error;
}

TEST_F(sqlite_storage, saving_over_a_database_replaces_it_and_leaves_nothing_beside_it) {
  std::string path = file("over.tdb");
  save_ok(sample_database(), path);
  ::chmod(path.c_str(), 0640);
  save_ok(bare_database(), path);
  expect_same_database(load_ok(path), bare_database());
  save_ok(sample_database(), path);
  expect_same_database(load_ok(path), sample_database());
  EXPECT_EQ(listing(), std::vector<std::string>{"over.tdb"});

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(sqlite_storage, saving_through_a_symlink_keeps_the_link) {
  std::string real = file("real.tdb"), link = file("link.tdb");
  save_ok(bare_database(), real);
  ASSERT_EQ(::symlink("real.tdb", link.c_str()), 0);
  save_ok(sample_database(), link);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  expect_same_database(load_ok(real), sample_database());
}

TEST_F(sqlite_storage, never_replaces_a_file_that_is_not_ours) {
  std::string binary = file("program.exe");
  write_file(binary, "MZ\x90\x00 not a database");
  std::string foreign = file("other.sqlite");
  tamper(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  std::string foreign_before = read_file(foreign);

  for (const std::string &path : {binary, foreign}) {
    std::string before = read_file(path), error;
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"other.sqlite", "program.exe"}));
}

// Every step a save goes through, from the new file's creation to the rename.
const char *const save_steps[] = {"open", "segments", "items", "functions", "xrefs", "commit", "rename"};

TEST_F(sqlite_storage, a_save_failing_at_any_step_leaves_the_previous_file) {
  static const char *failing_step = nullptr;
  set_sqlite_fault_hook([](const char *step) { return !failing_step || std::strcmp(step, failing_step) != 0; });
  std::string path = file("kept.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    failing_step = step;
    std::string error;
    EXPECT_FALSE(save_sqlite(sample_database(), path, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(step), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});

    // With nothing there before, nothing is there after.
    EXPECT_FALSE(save_sqlite(sample_database(), file("new.tdb"), error));
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.tdb"});
  }
  expect_same_database(load_ok(path), bare_database());
}

TEST_F(sqlite_storage, a_save_killed_at_any_step_leaves_the_previous_file) {
  // The default death-test style forks without re-running the test, so the
  // child saves over this test's file.
  static const char *dying_step;
  std::string path = file("killed.tdb");
  save_ok(bare_database(), path);
  std::string before = read_file(path);
  for (const char *step : save_steps) {
    SCOPED_TRACE(step);
    dying_step = step;
    EXPECT_EXIT(
        {
          set_sqlite_fault_hook([](const char *s) {
            if (std::strcmp(s, dying_step) == 0) ::kill(::getpid(), SIGKILL);
            return true;
          });
          std::string error;
          save_sqlite(sample_database(), path, error);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(path), before);
    expect_same_database(load_ok(path), bare_database());
  }
  // A killed save leaves its unfinished file; the next save clears it away.
  EXPECT_GT(listing().size(), 1u);
  save_ok(sample_database(), path);
  EXPECT_EQ(listing(), std::vector<std::string>{"killed.tdb"});
}

TEST_F(sqlite_storage, a_read_only_directory_fails_cleanly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string path = file("ro.tdb");
  save_ok(bare_database(), path);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  std::string error;
  EXPECT_FALSE(save_sqlite(sample_database(), path, error));
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  expect_same_database(load_ok(path), bare_database());
}

TEST_F(sqlite_storage, files_that_are_not_ours_are_refused) {
  struct {
    const char *name;
    std::string contents;
    bool sqlite_magic;
    const char *expected;
  } cases[] = {
      {"empty", "", false, "not a SQLite database"},
      {"text", "{\"functions\": []}", false, "not a SQLite database"},
      {"short header", std::string("SQLite format 3\0", 16) + "abc", true, "corrupt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("bad.tdb");
    write_file(path, c.contents);
    EXPECT_EQ(looks_like_sqlite_database(path), c.sqlite_magic);
    EXPECT_NE(load_fails(path).find(c.expected), std::string::npos);
  }
  EXPECT_NE(load_fails(file("missing.tdb")).find("cannot open"), std::string::npos);
  EXPECT_NE(load_fails(dir_.string()).find("not a regular file"), std::string::npos);

  std::string foreign = file("foreign.sqlite");
  tamper(foreign, "CREATE TABLE meta (key, value); INSERT INTO meta VALUES ('schema_version', 1);");
  EXPECT_TRUE(looks_like_sqlite_database(foreign));
  EXPECT_NE(load_fails(foreign).find("not a Tessarin database"), std::string::npos);
}

TEST_F(sqlite_storage, a_newer_schema_is_refused_by_name) {
  std::string path = file("newer.tdb");
  save_ok(sample_database(), path);
  tamper(path, "UPDATE meta SET value = 2 WHERE key = 'schema_version'");
  EXPECT_NE(load_fails(path).find("newer"), std::string::npos);
  std::string error;
  EXPECT_FALSE(sqlite_source_sha256(path, error));
  EXPECT_NE(error.find("schema version 2"), std::string::npos) << error;
}

TEST_F(sqlite_storage, tampered_contents_are_corrupt) {
  struct {
    const char *name;
    const char *sql;
    const char *expected;  // in the message, after "corrupt database"
  } cases[] = {
      {"blob not a whole number of words",
       "UPDATE array_part SET data = substr(data, 1, length(data) - 1) WHERE name = 'item_ea'",
       "not a multiple of 4"},
      {"arrays of unequal length",
       "UPDATE array_part SET data = substr(data, 1, length(data) - 4) WHERE name = 'item_flags'", "unequal"},
      {"xref arrays of unequal length", "DELETE FROM array_part WHERE name = 'xref_to'", "unequal"},
      {"missing part", "UPDATE array_part SET part = 1 WHERE name = 'item_ea'", "missing part"},
      {"text where a blob belongs", "UPDATE array_part SET data = 'abcd' WHERE name = 'item_size'", "not a blob"},
      {"blob where text belongs", "UPDATE function SET name = x'00' WHERE id = 0", "not text"},
      {"address out of range", "UPDATE function SET start_ea = 4294967296 WHERE id = 0", "32-bit"},
      {"invalid for the builder", "UPDATE function SET end_ea = start_ea - 1 WHERE id = 1", "ends below"},
      {"overlapping functions", "UPDATE function SET end_ea = end_ea + 64 WHERE id = 0", "overlap"},
      {"unknown xref kind", "UPDATE array_part SET data = x'00010702' WHERE name = 'xref_type'", "kind"},
      {"segment past 4 GiB", "UPDATE segment SET size = 5000000000 WHERE id = 0", "address space"},
      {"more bytes than the segment", "UPDATE segment SET size = 1 WHERE id = 0", "more bytes"},
      {"missing table", "DROP TABLE function", "no such table"},
      {"a view in a table's place",
       "DROP TABLE property; CREATE VIEW property AS "
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT 'k' AS key, x AS value FROM n",
       "corrupt"},
      {"no schema version", "DELETE FROM meta WHERE key = 'schema_version'", "no schema version"},
      {"bad flag", "UPDATE meta SET value = 3 WHERE key = 'auto_analysis_done'", "auto_analysis_done"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("tampered.tdb");
    save_ok(sample_database(), path);
    tamper(path, c.sql);
    std::string error = load_fails(path);
    EXPECT_NE(error.find("corrupt database"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST_F(sqlite_storage, truncated_and_bit_flipped_copies_fail_cleanly_or_load_valid) {
  std::string good = file("good.tdb");
  save_ok(sample_database(), good);
  std::string original = read_file(good);
  std::string path = file("damaged.tdb");

  for (size_t size : {size_t{50}, size_t{100}, size_t{4096}, original.size() / 2, original.size() - 1}) {
    SCOPED_TRACE(size);
    write_file(path, original.substr(0, size));
    load_fails(path);
  }

  // A flipped bit in a blob's payload can still make a valid database;
  // what must never happen is a crash or an invalid one reaching the host.
  // Flips land on non-zero bytes: most zeros are free space in the pages.
  std::vector<size_t> used;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original[i] != 0) used.push_back(i);
  }
  std::mt19937 random(12345);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string copy = original;
    size_t at = used[random() % used.size()];
    copy[at] = static_cast<char>(copy[at] ^ (1 << (random() % 8)));
    write_file(path, copy);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    if (!db) {
      ++refused;
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  EXPECT_GT(refused, 0);
  // Loading wrote nothing: no journal, no WAL beside the files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"damaged.tdb", "good.tdb"}));
}

TEST_F(sqlite_storage, large_arrays_are_blobs_not_rows) {
  database_builder b;
  std::vector<uint8_t> bytes(1 << 20, 0xCC);
  b.add_segment({".text", 0x1000, bytes, true});
  for (ea_t ea = 0x1000; ea < 0x1000 + (1 << 20); ea += 4) b.add_item(ea, 4, flag_code);
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  std::string path = file("big.tdb");
  save_ok(*db, path);
  // 1 MiB of bytes plus three arrays of 256 Ki words: 4 MiB of payload,
  // and a few pages of tables around it.
  EXPECT_LT(read_file(path).size(), size_t{4} * 1024 * 1024 + 1024 * 1024);
  expect_same_database(load_ok(path), *db);
}

}  // namespace
}  // namespace tessarin::storage
