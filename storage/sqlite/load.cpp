#include "storage/sqlite/load.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "common/error.h"
#include "common/threads.h"
#include "storage/sqlite/arrays.h"
#include "storage/sqlite/checksums.h"
#include "storage/sqlite/handles.h"
#include "storage/sqlite/parts.h"
#include "storage/sqlite/schema.h"
#include "storage/properties.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {
namespace {

std::string uri_for(const std::string &path) {
  // immutable: read-only, no locks, no journal or WAL files created beside it.
  // An absolute path gets an empty authority, or "//x/y" would name host x.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
      uri += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      uri += buf;
    }
  }
  return uri + "?mode=ro&immutable=1";
}

// One array read in order through SQLite's incremental blob I/O: straight
// into the caller's buffer, never a whole part in memory at once.
class blob_stream {
 public:
  blob_stream(sqlite3 *db, const std::string &name, size_t width, uint64_t &budget,
              const std::atomic<bool> *abandon = nullptr)
      : name_(name), width_(width), parts_(list_parts(db, name, width, budget)), reader_(db), abandon_(abandon) {
    uint64_t total = 0;
    for (const stored_part &p : parts_) total += p.length;
    elements_ = total / width;
  }

  uint64_t elements() const { return elements_; }

  // Reads the next n elements into out; the caller keeps within elements().
  void read(char *out, size_t n) {
    if (abandon_ && abandon_->load(std::memory_order_relaxed)) throw load_abandoned();
    uint64_t want = uint64_t{n} * width_;
    while (want > 0) {
      if (part_ < parts_.size() && offset_ == parts_[part_].length) {
        ++part_;
        offset_ = 0;
        continue;
      }
      if (part_ >= parts_.size()) corrupt(name_ + " is shorter than its parts say");
      if (offset_ == 0) reader_.open(name_, part_, parts_[part_]);
      uint64_t take = std::min(want, parts_[part_].length - offset_);
      reader_.read(out, take, offset_);
      out += take;
      offset_ += take;
      want -= take;
      // Parts decoded so far are in a builder, which goes with the error.
      if (offset_ == parts_[part_].length) reader_.finish(name_, part_, parts_[part_]);
    }
  }

 private:
  std::string name_;
  size_t width_;
  std::vector<stored_part> parts_;
  part_reader reader_;
  const std::atomic<bool> *abandon_;
  uint64_t elements_ = 0;
  size_t part_ = 0;
  uint64_t offset_ = 0;
};

// Checks that need no answer before the load goes on, each on a connection
// of its own beside the one the load reads through. The first failure in
// the order the checks were given is the one kept, as a load in one line
// would have met it first.
class background_checks {
 public:
  // Given the file and the buffers of the thread that runs it.
  using check = std::function<void(sqlite3 *, part_buffers &)>;

  background_checks(std::string uri, std::vector<check> checks, unsigned threads)
      : uri_(std::move(uri)), checks_(std::move(checks)), failures_(checks_.size()) {
    threads = std::min<unsigned>(threads, static_cast<unsigned>(checks_.size()));
    if (threads > 0) workers_.start([this, threads] { run_on_threads(threads, [this](unsigned) { work(); }); });
  }
  background_checks(const background_checks &) = delete;
  background_checks &operator=(const background_checks &) = delete;

  // Waits for every check (running on this thread those no worker took) and
  // throws the first failure.
  void wait() {
    workers_.join();
    work();
    for (auto &f : failures_)
      if (f) std::rethrow_exception(f);
  }

 private:
  void work() {
    std::optional<connection> c;
    part_buffers buffers;
    for (size_t i = next_++; i < checks_.size(); i = next_++) {
      if (i > first_failure_) continue;
      try {
        if (!c) c.emplace(uri_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        sqlite3_limit(c->get(), SQLITE_LIMIT_LENGTH, static_cast<int>(max_part_size));
        checks_[i](c->get(), buffers);
      } catch (...) {
        failures_[i] = std::current_exception();
        size_t seen = first_failure_;
        while (i < seen && !first_failure_.compare_exchange_weak(seen, i)) {
        }
      }
    }
  }

  std::string uri_;
  std::vector<check> checks_;
  std::vector<std::exception_ptr> failures_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> first_failure_{SIZE_MAX};
  background_task workers_;  // last: it runs on everything above
};

// The file is untrusted: no views or triggers to run, no oversized values.
std::shared_ptr<connection> open_untrusted(const std::string &uri) {
  auto c = std::make_shared<connection>(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  sqlite3 *db = c->get();
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(max_part_size));
  c->exec("PRAGMA cell_size_check = ON");
  return c;
}

unsigned check_threads() { return worker_threads(5) - 1; }

// Words of an array, a batch at a time.
class word_stream {
 public:
  word_stream(sqlite3 *db, const char *name, uint64_t &budget) : blob_(db, name, 4, budget) {}
  uint64_t elements() const { return blob_.elements(); }
  const uint32_t *next(size_t n) {
    buffer_.resize(n);
    blob_.read(reinterpret_cast<char *>(buffer_.data()), n);
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t &v : buffer_) v = load_le32(reinterpret_cast<const char *>(&v));
    }
    return buffer_.data();
  }

 private:
  blob_stream blob_;
  std::vector<uint32_t> buffer_;
};

class reader {
 public:
  explicit reader(const std::string &path, const std::atomic<bool> *abandon = nullptr)
      : path_(path), abandon_(abandon) {
    std::string why;
    switch (read_header(path, why, &budget_)) {
      case header_kind::unreadable:
        throw bad_file_error("cannot open: " + why);
      case header_kind::not_sqlite:
        throw bad_file_error("not a SQLite database");
      case header_kind::truncated:
        corrupt("truncated header");
      case header_kind::wrong_size:
        corrupt("the file is not the size its header gives: truncated or padded");
      case header_kind::foreign:
        throw bad_file_error("a SQLite database of another program, not a Tessarin database");
      case header_kind::ours:
        break;
    }
    conn_ = open_untrusted(uri_for(path));
    check_schema();
  }

  sqlite3 *db() const { return conn_->get(); }

  std::string property(const char *key) {
    statement q(db(), "SELECT value FROM property NOT INDEXED WHERE key = ?1");
    q.bind(1, std::string_view(key));
    return q.step() ? q.text(0, "property") : std::string();
  }

  file_chunks source_chunks_recorded() {
    statement q(db(), "SELECT value FROM meta NOT INDEXED WHERE key = ?1");
    q.bind(1, std::string_view(source_chunks_key));
    if (!q.step()) return {};
    if (q.type(0) != SQLITE_BLOB) corrupt("source chunks that are not a blob");
    return decode_source_chunks(sqlite3_column_blob(q.get(), 0), static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
  }

  database_builder read() {
    // The rows' digest and the segments' bytes are checked beside the
    // reading of the rest; a damaged file fails as it did in one pass: the
    // rows first, then the segments' bytes, then whatever else is wrong.
    const std::string uri = uri_for(path_);
    background_checks rows(uri, {[](sqlite3 *db, part_buffers &) { check_rows(db); }}, 1);
    database_builder b;
    std::vector<background_checks::check> segment_checks;
    try {
      read_meta(b);
      read_properties(b);
      segment_checks = read_segments(b);
    } catch (...) {
      rows.wait();
      throw;
    }
    background_checks segment_bytes(uri, std::move(segment_checks), check_threads());
    try {
      read_arrays(b);
    } catch (...) {
      rows.wait();
      segment_bytes.wait();
      throw;
    }
    rows.wait();
    segment_bytes.wait();
    return b;
  }

 private:
  void read_arrays(database_builder &b) {
    // Straight from the encoded arrays into the builder, so a load holds
    // the arrays once. Each item and reference takes a byte or more: a
    // count beyond that is corrupt, and checked before anything is reserved.
    // The references are read on a connection of their own.
    std::shared_ptr<connection> xref_file = open_untrusted(uri_for(path_));
    blob_stream item_bytes(db(), "items", 1, budget_, abandon_);
    blob_stream xref_bytes(xref_file->get(), "xrefs", 1, budget_, abandon_);
    varint_source items = varints(item_bytes, "items"), xrefs = varints(xref_bytes, "xrefs");
    uint64_t item_count = stored_count("item_count", items, 1);
    uint64_t xref_count = stored_count("xref_count", xrefs, 2);
    std::vector<flags_t> flag_values = read_flag_values();
    b.reserve(static_cast<size_t>(item_count), expected_functions(), static_cast<size_t>(xref_count));
    // The items, the references and the function rows go into the builder
    // on threads of their own at once (each its own part of it); a failure
    // counts in that order, as in one pass.
    // The item columns' pages are taken ahead of the items, which would
    // otherwise fault on every fresh page in turn (a quarter of their time).
    background_task populating([rooms = b.item_room()] { populate_room(rooms); });
    background_task xrefs_reader([&] { read_xrefs(b, xrefs, xref_count); });
    background_task rows_reader([&] { read_functions(b, open_untrusted(uri_for(path_))->get()); });
    std::exception_ptr items_failed;
    try {
      read_items(b, items, item_count, flag_values);
    } catch (...) {
      items_failed = std::current_exception();
    }
    for (const std::exception_ptr &failed : {items_failed, xrefs_reader.finish(), rows_reader.finish()})
      if (failed) std::rethrow_exception(failed);
  }

  // Before any table is read: SQL in a foreign schema (a generated column,
  // a trigger, an index on an expression) must never run.
  void check_schema() {
    schema_kind kind = classify_schema(db());
    if (kind == schema_kind::unexpected) throw bad_file_error("not a Tessarin project file (unexpected schema)");
    // The meta table is ours: its version may say who wrote the rest.
    int64_t version = stored_version();
    if (version > sqlite_schema_version) {
      throw bad_file_error("written by a newer Tessarin (database schema version " + std::to_string(version) +
                           "; this one reads version " + std::to_string(sqlite_schema_version) + ")");
    }
    if (written_before(kind, version)) {
      throw outdated_file("written by an older Tessarin (database schema version " + std::to_string(version) +
                          "); analyse its binary again");
    }
    if (kind != schema_kind::current || version != sqlite_schema_version) {
      throw bad_file_error("not a Tessarin project file (unexpected schema)");
    }
  }

  // A version an older Tessarin wrote, known by its tables as well as its
  // number: its binary is analysed again rather than the file refused.
  static bool written_before(schema_kind kind, int64_t version) {
    if (kind == schema_kind::version_1) return version == 1;
    // Versions 2 and 3 stored every part as it is (and version 2's analysis
    // found no UTF-16 strings); a file of today's tables with their number
    // is theirs too. Version 4 has today's tables, but its analysis found
    // no UTF-32 strings, PLT stubs or strings without a terminator.
    if (kind == schema_kind::current && version == 4) return true;
    return (kind == schema_kind::version_3 || kind == schema_kind::current) && (version == 2 || version == 3);
  }

  int64_t stored_version() {
    statement q(db(), "SELECT value FROM meta NOT INDEXED WHERE key = ?1");
    q.bind(1, std::string_view("schema_version"));
    if (!q.step()) corrupt("no schema version");
    return q.integer(0, "schema version");
  }

  static void check_rows(sqlite3 *db) {
    statement q(db, "SELECT value FROM meta NOT INDEXED WHERE key = ?1");
    q.bind(1, std::string_view(rows_digest_key));
    if (!q.step() || q.type(0) != SQLITE_BLOB || sqlite3_column_bytes(q.get(), 0) != sizeof(sha256::digest)) {
      corrupt("no checksum of its rows");
    }
    sha256::digest stored;
    std::memcpy(stored.data(), sqlite3_column_blob(q.get(), 0), stored.size());
    if (rows_digest(db) != stored) damaged("its rows");
  }

  uint64_t stored_count(const char *key, const varint_source &array, uint64_t min_bytes) {
    statement q(db(), "SELECT value FROM meta NOT INDEXED WHERE key = ?1");
    q.bind(1, std::string_view(key));
    if (!q.step()) corrupt(std::string("no ") + key);
    int64_t n = q.integer(0, key);
    if (n < 0) corrupt(std::string(key) + " is negative");
    if (static_cast<uint64_t>(n) > array.size() / min_bytes) {
      corrupt(array.name() + ": " + std::to_string(n) + " entries in " + std::to_string(array.size()) + " bytes");
    }
    return static_cast<uint64_t>(n);
  }

  std::vector<flags_t> read_flag_values() {
    word_stream stored(db(), "item_flag_values", budget_);
    const uint32_t *v = stored.next(static_cast<size_t>(stored.elements()));
    return std::vector<flags_t>(v, v + stored.elements());
  }

  static varint_source varints(blob_stream &stored, const char *name) {
    return varint_source(name, stored.elements(), [&stored](char *out, size_t n) { stored.read(out, n); });
  }

  // The functions' ids run from 0 (read_functions checks it): the last
  // one, found in the table's key without reading the table as a count
  // would, says how many to make room for; no more than the file can hold.
  size_t expected_functions() {
    statement q(db(), "SELECT max(id) FROM function");
    if (!q.step() || q.type(0) != SQLITE_INTEGER) return 0;
    const int64_t last = q.integer(0, "function id");
    return last < 0 ? 0 : static_cast<size_t>(std::min(static_cast<uint64_t>(last) + 1, budget_));
  }

  void read_meta(database_builder &b) {
    statement q(db(), "SELECT value FROM meta NOT INDEXED WHERE key = ?1");
    auto lookup = [&](const char *key) {
      q.reset();
      q.bind(1, std::string_view(key));
      if (!q.step()) corrupt(std::string("no ") + key);
    };
    lookup("auto_analysis_done");
    int64_t done = q.integer(0, "auto_analysis_done");
    if (done != 0 && done != 1) corrupt("auto_analysis_done is not 0 or 1");
    b.set_auto_analysis_done(done == 1);
    lookup("screen_ea");
    b.set_screen_ea(q.type(0) == SQLITE_NULL ? std::nullopt : std::optional<ea_t>(address(q, 0, "screen_ea")));
    lookup("address_bias");
    b.set_address_bias(std::bit_cast<uint64_t>(q.integer(0, "address_bias")));
  }

  // Meta and property are read from the tables, as their checksum covers
  // them: never through a key's index, which could point at another row.
  void read_properties(database_builder &b) {
    statement q(db(), "SELECT key, value FROM property NOT INDEXED ORDER BY rowid");
    while (q.step()) read_property(b, q.text(0, "property key"), q.text(1, "property value"));
  }

  // Adds the segments with their bytes left in the file; returns the checks
  // of those bytes.
  std::vector<background_checks::check> read_segments(database_builder &b) {
    struct row {
      std::string name;
      ea_t start;
      uint64_t size;
      uint64_t zero_fill;
      bool executable;
    };
    std::vector<row> rows;
    statement q(db(), "SELECT id, name, start, size, zero_fill, executable FROM segment ORDER BY id");
    uint64_t total = 0, fill = 0;
    while (q.step()) {
      if (q.integer(0, "segment id") != static_cast<int64_t>(rows.size())) corrupt("segment ids out of sequence");
      row r{q.text(1, "segment name"), address(q, 2, "segment start"), 0, 0, false};
      int64_t size = q.integer(3, "segment size");
      int64_t zeros = q.integer(4, "segment zero fill");
      int64_t exec = q.integer(5, "segment executable flag");
      // Checked before anything is allocated: a small file must not claim
      // more than the address space, nor more zeros than the analysis maps.
      if (size < 0 || static_cast<uint64_t>(size) > address_space - r.start) {
        corrupt("segment " + r.name + " runs past the 32-bit address space");
      }
      if (zeros < 0 || zeros > size) corrupt("segment " + r.name + " has a zero fill beyond its size");
      if (exec != 0 && exec != 1) corrupt("segment executable flag is not 0 or 1");
      total += static_cast<uint64_t>(size);
      if (total > address_space) corrupt("segments larger than the address space");
      fill += static_cast<uint64_t>(zeros);
      if (fill > max_zero_fill) corrupt("segments with more than 64 MiB of zero fill");
      r.size = static_cast<uint64_t>(size);
      r.zero_fill = static_cast<uint64_t>(zeros);
      r.executable = exec == 1;
      rows.push_back(std::move(r));
    }
    std::vector<background_checks::check> checks;
    for (size_t i = 0; i < rows.size(); ++i) {
      segment s;
      s.name = std::move(rows[i].name);
      s.start = rows[i].start;
      s.executable = rows[i].executable;
      // Every byte but the zero fill is in the file, and taken from its
      // budget.
      std::string array = segment_array(i);
      std::vector<stored_part> parts = list_parts(db(), array, 1, budget_, true);
      uint64_t stored = 0;
      for (const stored_part &p : parts) stored += p.size;
      if (stored != rows[i].size - rows[i].zero_fill) {
        corrupt("segment " + s.name + " has " + std::to_string(stored) + " bytes stored, not " +
                std::to_string(rows[i].size - rows[i].zero_fill));
      }
      for (size_t k = 0; k < parts.size(); ++k) {
        checks.push_back([array, k, part = parts[k]](sqlite3 *db, part_buffers &buffers) {
          part_reader(db).verify(array, k, part, buffers);
        });
      }
      s.store = std::make_shared<stored_segment>(conn_, array, std::move(parts), rows[i].size);
      b.add_segment(std::move(s));
    }
    return checks;
  }

  static void read_functions(database_builder &b, sqlite3 *db) {
    statement q(db, "SELECT id, start_ea, end_ea, name, comment, repeatable_comment FROM function ORDER BY id");
    int64_t expected = 0;
    while (q.step()) {
      if (q.integer(0, "function id") != expected++) corrupt("function ids out of sequence");
      ea_t start = address(q, 1, "function start");
      ea_t end = address(q, 2, "function end");
      function_meta meta;
      meta.name = q.text(3, "function name");
      meta.comment = q.optional_text(4, "function comment");
      meta.repeatable_comment = q.optional_text(5, "function repeatable comment");
      b.add_function(start, end, std::move(meta));
    }
  }

  std::string path_;
  const std::atomic<bool> *abandon_;
  uint64_t budget_ = 0;  // what the file can still hold of the arrays' bytes
  std::shared_ptr<connection> conn_;  // kept by the segments' stores
};

}  // namespace

database load(const std::string &path, const std::atomic<bool> *abandon) {
  database_builder b = reader(path, abandon).read();
  std::string why;
  std::optional<database> db = b.build(why);
  if (!db) corrupt(why);
  return std::move(*db);
}

std::string load_source_sha256(const std::string &path, file_chunks *chunks, std::string *source_name) {
  reader r(path);
  if (chunks) *chunks = r.source_chunks_recorded();
  if (source_name) *source_name = r.property("source_name");
  return r.property("source_sha256");
}

}  // namespace tessarin::storage::sqlite
