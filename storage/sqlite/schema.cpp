/*
 * Tells whether a file is a project file and which layout its tables have, and holds the SQL of
 * the layouts it can tell apart. read_header judges the first bytes alone, through
 * sql::read_file_header; classify_schema needs an open connection and compares what sqlite_schema
 * lists with what the same query lists for the known SQL texts. Those reference lists come from
 * running the texts in memory, so a layout is described in its SQL constant alone.
 */
#include "storage/sqlite/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "storage/sql/file_header.h"
#include "storage/sqlite/handles.h"

namespace tessarin::storage::sqlite {

// SQLite keeps the text of a CREATE TABLE in sqlite_schema and classify_schema compares it, so a
// change to a column, or just to the spacing inside the parentheses, makes files written before it
// stop matching. A changed layout therefore needs its old text kept beside it, as below.
// array_part.size is the one column schema_v3_sql lacks.
const char *const schema_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  zero_fill INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  digest BLOB NOT NULL,
  size INTEGER,
  PRIMARY KEY (name, part)
);
)sql";

// What versions 2 and 3 wrote: parts always as they are.
const char *const schema_v3_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  zero_fill INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY (name, part)
);
)sql";

// What version 1 wrote, recognised so its files are analysed again rather
// than called foreign.
const char *const schema_v1_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (name, part)
);
)sql";

// Not const, as set_sqlite_part_size changes it: 0 puts the default back, and larger values are
// cut to max_part_size.
size_t part_size = default_part_size;

std::string segment_array(size_t index) { return "segment:" + std::to_string(index); }

namespace {

// One entry of sqlite_schema: type, name, table, and the SQL that made it
// (null for the indexes SQLite makes itself).
using schema_entry = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

// Sorted by type and name, so the order in which tables were created does not matter. An extra
// table or index is an entry too and breaks equality.
std::vector<schema_entry> entries_of(sqlite3 *db) {
  std::vector<schema_entry> out;
  statement q(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  while (q.step()) {
    out.emplace_back(q.text(0, "schema type"), q.text(1, "schema name"), q.text(2, "schema table"),
                     q.optional_text(3, "schema SQL"));
  }
  return out;
}

// What SQLite records for our own SQL, read back from a scratch database
// rather than written out a second time.
std::vector<schema_entry> entries_for(const char *sql) {
  connection c(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  c.exec(sql);
  return entries_of(c.get());
}

}  // namespace

schema_kind classify_schema(sqlite3 *db) {
  // Built once, on the first call; later calls query only the file's own sqlite_schema.
  static const std::vector<schema_entry> current = entries_for(schema_sql);
  static const std::vector<schema_entry> version_3 = entries_for(schema_v3_sql);
  static const std::vector<schema_entry> version_1 = entries_for(schema_v1_sql);
  std::vector<schema_entry> found = entries_of(db);
  if (found == current) return schema_kind::current;
  if (found == version_3) return schema_kind::version_3;
  if (found == version_1) return schema_kind::version_1;
  auto is_meta = [](const schema_entry &e) { return std::get<0>(e) == "table" && std::get<1>(e) == "meta"; };
  auto ours = std::find_if(current.begin(), current.end(), is_meta);
  auto theirs = std::find_if(found.begin(), found.end(), is_meta);
  // ours is always found, since schema_sql creates meta; theirs may be missing. The entries
  // include the SQL text, so a meta table with other columns gives unexpected, not same_meta.
  return theirs != found.end() && *theirs == *ours ? schema_kind::same_meta : schema_kind::unexpected;
}

header_kind read_header(const std::string &path, std::string &why, uint64_t *file_size) {
  const sql::file_header h = sql::read_file_header(path, why);
  // Set before the kinds are told apart, so the caller gets h.file_size whatever the result.
  if (file_size) *file_size = h.file_size;
  switch (h.what) {
    case sql::file_header::kind::cannot_open:
    case sql::file_header::kind::not_regular:
    case sql::file_header::kind::read_failed:
      return header_kind::unreadable;
    case sql::file_header::kind::not_sqlite:
      return header_kind::not_sqlite;
    case sql::file_header::kind::truncated:
      return header_kind::truncated;
    case sql::file_header::kind::sqlite:
      break;
  }
  // The id comes before the size, so another program's SQLite file is foreign even when
  // size_matches is false.
  if (h.application_id != application_id) return header_kind::foreign;
  return h.size_matches ? header_kind::ours : header_kind::wrong_size;
}

}  // namespace tessarin::storage::sqlite
