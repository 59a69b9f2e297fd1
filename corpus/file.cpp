#include "corpus/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/hex.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "storage/atomic_file.h"

namespace tessarin::corpus::detail {
namespace {

constexpr uint32_t corpus_application_id = 0x54736370;  // "Tscp"
constexpr uint32_t project_application_id = 0x5473726E;  // "Tsrn", the project file
// PRAGMA takes no parameters: the constant above, written out.
constexpr const char *set_application_id_sql = "PRAGMA application_id = 1416848240";
static_assert(corpus_application_id == 1416848240u);

const char *schema_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;
CREATE TABLE binary (
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL UNIQUE,
  format TEXT NOT NULL,
  architecture TEXT NOT NULL,
  size INTEGER NOT NULL,
  status TEXT NOT NULL,
  reason TEXT,
  functions INTEGER NOT NULL,
  comments INTEGER NOT NULL,
  analysis_ms INTEGER NOT NULL,
  address_bias INTEGER NOT NULL,
  image_base TEXT NOT NULL,
  source_name TEXT NOT NULL,
  first_function INTEGER NOT NULL
);
CREATE TABLE path (
  path TEXT NOT NULL,
  binary INTEGER NOT NULL,
  PRIMARY KEY (path, binary)
) WITHOUT ROWID;
CREATE INDEX path_of_binary ON path (binary);
-- Each name once: a corpus of many builds of the same programs has far fewer
-- names than functions. NULL: the name the analysis makes up from the address.
CREATE TABLE name (id INTEGER PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  binary INTEGER NOT NULL,
  address INTEGER NOT NULL,
  name INTEGER,
  size INTEGER NOT NULL,
  comment TEXT,
  -- The whole text of the strings it refers to, each once, separated by
  -- U+001F (which no string the analysis finds holds); NULL: none.
  strings TEXT
);
-- The rows the full-text index was made from, for SQLite's own reads of them.
CREATE VIEW function_content (id, name, comment, strings) AS
  SELECT f.id, coalesce(n.text, printf('sub_%X', f.address)), f.comment, f.strings
  FROM function AS f LEFT JOIN name AS n ON n.id = f.name;
-- Files a batch could not read, by path; gone once a batch reads them.
CREATE TABLE unreadable (path TEXT PRIMARY KEY NOT NULL, reason TEXT NOT NULL) WITHOUT ROWID;
-- Every function up to this id has its full-text entry, none above it: the
-- index may be built after the rows, and completed after a kill.
INSERT INTO meta (key, value) VALUES ('indexed_through', 0);
INSERT INTO meta (key, value) VALUES ('schema_version', 5);
)sql";

}  // namespace

const char *const text_index_sql = R"sql(
-- Trigrams: any substring of three characters or more is found through the
-- index (a path, a URL, a registry key), not only whole words.
CREATE VIRTUAL TABLE function_text USING fts5(name, comment, strings, content='function_content', content_rowid='id',
  tokenize='trigram');
-- A transaction holds many binaries: with the default 1 MB of pending
-- terms, each would be flushed as dozens of small segments, merged again later.
INSERT INTO function_text (function_text, rank) VALUES ('hashsize', 67108864);
)sql";

namespace {

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
  throw bad_file_error(one_line(path) + ": " + why);
}

// The header alone, without SQLite: whose file this is.
void check_header(const std::string &path) {
  // O_NONBLOCK: a FIFO must not hang the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) refuse(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path, "not a regular file");
  }
  unsigned char header[100] = {};
  ssize_t got = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  static constexpr char magic[] = "SQLite format 3";  // with its terminator: 16 bytes
  if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, magic, sizeof magic) != 0)
    refuse(path, "not a Tessarin corpus file (not SQLite); not touching it");
  uint32_t id = load_be32(header + 68);
  if (id == project_application_id)
    refuse(path, "a Tessarin project file, not a corpus file; not touching it");
  if (id != corpus_application_id)
    refuse(path, "a SQLite database of another program, not a Tessarin corpus file; not touching it");
}

void check_version(const std::string &path, connection &c) {
  int64_t version = 0;
  try {
    statement q(c, "SELECT value FROM meta WHERE key = 'schema_version'");
    if (!q.step()) refuse(path, "corrupt corpus file (no schema version)");
    version = q.integer(0);
  } catch (const sql_error &e) {
    refuse(path, std::string("corrupt corpus file (") + one_line(e.what()) + ")");
  }
  if (version > corpus_schema_version)
    refuse(path, "made by a newer Tessarin (corpus schema " + std::to_string(version) + ", this one reads " +
                     std::to_string(corpus_schema_version) + ")");
  if (version < 1) refuse(path, "corrupt corpus file (schema version " + std::to_string(version) + ")");
  if (version < corpus_schema_version)
    refuse(path, "made by an older Tessarin (corpus schema " + std::to_string(version) + ", this one reads " +
                     std::to_string(corpus_schema_version) +
                     "): it lacks the functions' whole strings, which only a new analysis finds; batch the binaries "
                     "into a new corpus file");
}

}  // namespace

std::string sqlite_name(const std::string &path) { return path.rfind("file:", 0) == 0 ? "./" + path : path; }

std::unique_ptr<connection> connect(const std::string &path, int flags) {
  // One thread at a time uses a connection: SQLite's own locking is waste.
  auto c = std::make_unique<connection>(sqlite_name(path), flags | SQLITE_OPEN_NOMUTEX);
  c->defend();
  sqlite3_busy_timeout(c->get(), 10000);
  return c;
}

std::string placeholder_name(uint64_t address) { return "sub_" + hex(address).substr(2); }

std::unique_ptr<connection> open_existing(const std::string &path, access how) {
  check_header(path);
  std::unique_ptr<connection> c;
  try {
    c = connect(path, how == access::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  } catch (const sql_error &e) {
    refuse(path, std::string("cannot open: ") + one_line(e.what()));
  }
  check_version(path, *c);
  if (how == access::batch) {
    // Commits without a sync: a transaction holds whole binaries either
    // way, and the log goes back into the file, synced, on close.
    c->exec("PRAGMA journal_mode = WAL");
    c->exec("PRAGMA synchronous = OFF");
    c->exec("PRAGMA cache_size = -65536");
  }
  return c;
}

std::unique_ptr<connection> open_or_create(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return open_existing(path, access::batch);
  if (errno != ENOENT) refuse(path, std::string("cannot open: ") + std::strerror(errno));
  storage::atomic_file file(path, storage::atomic_file::writer::by_path);
  std::string error;
  if (!file.open(error)) throw bad_file_error(error);
  try {
    auto c = connect(file.temporary_path(), SQLITE_OPEN_READWRITE);
    c->exec("PRAGMA page_size = 4096");
    c->exec(set_application_id_sql);
    c->exec("BEGIN");
    c->exec(schema_sql);
    c->exec(text_index_sql);
    c->exec("COMMIT");
  } catch (const sql_error &e) {
    refuse(path, std::string("cannot create: ") + one_line(e.what()));
  }
  if (!file.commit(error)) throw bad_file_error(error);
  return open_existing(path, access::batch);
}

}  // namespace tessarin::corpus::detail
