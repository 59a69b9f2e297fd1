#include <bit>
#include <filesystem>
#include <stdexcept>

#include "common/error.h"
#include "common/hex.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "corpus/file.h"
#include "corpus/query.h"
#include "corpus/text_index.h"

namespace tessarin::corpus {

using detail::statement;

namespace {

constexpr const char *function_name_join = " LEFT JOIN name AS n ON n.id = f.name ";

// The function's name from its columns name (the id) and n.text.
std::string name_at(const statement &q, int id_col, int text_col, uint64_t address) {
  if (q.is_null(id_col)) return placeholder_name(address);
  if (q.is_null(text_col)) throw sql::error(SQLITE_CORRUPT, "a function names a missing name");
  return q.text(text_col, "a name");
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
    statement f(*conn, (std::string("SELECT f.address, f.name, f.size, f.comment, n.text FROM function AS f") +
                        function_name_join + "WHERE f.id >= ?2 AND f.id < ?2 + ?3 AND f.binary = ?1 ORDER BY f.address")
                           .c_str());
    f.bind(1, id).bind(2, q.integer(11)).bind(3, q.integer(12));
    while (f.step()) {
      function_row fn;
      fn.address = std::bit_cast<uint64_t>(f.integer(0));
      fn.name = name_at(f, 1, 4, fn.address);
      fn.size = static_cast<uint64_t>(f.integer(2));
      fn.comment = f.optional_text(3);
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

constexpr const char *binary_columns =
    "id, sha256, format, architecture, size, status, reason, analysis_ms, address_bias, image_base, source_name, "
    "first_function, functions";

bool is_sha256(const std::string &s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

reader::reader(const std::string &path) {
  try {
    s_ = std::make_unique<state>(path);
  } catch (const sql::error &e) {
    throw bad_file_error(detail::describe_failure(path, e));
  }
}

reader::~reader() = default;

totals reader::count() {
  return s_->guarded([&] {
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

std::vector<refusal> reader::refusals() {
  return s_->guarded([&] {
    std::vector<refusal> out;
    statement q(*s_->conn,
                "SELECT (SELECT min(path) FROM path WHERE path.binary = binary.id), sha256, reason FROM binary "
                "WHERE status = 'refused' ORDER BY 1, sha256");
    while (q.step()) out.push_back({q.optional_text(0).value_or(""), q.text(1), q.optional_text(2).value_or("")});
    return out;
  });
}

std::vector<hit> reader::search(const std::string &query, uint64_t limit, const query_bounds &bounds) {
  if (!query.empty()) detail::check_query_size(query, bounds);
  std::string sql =
      "SELECT (SELECT min(path) FROM path WHERE path.binary = b.id) AS p, b.sha256, f.address, f.name, "
      "coalesce(f.comment, ''), n.text FROM function AS f JOIN binary AS b ON b.id = f.binary";
  sql += function_name_join;
  sql += query.empty() ? "WHERE f.comment IS NOT NULL AND f.comment != '' "
                       : "WHERE f.id IN (SELECT rowid FROM function_text WHERE function_text MATCH ?1) ";
  sql += "ORDER BY p, b.sha256, f.address, n.text LIMIT ?2";
  std::vector<hit> out;
  // An interrupted batch left rows without their entries: never a search
  // that silently misses them.
  if (!query.empty() && s_->guarded([&] { return detail::indexed_through(*s_->conn) < detail::last_function(*s_->conn); }))
    detail::complete_index(s_->path);
  detail::bounded_query bounded(s_->conn->get(), bounds);
  try {
    statement q(*s_->conn, sql.c_str());
    if (!query.empty()) q.bind(1, std::string_view(query));
    q.bind(2, limit == 0 ? int64_t{-1} : static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
    while (q.step()) {
      uint64_t address = std::bit_cast<uint64_t>(q.integer(2));
      out.push_back({q.optional_text(0).value_or(""), q.text(1), address, name_at(q, 3, 5, address), q.text(4)});
    }
  } catch (const sql::error &e) {
    bounded.rethrow_if_stopped();
    // The schema is ours, checked at the open: a plain error of the MATCH
    // is about the query itself (its syntax, a column it names, a special
    // query FTS5 does not know), not about the file.
    if (!query.empty() && e.code == SQLITE_ERROR) throw std::invalid_argument(one_line(e.what()));
    throw bad_file_error(detail::describe_failure(s_->path, e));
  }
  return out;
}

bool reader::contains(const std::string &sha256) {
  return s_->guarded([&] {
    statement q(*s_->conn, "SELECT 1 FROM binary WHERE sha256 = ?1");
    q.bind(1, std::string_view(sha256));
    return q.step();
  });
}

std::optional<std::string> reader::refusal_reason(const std::string &sha256) {
  return s_->guarded([&]() -> std::optional<std::string> {
    statement q(*s_->conn, "SELECT reason FROM binary WHERE sha256 = ?1 AND status = 'refused'");
    q.bind(1, std::string_view(sha256));
    if (!q.step()) return std::nullopt;
    return q.optional_text(0, "a reason").value_or("");
  });
}

std::optional<binary_row> reader::binary(const std::string &sha256_or_path) {
  return s_->guarded([&]() -> std::optional<binary_row> {
    std::string sql = std::string("SELECT ") + binary_columns + " FROM binary WHERE " +
                      (is_sha256(sha256_or_path) ? "sha256 = ?1"
                                                 : "id = (SELECT min(binary) FROM path WHERE path = ?1)");
    statement q(*s_->conn, sql.c_str());
    q.bind(1, std::string_view(sha256_or_path));
    if (!q.step()) return std::nullopt;
    binary_row row = s_->row_at(q);
    s_->fill(row, q, nullptr);
    return row;
  });
}

void reader::for_each(const std::function<void(const binary_row &, const std::vector<std::string> &)> &visit) {
  auto q = s_->guarded([&] {
    return std::make_unique<statement>(*s_->conn, (std::string("SELECT ") + binary_columns + " FROM binary ORDER BY sha256").c_str());
  });
  for (;;) {
    std::vector<std::string> paths;
    // Errors of the visitor are its own, not this file's.
    auto row = s_->guarded([&]() -> std::optional<binary_row> {
      if (!q->step()) return std::nullopt;
      binary_row r = s_->row_at(*q);
      s_->fill(r, *q, &paths);
      return r;
    });
    if (!row) return;
    visit(*row, paths);
  }
}

}  // namespace tessarin::corpus
