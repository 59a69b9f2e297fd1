#include "corpus/text_index.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/text.h"

namespace tessarin::corpus::detail {
namespace {

// Text waiting for the side index before the writer waits for it.
constexpr size_t max_waiting = size_t{64} << 20;

int64_t meta_number(connection &c, const char *key) {
  statement q(c, "SELECT value FROM meta WHERE key = ?1");
  q.bind(1, std::string_view(key));
  if (!q.step()) throw sql::error(SQLITE_CORRUPT, std::string("no ") + key);
  return q.integer(0, key);
}

void put_entries(statement &put, const text_entries &e, const std::function<void()> &between) {
  size_t n = 0;
  for (const text_entries::entry &x : e.entries) {
    if (++n % 1024 == 0) between();
    put.bind(1, x.id).bind(2, std::string_view(e.text).substr(x.name_at, x.name_size));
    if (x.has_comment)
      put.bind(3, std::string_view(e.text).substr(x.comment_at, x.comment_size));
    else
      put.bind_null(3);
    if (x.has_strings)
      put.bind(4, std::string_view(e.text).substr(x.strings_at, x.strings_size));
    else
      put.bind_null(4);
    put.run();
  }
}

}  // namespace

void text_entries::add(int64_t id, std::string_view name, const std::optional<std::string> &comment,
                       std::string_view strings) {
  entry e{id, text.size(), name.size(), 0, 0, 0, 0, comment.has_value(), !strings.empty()};
  text.append(name);
  if (comment) {
    e.comment_at = text.size();
    e.comment_size = comment->size();
    text.append(*comment);
  }
  e.strings_at = text.size();
  e.strings_size = strings.size();
  text.append(strings);
  entries.push_back(e);
}

int64_t indexed_through(connection &c) { return meta_number(c, "indexed_through"); }

int64_t last_function(connection &c) {
  statement q(c, "SELECT coalesce(max(id), 0) FROM function");
  q.step();
  return q.integer(0);
}

void set_indexed_through(connection &c, int64_t id) {
  statement q(c, "UPDATE meta SET value = ?1 WHERE key = 'indexed_through'");
  q.bind(1, id);
  q.run();
}

void index_rows(connection &c, const char *rows, int64_t after, int64_t through) {
  // The entries the writer makes: a made-up name (no name row) only with a
  // comment or strings, written as the analysis made it up.
  std::string schema(rows);
  std::string sql = "INSERT INTO main.function_text (rowid, name, comment, strings) SELECT f.id, coalesce(n.text, " +
                    std::string(placeholder_name_sql) + "), f.comment, f.strings FROM " + schema +
                    ".function AS f LEFT JOIN " + schema +
                    ".name AS n ON n.id = f.name WHERE f.id > ?1 AND f.id <= ?2 AND "
                    "(f.comment IS NOT NULL OR f.name IS NOT NULL OR f.strings IS NOT NULL) ORDER BY f.id";
  statement q(c, sql.c_str());
  q.bind(1, after).bind(2, through);
  q.run();
}

void complete_index(const std::string &path) {
  auto c = open_existing(path, access::repair);
  try {
    transaction t(*c);
    int64_t from = indexed_through(*c), to = last_function(*c);
    if (from < to) {
      index_rows(*c, "main", from, to);
      set_indexed_through(*c, to);
    }
    t.commit();
  } catch (const sql::error &e) {
    throw bad_file_error(describe_failure(path, e) + "; the full-text index lacks the rows of an interrupted "
                         "batch, and they must be indexed before a search");
  }
}

side_index::side_index(const std::string &path, int64_t existing)
    : path_(path),
      existing_(existing),
      queue_(max_waiting, {.begin = [this] { begin(); },
                           .take = [this](text_entries &e) { put_entries(*put_, e, [this] { queue_.between(); }); },
                           .end = [this] { end(); }}) {}

std::unique_lock<std::mutex> side_index::pause() { return queue_.pause(); }

side_index::~side_index() = default;

void side_index::add(text_entries &&e) {
  if (e.entries.empty()) return;
  const size_t weight = e.text.size();
  // A failed index is left to a later catch-up; the rows go on.
  queue_.push(std::move(e), weight);
}

bool side_index::finish(int64_t through, int64_t given) {
  through_ = through;
  given_ = given;
  queue_.finish();
  return placed_;
}

void side_index::begin() {
  // "": private and temporary, on disk once it outgrows its cache, the
  // file unlinked from the start.
  side_ = std::make_unique<connection>("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  connection &side = *side_;
  // The corpus attached to it may come from anyone: no schema-borne code.
  // Not defended otherwise: its index's tables are written directly.
  sqlite3_db_config(side.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(side.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(side.get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_busy_timeout(side.get(), 10000);
  side.exec("PRAGMA journal_mode = OFF");
  side.exec("PRAGMA synchronous = OFF");
  side.exec("PRAGMA cache_size = -65536");
  side.exec(text_index_sql);
  // Its pending terms are flushed at the close, on the batch's tail: a
  // smaller hash there, without a larger cost over the batch.
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('hashsize', 16777216)");
  // Segments left unmerged until there are many: merging was a quarter of
  // this thread's work, which must keep up with the workers; a search
  // reads a few dozen segments in milliseconds all the same.
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('automerge', 0)");
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('crisismerge', 64)");
  attach_ = std::make_unique<statement>(side, "ATTACH ?1 AS corpus");
  attach_->bind(1, std::string_view(sqlite_name(path_)));
  if (existing_ > 0) {
    // Rows of an interrupted batch, read in a snapshot of their own so
    // the writer's log can be checkpointed meanwhile.
    attach_->run();
    side.exec("BEGIN");
    for (int64_t from = 0; from < existing_; from += 16384) {
      index_rows(side, "corpus", from, std::min(existing_, from + 16384));
      queue_.between();
    }
    side.exec("COMMIT");
    side.exec("DETACH corpus");
    attach_->reset();
  }
  put_ = std::make_unique<statement>(side, "INSERT INTO main.function_text (rowid, name, comment, strings) VALUES (?1, ?2, ?3, ?4)");
  // One transaction: each commit would flush the pending terms as a segment.
  side.exec("BEGIN");
}

void side_index::end() {
  side_->exec("COMMIT");
  if (through_ == 0) return;  // dropped, not finished
  attach_->run();
  // The writer's close syncs the file.
  side_->exec("PRAGMA corpus.synchronous = OFF");
  placed_ = put_in_place(*side_);
}

bool side_index::put_in_place(connection &side) {
  transaction t(side);
  int64_t mark = 0, last = 0;
  {
    statement q(side, "SELECT value FROM corpus.meta WHERE key = 'indexed_through'");
    if (q.step()) mark = q.integer(0);
    statement m(side, "SELECT coalesce(max(id), 0) FROM corpus.function");
    m.step();
    last = m.integer(0);
  }
  if (mark != 0 || last != through_ || through_ != existing_ + given_) return false;
  side.exec("DELETE FROM corpus.function_text_data");
  side.exec("DELETE FROM corpus.function_text_idx");
  side.exec("DELETE FROM corpus.function_text_docsize");
  side.exec(
      "INSERT INTO corpus.function_text_docsize (id, sz) SELECT id, sz FROM main.function_text_docsize");
  side.exec("INSERT INTO corpus.function_text_data (id, block) SELECT id, block FROM main.function_text_data");
  side.exec(
      "INSERT INTO corpus.function_text_idx (segid, term, pgno) SELECT segid, term, pgno FROM main.function_text_idx");
  statement set(side, "UPDATE corpus.meta SET value = ?1 WHERE key = 'indexed_through'");
  set.bind(1, through_);
  set.run();
  t.commit();
  // Back into the file now, without a sync: the log would otherwise be
  // synced at the close before the same pages are written again.
  side.exec("PRAGMA corpus.wal_checkpoint(TRUNCATE)");
  return true;
}

}  // namespace tessarin::corpus::detail
