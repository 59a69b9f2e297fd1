#include "corpus/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "storage/atomic_file.h"
#include "storage/sql/file_header.h"

namespace tessarin::corpus::detail {
namespace {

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

// Only path is escaped here; callers pass SQLite's own messages through one_line before they hand
// them over as why.
[[noreturn]] void refuse(const std::string &path, const std::string &why) {
  throw bad_file_error(one_line(path) + ": " + why);
}

// The header alone, without SQLite: whose file this is.
void check_header(const std::string &path) {
  std::string why;
  const sql::file_header h = sql::read_file_header(path, why);
  // What a batch into it would make a corpus of.
  if (h.what == sql::file_header::kind::not_sqlite && h.file_size == 0)
    refuse(path, "an empty file: no corpus in it yet");
  switch (h.what) {
    case sql::file_header::kind::cannot_open:
      refuse(path, "cannot open: " + why);
    case sql::file_header::kind::not_regular:
      refuse(path, "not a regular file");
    case sql::file_header::kind::read_failed:
    case sql::file_header::kind::not_sqlite:
    case sql::file_header::kind::truncated:
      refuse(path, "not a Tessarin corpus file (not SQLite); not touching it");
    case sql::file_header::kind::sqlite:
      break;
  }
  if (h.application_id == sql::project_application_id)
    refuse(path, "a Tessarin project file, not a corpus file; not touching it");
  if (h.application_id != sql::corpus_application_id)
    refuse(path, "a SQLite database of another program, not a Tessarin corpus file; not touching it");
}

// One entry of sqlite_schema; sql is empty for SQLite's own indexes.
struct schema_entry {
  std::string type, name, table, sql;
  bool operator==(const schema_entry &) const = default;
};

std::vector<schema_entry> schema_of(connection &c) {
  std::vector<schema_entry> out;
  statement q(c, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  while (q.step())
    out.push_back({q.text(0, "a schema type"), q.text(1, "a schema name"), q.text(2, "a schema table"),
                   q.optional_text(3, "a schema statement").value_or("")});
  return out;
}

// What this build writes, from the very statements it creates a corpus
// with: a change there needs no second copy here.
const std::vector<schema_entry> &our_schema() {
  static const std::vector<schema_entry> schema = [] {
    connection scratch(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    scratch.exec(schema_sql);
    scratch.exec(text_index_sql);
    return schema_of(scratch);
  }();
  return schema;
}

const schema_entry *named(const std::vector<schema_entry> &schema, const std::string &name) {
  for (const schema_entry &e : schema)
    if (e.name == name) return &e;
  return nullptr;
}

// Every table, index, view and trigger exactly ours, before a row is read:
// a generated column, a foreign virtual table, a view or trigger, a missing
// unique index would each make reads cost without bound or rows lie.
// nullopt when the file's schema is ours, else what differs.
std::optional<std::string> schema_difference(const std::vector<schema_entry> &theirs) {
  const std::vector<schema_entry> &ours = our_schema();
  for (const schema_entry &e : theirs) {
    const schema_entry *mine = named(ours, e.name);
    if (!mine) return "an extra " + e.type + " " + e.name;
    if (!(*mine == e)) return "its " + mine->type + " " + e.name + " is not ours";
  }
  for (const schema_entry &e : ours)
    if (!named(theirs, e.name)) return "no " + e.type + " " + e.name;
  return std::nullopt;
}

void check_schema(const std::string &path, connection &c) {
  std::vector<schema_entry> theirs;
  try {
    theirs = schema_of(c);
  } catch (const sql::error &e) {
    throw bad_file_error(describe_failure(path, e));
  }
  // The version first, from a meta table exactly ours: an older or newer
  // corpus has another schema, and is better named for its version.
  const schema_entry *meta = named(theirs, "meta");
  if (!meta || !(*meta == *named(our_schema(), "meta")))
    refuse(path, "not a Tessarin corpus file (" + one_line(schema_difference(theirs).value_or("no meta table")) +
                     "); not touching it");
  int64_t version = 0;
  try {
    statement q(c, "SELECT value FROM meta WHERE key = 'schema_version'");
    if (!q.step()) refuse(path, "corrupt corpus file (no schema version)");
    version = q.integer(0);
  } catch (const sql::error &e) {
    throw bad_file_error(describe_failure(path, e));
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
  if (auto difference = schema_difference(theirs))
    refuse(path, "not a Tessarin corpus file of this version (" + one_line(*difference) + "); not touching it");
}

}  // namespace

std::string describe_failure(const std::string &path, const sql::error &e) {
  const std::string why = one_line(e.what());
  const std::string file = one_line(path) + ": ";
  switch (e.code & 0xff) {
    case SQLITE_READONLY:
      return file + "cannot write: the file or its directory is read-only for this user (" + why + ")";
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return file + "cannot open: " + why;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return file + "locked by another process for too long (" + why + ")";
    case SQLITE_NOMEM:
      return file + "out of memory";
    case SQLITE_FULL:
      return file + "cannot write: the disk is full";
    case SQLITE_IOERR:
      return file + "cannot read or write: " + why;
    case SQLITE_INTERRUPT:
      return file + "interrupted";
    default:
      return file + "corrupt corpus file (" + why + ")";
  }
}

// ":memory:", "" and "file:..." mean something else to SQLite unless they
// are anchored to a directory.
std::string sqlite_name(const std::string &path) { return !path.empty() && path[0] == '/' ? path : "./" + path; }

std::unique_ptr<connection> connect(const std::string &path, int flags) {
  // One thread at a time uses a connection: SQLite's own locking is waste.
  auto c = std::make_unique<connection>(sqlite_name(path), flags | SQLITE_OPEN_NOMUTEX);
  c->defend();
  // Waits up to 10 seconds for another connection's lock before SQLite reports the database as
  // busy.
  sqlite3_busy_timeout(c->get(), 10000);
  return c;
}

namespace {

// A batch killed mid-write leaves its write-ahead log for the next
// connection to fold back, which a read-only one may not do: a reader that
// could write lets a writable connection do it, then reads as it meant to.
std::unique_ptr<connection> with_log_folded_back(const std::string &path, std::unique_ptr<connection> c) {
  try {
    c->exec("SELECT count(*) FROM sqlite_schema");
    return c;
  } catch (const sql::error &e) {
    if ((e.code & 0xff) != SQLITE_READONLY || ::access(path.c_str(), W_OK) != 0)
      throw bad_file_error(describe_failure(path, e));
  }
  c.reset();
  try {
    connect(path, SQLITE_OPEN_READWRITE)->exec("SELECT count(*) FROM sqlite_schema");
    return connect(path, SQLITE_OPEN_READONLY);
  } catch (const sql::error &e) {
    throw bad_file_error(describe_failure(path, e));
  }
}

}  // namespace

std::unique_ptr<connection> open_existing(const std::string &path, access how) {
  check_header(path);
  std::unique_ptr<connection> c;
  try {
    c = connect(path, how == access::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  } catch (const sql::error &e) {
    refuse(path, std::string("cannot open: ") + one_line(e.what()));
  }
  if (how == access::read) c = with_log_folded_back(path, std::move(c));
  check_schema(path, *c);
  if (how == access::batch) {
    // Commits without a sync: a transaction holds whole binaries either
    // way, and the log goes back into the file, synced, on close.
    // Two batches opening at once: the switch needs the file alone, and
    // SQLite answers at once rather than wait when both hold it shared.
    for (int tries = 0;; ++tries) {
      try {
        c->exec("PRAGMA journal_mode = WAL");
        break;
      } catch (const sql::error &e) {
        const bool contended = (e.code & 0xff) == SQLITE_BUSY || (e.code & 0xff) == SQLITE_LOCKED ||
                               ((e.code & 0xff) == SQLITE_READONLY && e.code != SQLITE_READONLY);
        if (!contended || tries >= 400) throw;
        ::usleep(25000);
      }
    }
    c->exec("PRAGMA synchronous = OFF");
    c->exec("PRAGMA cache_size = -65536");
  }
  return c;
}

namespace {

void create_schema(connection &c) {
  c.exec(sql::set_corpus_application_id_sql);
  c.exec(schema_sql);
  c.exec(text_index_sql);
}

}  // namespace

std::unique_ptr<connection> open_or_create(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An empty file is no corpus yet, as an empty project file is no
    // project yet: the corpus is made in it, under SQLite's lock, unless
    // another batch made it first.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      try {
        auto c = connect(path, SQLITE_OPEN_READWRITE);
        c->exec("PRAGMA page_size = 4096");
        transaction t(*c);
        // Its first page exists from the transaction's start: emptiness is no schema.
        statement tables(*c, "SELECT count(*) FROM sqlite_schema");
        const bool empty = tables.step() && tables.integer(0) == 0;
        tables.reset();
        if (empty) create_schema(*c);
        t.commit();
      } catch (const sql::error &e) {
        throw bad_file_error(describe_failure(path, e));
      }
    }
    return open_existing(path, access::batch);
  }
  if (errno != ENOENT) refuse(path, std::string("cannot open: ") + std::strerror(errno));
  storage::atomic_file file(path, storage::atomic_file::writer::by_path);
  std::string error;
  if (!file.open(error)) throw bad_file_error(error);
  try {
    auto c = connect(file.temporary_path(), SQLITE_OPEN_READWRITE);
    c->exec("PRAGMA page_size = 4096");
    c->exec("BEGIN");
    create_schema(*c);
    c->exec("COMMIT");
  } catch (const sql::error &e) {
    refuse(path, std::string("cannot create: ") + one_line(e.what()));
  }
  if (!file.commit(error)) throw bad_file_error(error);
  return open_existing(path, access::batch);
}

}  // namespace tessarin::corpus::detail
