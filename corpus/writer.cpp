#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/hex.h"
#include "common/threads.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "corpus/file.h"
#include "corpus/text_index.h"

namespace tessarin::corpus {

using detail::statement;

namespace {

// Made-up names are not in the name table, nor, without a comment, in the
// full-text index: its address token, one of its own per function, would be
// half the index and its cost, and nothing to search for.
bool is_placeholder_name(const function_row &f) {
  const std::string &n = f.name;
  if (n.size() < 5 || n.compare(0, 4, "sub_") != 0) return false;
  return n == placeholder_name(f.address);
}

constexpr int function_parameters = 7;

// Threads for the full-text index of a new corpus: one was the batch's
// bound over many small files, whose text is large beside their code.
unsigned index_lanes() { return std::clamp(worker_threads() / 3, 1u, 6u); }

// INSERT of `n` functions, their parameters 7 to a function, in put_function's order.
std::string many_functions_sql(size_t n) {
  std::string sql = "INSERT INTO function (id, binary, address, name, size, comment, strings) VALUES ";
  for (size_t i = 0; i < n; ++i) {
    sql += i ? ", (" : "(";
    for (size_t k : {6, 1, 2, 3, 4, 5, 7})
      sql.append(k == 6 ? "?" : ", ?").append(std::to_string(i * function_parameters + k));
    sql += ")";
  }
  return sql;
}

// The strings as the function row keeps them, into `out`.
void join_strings(const std::vector<std::string> &strings, std::string &out) {
  out.clear();
  for (const std::string &s : strings) {
    if (!out.empty()) out += string_separator;
    out += s;
  }
}

}  // namespace

struct writer::state {
  ~state() {
    if (file >= 0) ::close(file);
  }
  state(const std::string &p, unsigned index_threads)
      : path(p),
        conn(detail::open_or_create(p)),
        find(*conn, "SELECT id, status FROM binary WHERE sha256 = ?1"),
        put_path(*conn, "INSERT OR IGNORE INTO path (path, binary) VALUES (?1, ?2)"),
        put_binary(*conn,
                   "INSERT INTO binary (sha256, format, architecture, size, status, reason, functions, "
                   "comments, analysis_ms, address_bias, image_base, source_name, first_function) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
        replace_binary(*conn,
                       "UPDATE binary SET format = ?2, architecture = ?3, size = ?4, status = ?5, reason = ?6, "
                       "functions = ?7, comments = ?8, analysis_ms = ?9, address_bias = ?10, image_base = ?11, "
                       "source_name = ?12, first_function = ?13 WHERE id = ?1"),
        put_function(*conn,
                     "INSERT INTO function (id, binary, address, name, size, comment, strings) "
                     "VALUES (?6, ?1, ?2, ?3, ?4, ?5, ?7)"),
        put_functions(*conn, many_functions_sql(functions_per_insert).c_str()),
        put_name(*conn, "INSERT INTO name (id, text) VALUES (?1, ?2)"),
        put_text(*conn, "INSERT INTO function_text (rowid, name, comment, strings) VALUES (?1, ?2, ?3, ?4)"),
        put_unreadable(*conn,
                       "INSERT OR REPLACE INTO unreadable (path, reason) SELECT ?1, ?2 "
                       "WHERE NOT EXISTS (SELECT 1 FROM path WHERE path = ?1)"),
        clear_unreadable(*conn, "DELETE FROM unreadable WHERE path = ?1"),
        next_function(*conn, "SELECT coalesce(max(id), 0) + 1 FROM function") {
    file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t mark = detail::indexed_through(*conn), last = detail::last_function(*conn);
    // An empty index is built beside the rows, off the writer's thread; one
    // that holds entries can only grow here, with the rows.
    if (mark == 0) {
      side = std::make_unique<detail::side_index>(path, last, index_threads ? index_threads : index_lanes());
    } else if (mark < last) {
      detail::transaction t(*conn);
      catch_up();
      t.commit();
    }
  }

  // Inside a transaction: the rows above the mark (a batch killed before
  // its close, or another writer's) indexed now.
  void catch_up() {
    int64_t mark = detail::indexed_through(*conn), last = detail::last_function(*conn);
    if (mark >= last) return;
    detail::index_rows(*conn, "main", mark, last);
    detail::set_indexed_through(*conn, last);
  }

  struct found {
    int64_t id;
    bool done;
  };
  std::optional<found> lookup(const std::string &sha256) {
    find.bind(1, std::string_view(sha256));
    std::optional<found> out;
    if (find.step()) out = found{find.integer(0), find.text(1) == "done"};
    find.reset();
    return out;
  }

  void bind_row(statement &s, const binary_row &row) {
    s.bind(2, std::string_view(row.format))
        .bind(3, std::string_view(row.architecture))
        .bind(4, static_cast<int64_t>(row.size))
        .bind(5, std::string_view(row.status == binary_status::done ? "done" : "refused"))
        .bind(6, row.status == binary_status::done ? std::nullopt : std::optional<std::string>(row.reason))
        .bind(7, static_cast<int64_t>(row.functions.size()))
        .bind(8, static_cast<int64_t>(row.comment_count()))
        .bind(9, static_cast<int64_t>(row.analysis_ms))
        .bind(10, std::bit_cast<int64_t>(row.address_bias))
        .bind(11, std::string_view(row.image_base))
        .bind(12, std::string_view(row.source_name));
    // A binary's functions are one run of ids from here: the reader finds
    // them by it, without an index.
    next_function.step();
    first_function = next_function.integer(0);
    next_function.reset();
    s.bind(13, first_function);
  }

  // The name's id, the name added when new. The table has no index over
  // its text, which would hold every name a second time: this map is it.
  int64_t name_id(std::string_view name) {
    if (!names_loaded) {
      load_names_from(0);
      names_loaded = true;
    }
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    int64_t id = next_name++;
    put_name.bind(1, id).bind(2, name);
    put_name.run();
    names.emplace(keep(name), id);
    return id;
  }
  // Another writer into the corpus (a batch at the same time) adds names
  // between this one's transactions, with ids above those this one knows.
  void load_names_from(int64_t first) {
    statement all(*conn, "SELECT id, text FROM name WHERE id >= ?1");
    all.bind(1, first);
    while (all.step()) {
      int64_t id = all.integer(0);
      names.emplace(keep(all.text(1)), id);
      next_name = std::max(next_name, id + 1);
    }
  }
  // The names are copied into large blocks: one allocation per name would
  // cost as much again as the names.
  std::string_view keep(std::string_view text) {
    if (text.size() > block_left) {
      size_t n = std::max<size_t>(text.size(), size_t{1} << 20);
      blocks.emplace_back(new char[n]);
      block_at = blocks.back().get();
      block_left = n;
    }
    // An empty name before the first block: nothing to copy, and no block to copy to.
    if (!text.empty()) std::memcpy(block_at, text.data(), text.size());
    std::string_view out(block_at, text.size());
    block_at += text.size();
    block_left -= text.size();
    return out;
  }
  // After a rollback the map may name rows that are not in the file.
  void forget_names() {
    names.clear();
    blocks.clear();
    block_left = 0;
    next_name = 1;
    names_loaded = false;
  }
  void roll_back() {
    open.reset();
    forget_names();
    // The side index holds entries of the rows just undone: dropped, and
    // the entries written with the rows from here, after a catch-up.
    text.clear();
    side.reset();
  }

  // Inside a transaction.
  void add(const binary_row &row, const std::vector<std::string> &paths) {
    auto existing = lookup(row.sha256);
    int64_t id;
    if (existing && existing->done) {
      id = existing->id;
    } else {
      if (existing) {
        id = existing->id;
        replace_binary.bind(1, id);
        bind_row(replace_binary, row);
        replace_binary.run();
      } else {
        put_binary.bind(1, std::string_view(row.sha256));
        bind_row(put_binary, row);
        put_binary.run();
        id = sqlite3_last_insert_rowid(conn->get());
      }
      int64_t fid = first_function;
      const size_t n = row.functions.size();
      for (size_t i = 0; i < n; ++i, ++fid) {
        const function_row &f = row.functions[i];
        const bool made_up = is_placeholder_name(f);
        // Whole runs of functions_per_insert to one statement, the rest one
        // by one: a statement's own cost was most of a function's.
        const bool in_run = n - i + i % functions_per_insert >= functions_per_insert;
        statement &put = in_run ? put_functions : put_function;
        const int at = in_run ? static_cast<int>(i % functions_per_insert) * function_parameters : 0;
        join_strings(f.strings, joined);
        if (made_up)
          put.bind_null(at + 3);
        else
          put.bind(at + 3, name_id(f.name));
        put.bind(at + 1, id)
            .bind(at + 2, std::bit_cast<int64_t>(f.address))
            .bind(at + 4, static_cast<int64_t>(f.size))
            .bind(at + 5, f.comment)
            .bind(at + 6, fid);
        if (joined.empty())
          put.bind_null(at + 7);
        else
          put.bind(at + 7, std::string_view(joined));
        if (!in_run || i % functions_per_insert == functions_per_insert - 1) put.run();
        if (f.comment || !made_up || !joined.empty()) {
          if (side) {
            text.add(fid, f.name, f.comment, joined);
          } else {
            put_text.bind(1, fid).bind(2, std::string_view(f.name)).bind(3, f.comment);
            if (joined.empty())
              put_text.bind_null(4);
            else
              put_text.bind(4, std::string_view(joined));
            put_text.run();
          }
        }
      }
      if (side) {
        // Given before the commit, so the side index is not a commit
        // behind; a rollback drops it.
        side->add(std::move(text));
        text.clear();
        given += static_cast<int64_t>(row.functions.size());
      }
    }
    for (const std::string &p : paths) {
      put_path.bind(1, std::string_view(p)).bind(2, id);
      put_path.run();
      clear_unreadable.bind(1, std::string_view(p));
      clear_unreadable.run();
    }
  }

  // Several binaries to a transaction: a commit per binary costs more than
  // the binary (the full-text index flushes a segment at each). Still whole
  // binaries only: a kill loses the open transaction, never half a binary.
  void begin() {
    if (open) return;
    open.emplace(*conn);
    opened = std::chrono::steady_clock::now();
    pending = 0;
    if (names_loaded) load_names_from(next_name);
    if (!side) catch_up();
  }
  void commit_if_due() {
    if (pending >= 200000 || std::chrono::steady_clock::now() - opened >= std::chrono::seconds(2)) commit();
  }
  void commit() {
    if (!open) return;
    if (!side) detail::set_indexed_through(*conn, detail::last_function(*conn));
    open->commit();
    open.reset();
    ++commits;
    // The pages on their way to the disk already, so the one sync at the
    // close has little left to wait for.
    if (file >= 0) ::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  // After the last commit: the side index in place, or, when it could not
  // be, the index completed here. Either way the file leaves complete.
  void finish_index() {
    if (!side) return;
    // The index's pages, most of the file, go straight into it: through
    // the log they were written twice, the second time by the checkpoint
    // at the close. Synced then, as the rollback journal needs. Another
    // connection to the file keeps the log; the index goes through it.
    try {
      conn->exec("PRAGMA synchronous = FULL");
      conn->exec("PRAGMA journal_mode = DELETE");
    } catch (const sql::error &e) {
      if ((e.code & 0xff) != SQLITE_BUSY) throw;
      conn->exec("PRAGMA synchronous = OFF");
    }
    bool placed = false;
    try {
      // Each lane's pages on their way to the disk while the next is copied.
      placed = side->finish(*conn, detail::last_function(*conn), given, [this] {
        if (file >= 0) ::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
      });
    } catch (const std::exception &) {
      // A side database that failed (its temporary space full) costs time, not rows.
    }
    side.reset();
    if (placed) return;
    detail::transaction t(*conn);
    catch_up();
    t.commit();
  }
  void close();

  std::string path;
  std::unique_ptr<detail::connection> conn;
  std::optional<detail::transaction> open;
  std::chrono::steady_clock::time_point opened;
  size_t pending = 0;  // functions in the open transaction
  uint64_t commits = 0;
  static constexpr size_t functions_per_insert = 32;
  statement find, put_path, put_binary, replace_binary, put_function, put_functions, put_name, put_text,
      put_unreadable, clear_unreadable, next_function;
  std::string joined;  // the strings of the function being added
  int file = -1;  // the file itself, for the kernel's writeback and the sync
  std::unique_ptr<detail::side_index> side;  // null: entries written with the rows
  detail::text_entries text;                 // for the side index, of the binary being added
  int64_t given = 0;                         // functions whose entries went to the side index
  int64_t first_function = 0;
  std::unordered_map<std::string_view, int64_t> names;
  std::vector<std::unique_ptr<char[]>> blocks;
  char *block_at = nullptr;
  size_t block_left = 0;
  int64_t next_name = 1;
  bool names_loaded = false;
};

namespace {

[[noreturn]] void rethrow_write(const std::string &path, const sql::error &e) {
  throw bad_file_error(one_line(path) + ": cannot write: " + one_line(e.what()));
}

}  // namespace

writer::writer() = default;

std::unique_ptr<writer> writer::open(const std::string &path, std::string &error, unsigned index_threads) {
  auto s = detail::opening(path, error, [&] { return std::make_unique<state>(path, index_threads); });
  if (!s) return nullptr;
  std::unique_ptr<writer> w(new writer);
  w->s_ = std::move(*s);
  return w;
}

writer::~writer() {
  // The log stays beside the file when this fails; the next open takes it back.
  std::string ignored;
  close(ignored);
}

namespace {

// A write's public face: SQLite's failure is one of writing the file, and
// with `roll_back` nothing of the open transaction is committed later.
template <typename State, typename F>
auto written(State &s, std::string &error, bool roll_back, F &&body) {
  return detail::to_result(error, [&] {
    try {
      return body();
    } catch (const sql::error &e) {
      if (roll_back) s.roll_back();
      rethrow_write(s.path, e);
    }
  });
}

}  // namespace

std::optional<bool> writer::contains(const std::string &sha256, std::string &error) {
  return written(*s_, error, false, [&] { return s_->lookup(sha256).has_value(); });
}

const std::string &writer::path() const { return s_->path; }

std::optional<bool> writer::add_path(const std::string &sha256, const std::string &path, std::string &error) {
  return written(*s_, error, false, [&] {
    auto existing = s_->lookup(sha256);
    if (!existing) return false;
    s_->begin();
    s_->put_path.bind(1, std::string_view(path)).bind(2, existing->id);
    s_->put_path.run();
    return sqlite3_changes(s_->conn->get()) > 0;
  });
}

bool writer::add_binary(const binary_row &row, const std::vector<std::string> &paths, std::string &error) {
  // Never committed later with half a binary in it.
  return written(*s_, error, true, [&] {
           s_->begin();
           s_->add(row, paths);
           s_->pending += row.functions.size() + 1;
           s_->commit_if_due();
           return true;
         })
      .has_value();
}

bool writer::add_unreadable(const std::string &path, const std::string &reason, std::string &error) {
  return written(*s_, error, false, [&] {
           s_->begin();
           s_->put_unreadable.bind(1, std::string_view(path)).bind(2, std::string_view(reason));
           s_->put_unreadable.run();
           s_->pending += 1;
           return true;
         })
      .has_value();
}

bool writer::commit(std::string &error) {
  return written(*s_, error, true, [&] {
           s_->commit();
           return true;
         })
      .has_value();
}

uint64_t writer::commits() const { return s_->commits; }

std::vector<std::unique_lock<std::mutex>> writer::pause() {
  return s_->side ? s_->side->pause() : std::vector<std::unique_lock<std::mutex>>();
}

bool writer::close(std::string &error) {
  if (!s_ || !s_->conn) return true;
  return detail::to_result(error, [&] {
    s_->close();
    return true;
  }).has_value();
}

// After the last commit: the index finished, the log back in the file, synced.
void writer::state::close() {
  try {
    commit();
    finish_index();
    // The one sync: everything back into the file, on disk. The log first
    // into the file without one (a log synced would be written twice).
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (file >= 0 && ::fsync(file) != 0)
      throw bad_file_error(one_line(path) + ": cannot write: " + std::strerror(errno));
    // Whatever a reader kept in the log meanwhile, synced by SQLite.
    conn->exec("PRAGMA synchronous = FULL");
    try {
      conn->exec("PRAGMA journal_mode = DELETE");
    } catch (const sql::error &e) {
      if ((e.code & 0xff) != SQLITE_BUSY) throw;
      // Another writer has the file open: the log stays for it, synced, and
      // the last one to close puts it back into the file.
      int log = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
      int failed = log >= 0 && ::fsync(log) != 0 ? errno : 0;
      if (log >= 0) ::close(log);
      if (failed) throw bad_file_error(one_line(path) + ": cannot write: " + std::strerror(failed));
    }
  } catch (const sql::error &e) {
    rethrow_write(path, e);
  }
}

bool merge(const std::vector<std::string> &inputs, const std::string &output, std::string &error) {
  // Every input is checked before the output is touched.
  std::vector<std::unique_ptr<reader>> readers;
  for (const std::string &in : inputs) {
    readers.push_back(reader::open(in, error));
    if (!readers.back()) return false;
  }
  std::unique_ptr<writer> out = writer::open(output, error);
  if (!out) return false;
  for (size_t i = 0; i < readers.size(); ++i) {
    std::string read_error;
    auto merged = detail::to_result(error, [&] {
      try {
        out->s_->begin();
        if (!readers[i]->for_each([&](const binary_row &row, const std::vector<std::string> &paths) { out->s_->add(row, paths); },
                                  read_error))
          throw bad_file_error(read_error);
        auto unreadable = readers[i]->unreadable(read_error);
        if (!unreadable) throw bad_file_error(read_error);
        for (const unreadable_file &u : *unreadable) {
          out->s_->put_unreadable.bind(1, std::string_view(u.path)).bind(2, std::string_view(u.reason));
          out->s_->put_unreadable.run();
        }
        out->s_->commit();
      } catch (const sql::error &e) {
        out->s_->roll_back();
        throw bad_file_error(one_line(inputs[i]) + " into " + one_line(output) + ": " + one_line(e.what()));
      } catch (...) {
        // Never committed by the close with half an input in it.
        out->s_->roll_back();
        throw;
      }
      return true;
    });
    if (!merged) return false;
  }
  return out->close(error);
}

}  // namespace tessarin::corpus
