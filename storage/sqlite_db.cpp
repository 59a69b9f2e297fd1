// The project file's public face; the work is in sqlite/: handles, schema,
// array encoding, save and load.
#include "storage/sqlite_db.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "common/error.h"
#include "common/text.h"
#include "storage/sqlite/checksums.h"
#include "storage/sqlite/handles.h"
#include "storage/sqlite/load.h"
#include "storage/sqlite/save.h"
#include "storage/sqlite/schema.h"
#include "storage/sqlite_testing.h"

namespace tessarin::storage {
namespace {

std::string load_message(const sql::error &e) {
  switch (e.code & 0xFF) {
    case SQLITE_NOMEM:
      return "out of memory";
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return std::string("cannot read: ") + e.what();
    default:
      // Anything else on a file that says it is ours (a missing table, a
      // malformed page, an oversized value) means it is damaged.
      return std::string("corrupt database (") + e.what() + ")";
  }
}

// Messages can quote the file (a name, a token of a damaged schema): one
// line, no terminal control, bounded.
std::string shown(const std::string &message) {
  constexpr size_t limit = 300;
  std::string line = one_line(message);
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
}

// The one place a load's failure gets the file's name.
template <typename F>
auto guarded_read(const std::string &path, std::string &error, F &&body) -> std::optional<decltype(body())> {
  try {
    return body();
  } catch (const bad_file_error &e) {
    error = path + ": " + shown(e.what());
  } catch (const sql::error &e) {
    error = path + ": " + shown(load_message(e));
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
  } catch (const std::length_error &) {
    error = path + ": out of memory";
  }
  return std::nullopt;
}

}  // namespace

void set_sqlite_part_size(size_t bytes) {
  sqlite::part_size = bytes == 0 ? sqlite::default_part_size : std::min(bytes, sqlite::max_part_size);
}

bool looks_like_sqlite_database(const std::string &path) {
  std::string why;
  sqlite::header_kind kind = sqlite::read_header(path, why);
  return kind != sqlite::header_kind::unreadable && kind != sqlite::header_kind::not_sqlite;
}

std::optional<database> load_sqlite(const std::string &path, std::string &error,
                                    const std::atomic<bool> *abandon) {
  return guarded_read(path, error, [&] { return sqlite::load(path, abandon); });
}

std::optional<std::string> sqlite_source_sha256(const std::string &path, std::string &error, bool *outdated,
                                                file_chunks *chunks, std::string *source_name) {
  if (outdated) *outdated = false;
  if (chunks) *chunks = {};
  if (source_name) source_name->clear();
  return guarded_read(path, error, [&] {
    try {
      return sqlite::load_source_sha256(path, chunks, source_name);
    } catch (const sqlite::outdated_file &) {
      if (!outdated) throw;
      *outdated = true;
      return std::string();
    }
  });
}

void restamp_sqlite_checksums(const std::string &path) {
  sqlite::connection c(path, SQLITE_OPEN_READWRITE);
  sqlite::restamp(c.get());
  c.close();
}

bool save_sqlite(const database &db, const std::string &path, std::string &error,
                 const file_identity *unchanged_since, const file_chunks *chunks) {
  return sqlite::save(db, path, error, unchanged_since, chunks);
}

}  // namespace tessarin::storage
