#include "storage/sqlite/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "storage/sqlite/handles.h"

namespace tessarin::storage::sqlite {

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

size_t part_size = default_part_size;

std::string segment_array(size_t index) { return "segment:" + std::to_string(index); }

namespace {

// One entry of sqlite_schema: type, name, table, and the SQL that made it
// (null for the indexes SQLite makes itself).
using schema_entry = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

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

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

schema_kind classify_schema(sqlite3 *db) {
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
  return theirs != found.end() && *theirs == *ours ? schema_kind::same_meta : schema_kind::unexpected;
}

header_kind read_header(const std::string &path, std::string &why, uint64_t *file_size) {
  // O_NONBLOCK: a FIFO named as a database must not hang the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return header_kind::unreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return header_kind::unreadable;
  }
  if (file_size) *file_size = static_cast<uint64_t>(st.st_size);
  unsigned char header[100];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return header_kind::unreadable;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char magic[] = "SQLite format 3";  // with its terminator: 16 bytes
  if (got < sizeof magic || std::memcmp(header, magic, sizeof magic) != 0) return header_kind::not_sqlite;
  if (got < sizeof header) return header_kind::truncated;
  if (load_be32(header + 68) != application_id) return header_kind::foreign;
  // SQLite reads pages missing at the end as zeros: a truncated copy would
  // load with part of its data silently gone. The header's page count is
  // trustworthy when its change counter matches (always, for our files).
  uint32_t page_size = uint32_t{header[16]} << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  uint32_t pages = load_be32(header + 28);
  if (load_be32(header + 24) == load_be32(header + 92) && pages != 0 &&
      uint64_t{pages} * page_size != static_cast<uint64_t>(st.st_size)) {
    return header_kind::wrong_size;
  }
  return header_kind::ours;
}

}  // namespace tessarin::storage::sqlite
