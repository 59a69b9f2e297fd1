/*
 * Checks which files are refused on load, and that the message tells the cases apart: not a
 * database, damaged, foreign, too new, too old, or with tables other than a save makes. Files are
 * either written by a save and then altered with SQL through tamper, or built from raw bytes or
 * SQL alone. Most cases go through both the full load and sqlite_source_sha256, whose optional
 * flag separates an outdated file, which yields an empty hash, from a refused one, which yields no
 * value.
 */
#include "tests/storage/sqlite_fixture.h"
#include "tests/support/old_schemas.h"

namespace tessarin::storage {
namespace {

TEST_F(sqlite_storage, files_that_are_not_ours_are_refused) {
  // sqlite_magic is what looks_like_sqlite_database must answer, apart from whether the file
  // loads: the short header has the right first 16 bytes and is still corrupt.
  struct {
    const char *name;
    // A std::string because the short header holds a NUL, which it keeps by being given its length
    // of 16.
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
  EXPECT_NE(load_fails(dir_.path()).find("not a regular file"), std::string::npos);

  std::string foreign = file("foreign.sqlite");
  // A meta table with a version row is not enough to be taken for ours; unlike the old files built
  // further down, this one sets no application_id.
  tamper(foreign, "CREATE TABLE meta (key, value); INSERT INTO meta VALUES ('schema_version', 1);", false);
  EXPECT_TRUE(looks_like_sqlite_database(foreign));
  EXPECT_NE(load_fails(foreign).find("not a Tessarin database"), std::string::npos);
}

TEST_F(sqlite_storage, a_newer_schema_is_refused_by_name) {
  std::string path = file("newer.tdb");
  save_ok(sample_database(), path);
  // Taken from the current version, so the test still means "newer" after that number is raised.
  const std::string newer = std::to_string(sqlite_schema_version + 1);
  tamper(path, ("UPDATE meta SET value = " + newer + " WHERE key = 'schema_version'").c_str());
  EXPECT_NE(load_fails(path).find("newer"), std::string::npos);
  std::string error;
  // Starts as true, so the check below passes only if the call itself clears it: a newer file is
  // refused, not outdated.
  bool outdated = true;
  EXPECT_FALSE(sqlite_source_sha256(path, error, &outdated));
  EXPECT_NE(error.find("schema version " + newer), std::string::npos) << error;
  EXPECT_FALSE(outdated);
}

// Before a row is read, the tables must be the ones a save makes: SQL in a
// foreign schema would run on load.
TEST_F(sqlite_storage, a_schema_other_than_ours_is_refused_before_any_read) {
  // The view that stands in for property counts up without end, so a load that read all its rows
  // before checking the schema would not return. The others cover tables, columns, indexes,
  // triggers and views that are missing, added or renamed.
  const char *cases[] = {
      "DROP TABLE function",
      "DROP TABLE property; CREATE VIEW property AS "
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT 'k' AS key, x AS value FROM n",
      // An expensive expression that would also replace the stored names.
      "ALTER TABLE function ADD COLUMN slow TEXT AS (length(hex(zeroblob(60000000))))",
      "ALTER TABLE function ADD COLUMN stored_name TEXT AS ('planted')",
      "ALTER TABLE segment ADD COLUMN extra INTEGER",
      "CREATE INDEX by_name ON function (name)",
      "CREATE INDEX by_expression ON function (length(name) * 2)",
      "CREATE TRIGGER t AFTER INSERT ON meta BEGIN DELETE FROM function; END",
      "CREATE VIEW v AS SELECT * FROM meta",
      "CREATE TABLE more (x)",
      "ALTER TABLE function RENAME COLUMN comment TO remark",
  };
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    std::string path = file("schema.tdb");
    // Saved anew for each case, so that one statement's change is the only difference from a good
    // file.
    save_ok(sample_database(), path);
    tamper(path, sql, false);
    EXPECT_NE(load_fails(path).find("not a Tessarin project file (unexpected schema)"), std::string::npos);
    std::string error;
    EXPECT_FALSE(sqlite_source_sha256(path, error));
    EXPECT_NE(error.find("unexpected schema"), std::string::npos) << error;
  }
}

// What version 1 wrote: its tables as its save made them.
TEST_F(sqlite_storage, a_file_of_the_previous_version_is_outdated_not_foreign) {
  std::string path = file("old.tdb");
  // Made from frozen SQL because a save writes only today's tables. The application_id and the
  // version row are what mark it as ours.
  tamper(path, (std::string("PRAGMA application_id = 1416852078;") + testing::version_1_schema_sql +
                "INSERT INTO meta VALUES ('schema_version', 1);"
                "INSERT INTO property VALUES ('source_sha256', 'abc');")
                   .c_str(),
         false);
  EXPECT_NE(load_fails(path).find("older Tessarin (database schema version 1)"), std::string::npos);
  std::string error;
  bool outdated = false;
  // An empty string is still a value, so this is not the refusal, which is nullopt. The file does
  // store 'abc', but the hash of an outdated file is not handed out.
  EXPECT_EQ(sqlite_source_sha256(path, error, &outdated), std::string()) << error;
  EXPECT_TRUE(outdated);
  // Without the flag it is refused like load_sqlite refuses it.
  EXPECT_FALSE(sqlite_source_sha256(path, error));
  EXPECT_NE(error.find("older"), std::string::npos) << error;

  // Version 1's tables with another version number are nobody's.
  tamper(path, "UPDATE meta SET value = 2 WHERE key = 'schema_version'", false);
  // Tables and number are checked as a pair: version 1's tables pass as outdated with 1, but with
  // 2 they are an unexpected schema.
  EXPECT_NE(load_fails(path).find("unexpected schema"), std::string::npos);
}

// Versions 2 and 3 stored every part as it was, without its size: their
// files are analysed again, with either number.
TEST_F(sqlite_storage, a_file_of_version_3_is_outdated) {
  for (const char *version : {"3", "2"}) {
    SCOPED_TRACE(version);
    // A file for each version, since the CREATE TABLE statements would fail on one that already
    // has the tables.
    std::string path = file(std::string("v") + version + ".tdb");
    tamper(path, (std::string("PRAGMA application_id = 1416852078;") + testing::version_3_schema_sql +
                  "INSERT INTO meta VALUES ('schema_version', " + version + ");"
                  "INSERT INTO property VALUES ('source_sha256', 'abc');")
                     .c_str(),
           false);
    EXPECT_NE(load_fails(path).find(std::string("older Tessarin (database schema version ") + version + ")"),
              std::string::npos);
    std::string error;
    bool outdated = false;
    EXPECT_EQ(sqlite_source_sha256(path, error, &outdated), std::string()) << error;
    EXPECT_TRUE(outdated);
  }
}

// Today's tables with version 2's number: outdated, as its own tables are;
// and with version 4's, whose analysis found no UTF-32 text.
TEST_F(sqlite_storage, a_file_of_version_2_is_outdated) {
  for (const char *version : {"2", "4"}) {
    SCOPED_TRACE(version);
    std::string path = file(std::string("v") + version + ".tdb");
    save_ok(sample_database(), path);
    // Only the number changes and the tables stay today's, so being outdated rests on the version
    // row alone.
    tamper(path, (std::string("UPDATE meta SET value = ") + version + " WHERE key = 'schema_version'").c_str());
    EXPECT_NE(load_fails(path).find(std::string("older Tessarin (database schema version ") + version + ")"),
              std::string::npos);
    std::string error;
    bool outdated = false;
    EXPECT_EQ(sqlite_source_sha256(path, error, &outdated), std::string()) << error;
    EXPECT_TRUE(outdated);
  }
}

}  // namespace
}  // namespace tessarin::storage
