#include "corpus/text_index.h"

#include <algorithm>
#include <functional>
#include <map>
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

// What FTS5 keeps in its %_data table, as this build of SQLite writes it
// (record format 4): row 1 holds the counts bm25 needs, row 10 the list of
// segments by level, and a segment's pages are keyed by its id from bit 37
// up. The lanes' indexes are put together by giving each segment an id of
// its own in the one list and summing the counts; anything of another
// form is left alone, and the index is then made from the rows instead.
constexpr int64_t averages_row = 1, structure_row = 10;
constexpr int segment_id_shift = 37;
constexpr uint64_t max_segment_id = 2000;  // FTS5's own bound
constexpr int columns = 3;

struct byte_reader {
  const unsigned char *at, *end;
  bool ok = true;

  // SQLite's varint: big-endian groups of seven bits, the ninth byte whole.
  uint64_t varint() {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      if (at == end) {
        ok = false;
        return 0;
      }
      const unsigned char c = *at++;
      if (i == 8) return v << 8 | c;
      v = v << 7 | (c & 0x7f);
      if (!(c & 0x80)) return v;
    }
    return v;
  }
  bool done() const { return ok && at == end; }
};

void put_varint(std::string &out, uint64_t v) {
  if (v >> 56) {
    // Nine bytes: the last holds eight bits.
    unsigned char b[9];
    b[8] = static_cast<unsigned char>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i, v >>= 7) b[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    out.append(reinterpret_cast<const char *>(b), 9);
    return;
  }
  unsigned char b[8];
  int n = 0;
  do {
    b[n++] = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(static_cast<char>(b[--n] | 0x80));
  out.push_back(static_cast<char>(b[0]));
}

struct segment {
  uint64_t id, first_page, last_page;
};
struct structure {
  uint32_t cookie = 0;
  uint64_t writes = 0;
  std::vector<std::vector<segment>> levels;
};

std::optional<structure> decode_structure(const std::string &record) {
  if (record.size() < 5) return std::nullopt;
  const auto *p = reinterpret_cast<const unsigned char *>(record.data());
  structure s;
  s.cookie = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  byte_reader r{p + 4, p + record.size()};
  const uint64_t levels = r.varint(), segments = r.varint();
  s.writes = r.varint();
  if (!r.ok || levels > 64 || segments > max_segment_id) return std::nullopt;
  uint64_t seen = 0;
  for (uint64_t l = 0; l < levels; ++l) {
    // A merge under way holds state in its segments' pages: never with
    // automerge off, and not of a form put together here.
    const uint64_t merging = r.varint(), count = r.varint();
    if (!r.ok || merging != 0 || count > segments - seen) return std::nullopt;
    seen += count;
    std::vector<segment> level;
    for (uint64_t i = 0; i < count; ++i) {
      segment g{r.varint(), r.varint(), r.varint()};
      if (!r.ok || g.id == 0 || g.id > max_segment_id) return std::nullopt;
      level.push_back(g);
    }
    s.levels.push_back(std::move(level));
  }
  if (!r.done() || seen != segments) return std::nullopt;
  return s;
}

std::string encode_structure(const structure &s) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(s.cookie >> shift));
  uint64_t segments = 0;
  for (const auto &l : s.levels) segments += l.size();
  put_varint(out, s.levels.size());
  put_varint(out, segments);
  put_varint(out, s.writes);
  for (const auto &l : s.levels) {
    put_varint(out, 0);
    put_varint(out, l.size());
    for (const segment &g : l) {
      put_varint(out, g.id);
      put_varint(out, g.first_page);
      put_varint(out, g.last_page);
    }
  }
  return out;
}

std::optional<std::string> data_row(connection &c, const char *schema, int64_t id) {
  statement q(c, (std::string("SELECT block FROM ") + schema + ".function_text_data WHERE id = ?1").c_str());
  q.bind(1, id);
  if (!q.step() || q.type(0) != SQLITE_BLOB) return std::nullopt;
  const auto *p = static_cast<const char *>(sqlite3_column_blob(q.get(), 0));
  return std::string(p, p + sqlite3_column_bytes(q.get(), 0));
}

// A column of the lane's own tables bound as it is: a blob (an empty one is
// no null), or a null.
void bind_as_is(statement &to, int i, const statement &from, int col) {
  if (from.is_null(col)) {
    to.bind_null(i);
    return;
  }
  static const char none = 0;
  const void *p = sqlite3_column_blob(from.get(), col);
  to.bind_blob(i, p ? p : &none, static_cast<size_t>(sqlite3_column_bytes(from.get(), col)));
}

bool record_format_is_ours(connection &c) {
  statement q(c, "SELECT v FROM main.function_text_config WHERE k = 'version'");
  return q.step() && q.type(0) == SQLITE_INTEGER && q.integer(0) == 4;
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

side_index::lane::lane(side_index &owner, bool first, size_t capacity)
    : queue(capacity, {.begin = [this, &owner, first] { owner.begin(*this, first); },
                       .take =
                           [this](text_entries &e) {
                             put_entries(*put, e, [this] { queue.between(); });
                             taken += e.text.size();
                           },
                       // One transaction: each commit would flush the pending terms as a
                       // segment. Merged into one segment on the way into the corpus,
                       // each thread its own: a search looks every term up in every
                       // segment, and took three times as long in 200 as in 20.
                       .end =
                           [this, &owner] {
                             if (owner.placing_ && taken != merged_at) merge();
                             db->exec("COMMIT");
                           },
                       // Merged while the workers keep it waiting too (a large file's
                       // analysis), so that little is left to merge at the end; each
                       // time only once the text has grown by half, so that the
                       // merges rewrite the text a few times at most.
                       .idle =
                           [this] {
                             if (taken - merged_at >= std::max<uint64_t>(uint64_t{8} << 20, merged_at / 2)) merge();
                           },
                       .idle_after = std::chrono::milliseconds(200),
                       .ended =
                           [this, &owner] {
                             std::lock_guard lock(owner.ended_mutex_);
                             owner.ended_.push_back(this);
                             owner.lane_ended_.notify_one();
                           }}) {}

void side_index::lane::merge() {
  db->exec("INSERT INTO function_text (function_text) VALUES ('optimize')");
  merged_at = taken;
}

side_index::side_index(const std::string &path, int64_t existing, unsigned lanes)
    : path_(path), existing_(existing) {
  lanes = std::max(1u, lanes);
  for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<lane>(*this, i == 0, max_waiting / lanes));
}

std::vector<std::unique_lock<std::mutex>> side_index::pause() {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto &l : lanes_) held.push_back(l->queue.pause());
  return held;
}

side_index::~side_index() = default;

void side_index::add(text_entries &&e) {
  if (e.entries.empty()) return;
  const size_t weight = e.text.size();
  lane &l = **std::min_element(lanes_.begin(), lanes_.end(),
                               [](const auto &a, const auto &b) { return a->given < b->given; });
  l.given += weight;
  // A failed index is left to a later catch-up; the rows go on.
  l.queue.push(std::move(e), weight);
}

bool side_index::finish(connection &into, int64_t through, int64_t given, const std::function<void()> &between_lanes) {
  placing_ = true;
  // The lanes end side by side; each is copied once it has, while the
  // later ones still take their last entries and merge.
  for (auto &l : lanes_) l->queue.end_soon();
  return put_in_place(into, through, given, between_lanes);
}

void side_index::begin(lane &l, bool first) {
  // "": private and temporary, on disk once it outgrows its cache, the
  // file unlinked from the start.
  l.db = std::make_unique<connection>("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  connection &side = *l.db;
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
  // Pending terms flushed every 2 MB: FTS5 finds a trigram in its hash by
  // a chain that grows with the hash (its hash of three bytes has few
  // values), and a quarter of the time went to walking chains at 16 MB.
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('hashsize', 2097152)");
  // Segments left unmerged until there are many: merging was a quarter of
  // this thread's work, which must keep up with the workers; the one merge
  // at the end is cheaper than the many that automerge makes.
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('automerge', 0)");
  side.exec("INSERT INTO function_text (function_text, rank) VALUES ('crisismerge', 64)");
  if (first && existing_ > 0) {
    // Rows of an interrupted batch, read in a snapshot of their own so
    // the writer's log can be checkpointed meanwhile.
    statement attach(side, "ATTACH ?1 AS corpus");
    attach.bind(1, std::string_view(sqlite_name(path_)));
    attach.run();
    side.exec("BEGIN");
    for (int64_t from = 0; from < existing_; from += 16384) {
      index_rows(side, "corpus", from, std::min(existing_, from + 16384));
      l.queue.between();
    }
    side.exec("COMMIT");
    side.exec("DETACH corpus");
  }
  l.put = std::make_unique<statement>(side, "INSERT INTO main.function_text (rowid, name, comment, strings) VALUES (?1, ?2, ?3, ?4)");
  side.exec("BEGIN");
}

bool side_index::put_in_place(connection &into, int64_t through, int64_t given,
                              const std::function<void()> &between_lanes) {
  // The writer's connection is defended against the index's own tables
  // being written: they are, here only, the file's schema checked as ours.
  struct undefended {
    sqlite3 *db;
    explicit undefended(sqlite3 *d) : db(d) { sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr); }
    ~undefended() { sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); }
  } writable(into.get());
  transaction t(into);
  {
    statement q(into, "SELECT value FROM main.meta WHERE key = 'indexed_through'");
    const int64_t mark = q.step() ? q.integer(0) : 0;
    statement m(into, "SELECT coalesce(max(id), 0) FROM main.function");
    m.step();
    if (mark != 0 || m.integer(0) != through || through != existing_ + given) return false;
  }
  // The corpus's own cookie: FTS5 reads its settings again when it changes.
  structure joined;
  if (auto own = data_row(into, "main", structure_row)) {
    auto s = decode_structure(*own);
    if (!s) return false;
    joined.cookie = s->cookie;
  }
  std::vector<uint64_t> totals(1 + columns, 0);
  into.exec("DELETE FROM main.function_text_data");
  into.exec("DELETE FROM main.function_text_idx");
  into.exec("DELETE FROM main.function_text_docsize");
  statement put_data(into, "INSERT INTO main.function_text_data (id, block) VALUES (?1, ?2)");
  statement put_idx(into, "INSERT INTO main.function_text_idx (segid, term, pgno) VALUES (?1, ?2, ?3)");
  // The sizes, a row per function of a few bytes, many to a statement: one
  // statement each cost more than the row.
  constexpr size_t sizes_per_insert = 64;
  std::string many_sizes = "INSERT INTO main.function_text_docsize (id, sz) VALUES ";
  for (size_t i = 0; i < sizes_per_insert; ++i)
    many_sizes += (i ? ", (?" : "(?") + std::to_string(2 * i + 1) + ", ?" + std::to_string(2 * i + 2) + ")";
  statement put_sizes(into, many_sizes.c_str());
  statement put_size(into, "INSERT INTO main.function_text_docsize (id, sz) VALUES (?1, ?2)");
  struct held_size {
    int64_t id = 0;
    bool null = false;
    std::string sz;
  };
  std::vector<held_size> held_sizes(sizes_per_insert);
  uint64_t next_id = 1;
  // One lane's pages, terms and sizes; false when not of the form put together here.
  auto copy = [&](connection &side) {
    if (!record_format_is_ours(side)) return false;
    auto record = data_row(side, "main", structure_row);
    auto s = record ? decode_structure(*record) : std::nullopt;
    if (!s) return false;
    auto averages = data_row(side, "main", averages_row);
    if (!averages) {
      // Nothing was ever indexed in this lane.
      return s->levels.empty();
    }
    byte_reader counts{reinterpret_cast<const unsigned char *>(averages->data()),
                       reinterpret_cast<const unsigned char *>(averages->data()) + averages->size()};
    for (uint64_t &n : totals) n += counts.varint();
    if (!counts.done()) return false;
    std::map<uint64_t, uint64_t> renamed;
    for (size_t level = 0; level < s->levels.size(); ++level) {
      if (joined.levels.size() <= level) joined.levels.resize(level + 1);
      for (segment g : s->levels[level]) {
        if (next_id > max_segment_id || !renamed.emplace(g.id, next_id).second) return false;
        g.id = next_id++;
        joined.levels[level].push_back(g);
      }
    }
    joined.writes += s->writes;
    statement pages(side, "SELECT id, block FROM main.function_text_data ORDER BY id");
    while (pages.step()) {
      const int64_t id = pages.integer(0);
      if (id == averages_row || id == structure_row) continue;
      auto to = renamed.find(static_cast<uint64_t>(id) >> segment_id_shift);
      if (id < 0 || to == renamed.end()) return false;
      const int64_t page = id & ((int64_t{1} << segment_id_shift) - 1);
      put_data.bind(1, static_cast<int64_t>(to->second << segment_id_shift) | page);
      bind_as_is(put_data, 2, pages, 1);
      put_data.run();
    }
    statement terms(side, "SELECT segid, term, pgno FROM main.function_text_idx");
    while (terms.step()) {
      auto to = renamed.find(static_cast<uint64_t>(terms.integer(0)));
      if (to == renamed.end()) return false;
      put_idx.bind(1, static_cast<int64_t>(to->second)).bind(3, terms.integer(2));
      bind_as_is(put_idx, 2, terms, 1);
      put_idx.run();
    }
    // Kept until a statement's worth is in: the lane's row moves on at each step.
    statement sizes(side, "SELECT id, sz FROM main.function_text_docsize");
    size_t held = 0;
    auto put_held = [&](statement &put, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        const int at = static_cast<int>(i - from) * 2;
        put.bind(at + 1, held_sizes[i].id);
        if (held_sizes[i].null)
          put.bind_null(at + 2);
        else
          put.bind_blob(at + 2, held_sizes[i].sz.data() ? held_sizes[i].sz.data() : "", held_sizes[i].sz.size());
      }
      put.run();
    };
    for (;;) {
      const bool more = sizes.step();
      if (more) {
        held_size &h = held_sizes[held++];
        h.id = sizes.integer(0);
        h.null = sizes.is_null(1);
        const auto *p = static_cast<const char *>(sqlite3_column_blob(sizes.get(), 1));
        h.sz.assign(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(sizes.get(), 1)) : 0);
      }
      if (held == sizes_per_insert) {
        put_held(put_sizes, 0, held);
        held = 0;
      }
      if (!more) break;
    }
    for (size_t i = 0; i < held; ++i) put_held(put_size, i, i + 1);
    return true;
  };
  // In the order the lanes end: the copy of one while the others still
  // merge. Their segments' order in the index changes no answer.
  for (size_t copied = 0; copied < lanes_.size(); ++copied) {
    lane *l = nullptr;
    {
      std::unique_lock lock(ended_mutex_);
      lane_ended_.wait(lock, [&] { return ended_.size() > copied; });
      l = ended_[copied];
    }
    // Its failure is rethrown here; the caller then indexes the rows.
    l->queue.finish();
    if (!copy(*l->db)) return false;
    // Its temporary space given back while the others are still merging.
    l->put.reset();
    l->db.reset();
    between_lanes();
  }
  std::string averages;
  for (uint64_t n : totals) put_varint(averages, n);
  const std::string record = encode_structure(joined);
  put_data.bind(1, averages_row).bind_blob(2, averages.data(), averages.size());
  put_data.run();
  put_data.bind(1, structure_row).bind_blob(2, record.data(), record.size());
  put_data.run();
  set_indexed_through(into, through);
  t.commit();
  return true;
}

}  // namespace tessarin::corpus::detail
