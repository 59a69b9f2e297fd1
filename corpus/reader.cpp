#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "common/error.h"
#include "common/hex.h"
#include "common/text.h"
#include "common/threads.h"
#include "corpus/corpus.h"
#include "corpus/file.h"
#include "corpus/query.h"
#include "corpus/text_index.h"

namespace tessarin::corpus {

using detail::statement;

namespace {

// A left join keeps the functions whose f.name is NULL; an inner join would drop them. The outer
// spaces matter, as the string is glued between pieces of SQL.
constexpr const char *function_name_join = " LEFT JOIN name AS n ON n.id = f.name ";

// The function's name from its columns name (the id) and n.text.
std::string name_at(const statement &q, int id_col, int text_col, uint64_t address) {
  if (q.is_null(id_col)) return placeholder_name(address);
  if (q.is_null(text_col)) throw sql::error(SQLITE_CORRUPT, "a function names a missing name");
  return q.text(text_col, "a name");
}

std::vector<std::string> split_strings(const std::optional<std::string> &joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  size_t at = 0;
  for (;;) {
    size_t end = joined->find(string_separator, at);
    out.push_back(joined->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// Characters, not bytes: what the trigram tokenizer counts.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A literal text as FTS5 reads it: one phrase, its quotes doubled.
std::string phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// A literal text as a LIKE pattern with '\\' as its escape.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + '%';
}

}  // namespace

struct reader::state {
  explicit state(const std::string &p) : path(p), conn(detail::open_existing(p, detail::access::read)) {}

  // SQLite's failures named for what they are; most mean damage.
  template <typename F>
  auto guarded(F &&body) -> decltype(body()) {
    try {
      return body();
    } catch (const sql::error &e) {
      throw bad_file_error(detail::describe_failure(path, e));
    }
  }
  // The same, as the public face returns it.
  template <typename F>
  auto guarded(std::string &error, F &&body) {
    return detail::to_result(error, [&] { return guarded(body); });
  }

  search_result search(const search_request &request, const query_bounds &bounds);
  std::vector<std::pair<double, int64_t>> rank_matches(const std::string &match, uint64_t limit,
                                                       const query_bounds &bounds, uint64_t &total);

  binary_row row_at(statement &q) {
    binary_row row;
    row.sha256 = q.text(1);
    row.format = q.text(2);
    row.architecture = q.text(3);
    row.size = static_cast<uint64_t>(q.integer(4));
    std::string status = q.text(5);
    if (status != "done" && status != "refused") throw sql::error(SQLITE_MISMATCH, "unknown status " + status);
    row.status = status == "done" ? binary_status::done : binary_status::refused;
    row.reason = q.optional_text(6).value_or("");
    row.analysis_ms = static_cast<uint64_t>(q.integer(7));
    row.address_bias = std::bit_cast<uint64_t>(q.integer(8));
    row.image_base = q.text(9);
    row.source_name = q.text(10);
    return row;
  }

  // A binary's functions are one run of ids, written together: no index
  // from binary to function is needed.
  void fill(binary_row &row, statement &q, std::vector<std::string> *paths) {
    int64_t id = q.integer(0);
    statement f(*conn, (std::string("SELECT f.address, f.name, f.size, f.comment, n.text, f.strings FROM function AS f") +
                        function_name_join + "WHERE f.id >= ?2 AND f.id < ?2 + ?3 AND f.binary = ?1 ORDER BY f.address")
                           .c_str());
    f.bind(1, id).bind(2, q.integer(11)).bind(3, q.integer(12));
    while (f.step()) {
      function_row fn;
      fn.address = std::bit_cast<uint64_t>(f.integer(0));
      fn.name = name_at(f, 1, 4, fn.address);
      fn.size = static_cast<uint64_t>(f.integer(2));
      fn.comment = f.optional_text(3);
      fn.strings = split_strings(f.optional_text(5));
      row.functions.push_back(std::move(fn));
    }
    if (!paths) return;
    statement p(*conn, "SELECT path FROM path WHERE binary = ?1 ORDER BY path");
    p.bind(1, id);
    while (p.step()) paths->push_back(p.text(0));
  }

  std::string path;
  std::unique_ptr<detail::connection> conn;
};

namespace {

// row_at() and fill() read these by index, so a change of order here must be made there too.
constexpr const char *binary_columns =
    "id, sha256, format, architecture, size, status, reason, analysis_ms, address_bias, image_base, source_name, "
    "first_function, functions";


}  // namespace

reader::reader() = default;
reader::~reader() = default;

std::unique_ptr<reader> reader::open(const std::string &path, std::string &error) {
  auto s = detail::opening(path, error, [&] { return std::make_unique<state>(path); });
  if (!s) return nullptr;
  std::unique_ptr<reader> r(new reader);
  r->s_ = std::move(*s);
  return r;
}

std::optional<totals> reader::count(std::string &error) {
  return s_->guarded(error, [&] {
    totals t;
    statement q(*s_->conn,
                "SELECT count(*), count(*) FILTER (WHERE status = 'done'), "
                "count(*) FILTER (WHERE status = 'refused') FROM binary");
    q.step();
    t.binaries = static_cast<uint64_t>(q.integer(0));
    t.done = static_cast<uint64_t>(q.integer(1));
    t.refused = static_cast<uint64_t>(q.integer(2));
    statement sums(*s_->conn,
                   "SELECT coalesce(sum(functions), 0), coalesce(sum(comments), 0), coalesce(sum(size), 0), "
                   "coalesce(sum(analysis_ms), 0) FROM binary");
    sums.step();
    t.functions = static_cast<uint64_t>(sums.integer(0));
    t.comments = static_cast<uint64_t>(sums.integer(1));
    t.bytes = static_cast<uint64_t>(sums.integer(2));
    t.analysis_ms = static_cast<uint64_t>(sums.integer(3));
    statement paths(*s_->conn, "SELECT count(*) FROM path");
    paths.step();
    t.paths = static_cast<uint64_t>(paths.integer(0));
    return t;
  });
}

std::optional<std::vector<refusal>> reader::refusals(std::string &error) {
  return s_->guarded(error, [&] {
    std::vector<refusal> out;
    statement q(*s_->conn,
                "SELECT (SELECT min(path) FROM path WHERE path.binary = binary.id), sha256, reason FROM binary "
                "WHERE status = 'refused' ORDER BY 1, sha256");
    while (q.step()) out.push_back({q.optional_text(0).value_or(""), q.text(1), q.optional_text(2).value_or("")});
    return out;
  });
}

std::optional<std::vector<unreadable_file>> reader::unreadable(std::string &error) {
  return s_->guarded(error, [&] {
    std::vector<unreadable_file> out;
    statement q(*s_->conn, "SELECT path, reason FROM unreadable ORDER BY path");
    while (q.step()) out.push_back({q.text(0), q.text(1)});
    return out;
  });
}

std::optional<std::vector<binary_listing>> reader::list_binaries(std::string &error) {
  return s_->guarded(error, [&] {
    std::vector<binary_listing> out;
    statement q(*s_->conn,
                "SELECT sha256, format, architecture, source_name, (SELECT min(path) FROM path WHERE path.binary = "
                "binary.id) AS p, size, functions, comments, status, reason FROM binary ORDER BY p, sha256");
    while (q.step()) {
      binary_listing b;
      b.sha256 = q.text(0);
      b.format = q.text(1);
      b.architecture = q.text(2);
      b.source_name = q.text(3);
      b.path = q.optional_text(4).value_or("");
      b.size = static_cast<uint64_t>(q.integer(5));
      b.functions = static_cast<uint64_t>(q.integer(6));
      b.comments = static_cast<uint64_t>(q.integer(7));
      b.status = q.text(8) == "refused" ? binary_status::refused : binary_status::done;
      b.reason = q.optional_text(9).value_or("");
      out.push_back(std::move(b));
    }
    return out;
  });
}

namespace {

constexpr const char *hit_columns =
    "SELECT (SELECT min(path) FROM path WHERE path.binary = b.id) AS p, b.sha256, f.address, f.name, "
    "coalesce(f.comment, ''), n.text, f.strings ";

// The functions a scan of the rows reads: those the index would hold.
constexpr const char *scan_match =
    "(f.comment IS NOT NULL OR f.name IS NOT NULL OR f.strings IS NOT NULL) AND "
    "(coalesce(n.text, printf('sub_%X', f.address)) LIKE ?1 ESCAPE '\\' OR f.comment LIKE ?1 ESCAPE '\\' OR "
    "f.strings LIKE ?1 ESCAPE '\\')";

}  // namespace

namespace {

using ranked_match = std::pair<double, int64_t>;  // rank, rowid

// The best `limit` of the ranked matches with rowids in [from, to], in order
// (equal ranks by rowid, as FTS5's own ORDER BY rank gives them); counted.
std::vector<ranked_match> rank_range(detail::connection &c, const std::string &match, uint64_t limit, int64_t from,
                                     int64_t to, uint64_t &count) {
  std::vector<ranked_match> best;  // a heap, the worst on top
  statement r(c, "SELECT rank, rowid FROM function_text WHERE function_text MATCH ?1 AND rowid BETWEEN ?2 AND ?3");
  r.bind(1, std::string_view(match)).bind(2, from).bind(3, to);
  while (r.step()) {
    ++count;
    // SQLite gives no NaN, and puts a NULL before every number.
    const ranked_match m{r.is_null(0) ? -HUGE_VAL : sqlite3_column_double(r.get(), 0), r.integer(1)};
    if (best.size() < limit) {
      best.push_back(m);
      std::push_heap(best.begin(), best.end());
    } else if (m < best.front()) {
      std::pop_heap(best.begin(), best.end());
      best.back() = m;
      std::push_heap(best.begin(), best.end());
    }
  }
  std::sort_heap(best.begin(), best.end());
  return best;
}

// Matches a lane of ranking is worth: each lane reads the whole of every
// term's list again first (bm25's weights of the terms).
constexpr uint64_t matches_per_lane = 16384;
constexpr unsigned max_lanes = 8;

}  // namespace

// FTS5's ORDER BY rank sorts every match before the first is given, and
// counting them took a second pass; ranking is most of the time, about 2 us
// a match (a substring of 182,000 matches: 0.44 s). The matches are counted
// first, sampling their rowids, and a query of many is ranked in runs of
// rowids about equal in matches, each on a connection and a thread of its
// own, each keeping its best; bm25 weighs terms over the whole index
// whatever part a run reads, so the ranks are the ones of one pass.
std::vector<ranked_match> reader::state::rank_matches(const std::string &match, uint64_t limit,
                                                      const query_bounds &bounds, uint64_t &total) {
  std::vector<int64_t> sample;  // every matches_per_lane / 8th rowid
  uint64_t n = 0;
  {
    statement ids(*conn, "SELECT rowid FROM function_text WHERE function_text MATCH ?1");
    ids.bind(1, std::string_view(match));
    while (ids.step())
      if (n++ % (matches_per_lane / 8) == 0) sample.push_back(ids.integer(0));
  }
  std::sort(sample.begin(), sample.end());
  const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(worker_threads(max_lanes), n / matches_per_lane));
  if (lanes < 2) return rank_range(*conn, match, limit, INT64_MIN, INT64_MAX, total);
  std::vector<int64_t> starts{INT64_MIN};
  for (unsigned i = 1; i < lanes; ++i) starts.push_back(sample[sample.size() * i / lanes]);
  starts.push_back(INT64_MAX);
  std::vector<std::vector<ranked_match>> bests(lanes);
  std::vector<uint64_t> counts(lanes, 0);
  run_on_threads(lanes, [&](unsigned lane) {
    std::unique_ptr<detail::connection> c = detail::connect(path, SQLITE_OPEN_READONLY);
    detail::bounded_query bounded(c->get(), bounds);
    try {
      const int64_t to = lane + 1 == lanes ? INT64_MAX : starts[lane + 1] - 1;
      bests[lane] = rank_range(*c, match, limit, starts[lane], to, counts[lane]);
    } catch (const sql::error &) {
      bounded.rethrow_if_stopped();
      throw;
    }
  });
  std::vector<ranked_match> best;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    total += counts[lane];
    best.insert(best.end(), bests[lane].begin(), bests[lane].end());
  }
  std::sort(best.begin(), best.end());
  if (best.size() > limit) best.resize(limit);
  return best;
}

std::optional<search_result> reader::search(const search_request &request, std::string &error,
                                            const query_bounds &bounds, bool *malformed) {
  bool bad_query = false;
  auto found = detail::to_result(error, [&] {
    try {
      return s_->search(request, bounds);
    } catch (const detail::malformed_query &) {
      bad_query = true;
      throw;
    }
  });
  if (malformed) *malformed = bad_query;
  return found;
}

search_result reader::state::search(const search_request &request, const query_bounds &bounds) {
  const std::string &query = request.query;
  // A text of fewer than three characters has no trigram: read every row.
  const bool scan = request.kind == query_kind::text && !query.empty() && characters(query) < shortest_indexed_query;
  const bool indexed = !query.empty() && !scan;
  const std::string match = request.kind == query_kind::text ? phrase(query) : query;
  if (!query.empty()) detail::check_query_size(match, bounds);
  std::string sql, count_sql;
  const std::string from = std::string(" FROM function AS f JOIN binary AS b ON b.id = f.binary") + function_name_join;
  if (query.empty()) {
    sql = hit_columns + from + "WHERE f.comment IS NOT NULL AND f.comment != '' ORDER BY p, b.sha256, f.address, n.text LIMIT ?2";
    count_sql = "SELECT count(*) FROM function WHERE comment IS NOT NULL AND comment != ''";
  } else if (scan) {
    sql = hit_columns + from + "WHERE " + scan_match + " ORDER BY p, b.sha256, f.address, n.text LIMIT ?2";
    count_sql = std::string("SELECT count(*) FROM function AS f") + function_name_join + "WHERE " + scan_match;
  } else if (request.order == hit_order::relevance && request.limit != 0) {
    // The page's matches picked first (rank_matches), given as [rowid,
    // place of its rank]; their rows joined, equal ranks by path.
    sql = std::string("WITH m (id, k) AS (SELECT value ->> 0, value ->> 1 FROM json_each(?1)) ") + hit_columns +
          "FROM m JOIN function AS f ON f.id = m.id JOIN binary AS b ON b.id = f.binary" + function_name_join +
          "ORDER BY m.k, p, b.sha256, f.address";
  } else if (request.order == hit_order::relevance) {
    sql = std::string("WITH m (id, r) AS (SELECT rowid, rank FROM function_text WHERE function_text MATCH ?1 "
                      "ORDER BY rank LIMIT ?2) ") +
          hit_columns + "FROM m JOIN function AS f ON f.id = m.id JOIN binary AS b ON b.id = f.binary" +
          function_name_join + "ORDER BY m.r, p, b.sha256, f.address";
    count_sql = "SELECT count(*) FROM function_text WHERE function_text MATCH ?1";
  } else {
    sql = hit_columns + from +
          "WHERE f.id IN (SELECT rowid FROM function_text WHERE function_text MATCH ?1) "
          "ORDER BY p, b.sha256, f.address, n.text LIMIT ?2";
    count_sql = "SELECT count(*) FROM function_text WHERE function_text MATCH ?1";
  }
  // An interrupted batch left rows without their entries: never a search
  // that silently misses them.
  if (indexed && guarded([&] { return detail::indexed_through(*conn) < detail::last_function(*conn); }))
    detail::complete_index(path);
  search_result out;
  const std::string pattern = scan ? like_pattern(query) : match;
  detail::bounded_query bounded(conn->get(), bounds);
  try {
    const bool ranked = indexed && request.order == hit_order::relevance && request.limit != 0;
    std::string page;
    if (ranked) {
      const auto best = rank_matches(pattern, request.limit, bounds, out.total);
      page = "[";
      int64_t k = 0;
      for (size_t i = 0; i < best.size(); ++i) {
        if (i > 0 && best[i].first != best[i - 1].first) ++k;
        if (i > 0) page += ',';
        page += '[' + std::to_string(best[i].second) + ',' + std::to_string(k) + ']';
      }
      page += ']';
    }
    statement q(*conn, sql.c_str());
    if (ranked)
      q.bind(1, std::string_view(page));
    else if (!query.empty())
      q.bind(1, std::string_view(pattern));
    if (!ranked)
      q.bind(2, request.limit == 0 ? int64_t{-1} : static_cast<int64_t>(std::min<uint64_t>(request.limit, INT64_MAX)));
    const uint64_t total = out.total;
    while (q.step()) {
      uint64_t address = std::bit_cast<uint64_t>(q.integer(2));
      out.hits.push_back({q.optional_text(0).value_or(""), q.text(1), address, name_at(q, 3, 5, address), q.text(4),
                          split_strings(q.optional_text(6))});
    }
    out.total = ranked ? total : out.hits.size();
    if (!ranked && request.limit != 0 && out.hits.size() >= request.limit) {
      statement c(*conn, count_sql.c_str());
      if (!query.empty()) c.bind(1, std::string_view(pattern));
      if (c.step()) out.total = static_cast<uint64_t>(c.integer(0));
    }
  } catch (const sql::error &e) {
    bounded.rethrow_if_stopped();
    // The schema is ours, checked at the open: a plain error of the MATCH
    // is about the query itself (its syntax, a column it names, a special
    // query FTS5 does not know), not about the file.
    if (request.kind == query_kind::fts && indexed && e.code == SQLITE_ERROR)
      throw detail::malformed_query(one_line(e.what()));
    throw bad_file_error(detail::describe_failure(path, e));
  }
  return out;
}

std::optional<binary_presence> reader::presence(const std::string &sha256, std::string &error) {
  return s_->guarded(error, [&] {
    binary_presence out;
    statement q(*s_->conn, "SELECT status, reason FROM binary WHERE sha256 = ?1");
    q.bind(1, std::string_view(sha256));
    if (!q.step()) return out;
    out.in = true;
    if (q.text(0) == "refused") out.refusal = q.optional_text(1, "a reason").value_or("");
    return out;
  });
}

namespace {

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The forms a path may take that name the same file: as written from here,
// and through its links. Empty when it cannot be made.
std::pair<std::string, std::string> path_forms(const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return {absolute.lexically_normal().string(), ec ? std::string() : canonical.string()};
}

}  // namespace

std::optional<binary_match> reader::find_binary(const std::string &what, std::string &error) {
  return s_->guarded(error, [&]() -> binary_match {
    binary_match out;
    auto load = [&](int64_t binary_id) {
      statement q(*s_->conn, (std::string("SELECT ") + binary_columns + " FROM binary WHERE id = ?1").c_str());
      q.bind(1, binary_id);
      if (!q.step()) return;
      binary_row row = s_->row_at(q);
      s_->fill(row, q, nullptr);
      out.row = std::move(row);
      out.candidates = 1;
    };
    auto by_path = [&](const std::string &path) {
      statement q(*s_->conn, "SELECT min(binary) FROM path WHERE path = ?1");
      q.bind(1, std::string_view(path));
      if (!q.step() || q.is_null(0)) return false;
      out.path = path;
      load(q.integer(0));
      return out.row.has_value();
    };
    if (what.empty()) return out;
    if (what.size() == 64 && is_hex(what)) {
      statement q(*s_->conn, "SELECT id FROM binary WHERE sha256 = ?1");
      q.bind(1, std::string_view(lower(what)));
      if (q.step()) load(q.integer(0));
      return out;
    }
    if (by_path(what)) return out;
    if (what.size() < 64 && is_hex(what)) {
      // Every digest that begins so sorts between the prefix and the prefix
      // followed by a character above every hex digit.
      const std::string prefix = lower(what);
      statement q(*s_->conn, "SELECT id FROM binary WHERE sha256 >= ?1 AND sha256 < ?2 ORDER BY sha256 LIMIT 2");
      q.bind(1, std::string_view(prefix)).bind(2, std::string_view(prefix + "g"));
      std::vector<int64_t> ids;
      while (q.step()) ids.push_back(q.integer(0));
      if (ids.size() == 1) {
        load(ids[0]);
        return out;
      }
      if (ids.size() > 1) {
        statement n(*s_->conn, "SELECT count(*) FROM binary WHERE sha256 >= ?1 AND sha256 < ?2");
        n.bind(1, std::string_view(prefix)).bind(2, std::string_view(prefix + "g"));
        n.step();
        out.candidates = static_cast<size_t>(n.integer(0));
        return out;
      }
    }
    // The path as typed here: its stored form may be relative to where the
    // batch ran, or reach the file through other links.
    auto [absolute, canonical] = path_forms(what);
    if (absolute.empty()) return out;
    if (by_path(absolute) || (!canonical.empty() && by_path(canonical))) return out;
    const std::string name = std::filesystem::path(absolute).filename().string();
    if (name.empty()) return out;
    statement q(*s_->conn,
                // As blobs: substr counts a text's characters, the name's size is in bytes.
                "SELECT path FROM path WHERE path = ?1 OR substr(CAST(path AS BLOB), -?2) = CAST(?3 AS BLOB) "
                "ORDER BY path, binary");
    q.bind(1, std::string_view(name)).bind(2, static_cast<int64_t>(name.size() + 1)).bind(3, std::string_view("/" + name));
    std::vector<std::string> stored;
    while (q.step()) stored.push_back(q.text(0));
    for (const std::string &p : stored) {
      auto [a, c] = path_forms(p);
      if ((!a.empty() && a == absolute) || (!c.empty() && c == canonical)) {
        by_path(p);
        return out;
      }
    }
    return out;
  });
}

bool reader::for_each(const std::function<void(const binary_row &, const std::vector<std::string> &)> &visit,
                      std::string &error) {
  auto q = s_->guarded(error, [&] {
    return std::make_unique<statement>(*s_->conn, (std::string("SELECT ") + binary_columns + " FROM binary ORDER BY sha256").c_str());
  });
  if (!q) return false;
  for (;;) {
    std::vector<std::string> paths;
    // Errors of the visitor are its own, not this file's.
    auto row = s_->guarded(error, [&]() -> std::optional<binary_row> {
      if (!(*q)->step()) return std::nullopt;
      binary_row r = s_->row_at(**q);
      s_->fill(r, **q, &paths);
      return r;
    });
    if (!row) return false;
    if (!*row) return true;
    visit(**row, paths);
  }
}

}  // namespace tessarin::corpus
