#include "storage/sqlite_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/varint.h"
#include "storage/sqlite_testing.h"

namespace tessarin::storage {
namespace {

constexpr uint32_t application_id = 0x5473726E;  // "Tsrn"
// PRAGMA takes no parameters: this is the constant above, written out.
constexpr const char *set_application_id_sql = "PRAGMA application_id = 1416852078";
static_assert(application_id == 1416852078u);

// Blobs are split so no value comes near SQLite's length limit, and a
// reader never holds more than one part of a large array at a time.
constexpr size_t max_part_size = size_t{64} << 20;
size_t part_size = max_part_size;
constexpr uint64_t address_space = uint64_t{1} << 32;

sqlite_fault_hook fault_hook = nullptr;

// An error already worded for the user; the boundary prefixes the file.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An error from SQLite itself; loading and saving word it differently.
struct sqlite_error : std::runtime_error {
  sqlite_error(int rc, const std::string &message) : std::runtime_error(message), code(rc) {}
  int code;
};

[[noreturn]] void corrupt(const std::string &what) {
  throw failure("corrupt database (" + what + ")");
}

[[noreturn]] void raise(sqlite3 *db, int rc) {
  throw sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void fault_point(const char *step) {
  if (fault_hook && !fault_hook(step)) throw failure(std::string("injected failure at ") + step);
}

// ---------------------------------------------------------------------------
// The file's first bytes, read without SQLite.

enum class header_kind { unreadable, not_sqlite, truncated, wrong_size, foreign, ours };

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

header_kind read_header(const std::string &path, std::string &why) {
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

// ---------------------------------------------------------------------------
// Thin owners of SQLite handles.

class connection {
 public:
  connection(const std::string &name, int flags) {
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw sqlite_error(rc, message);
    }
  }
  ~connection() {
    if (db_) sqlite3_close_v2(db_);
  }
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  sqlite3 *get() const { return db_; }

  // Only for fixed SQL: nothing from the database goes through here.
  void exec(const char *sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  // Closing is where the last pages reach the file, so it can fail.
  void close() {
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) raise(db_, rc);
    db_ = nullptr;
  }

 private:
  sqlite3 *db_ = nullptr;
};

class statement {
 public:
  statement(sqlite3 *db, const char *sql) : db_(db) {
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) raise(db, rc);
  }
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement &) = delete;
  statement &operator=(const statement &) = delete;

  void bind(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bind_null(int i) { check(sqlite3_bind_null(stmt_, i)); }
  void bind(int i, std::string_view text) {
    // Never a null pointer: SQLite would store NULL instead of "".
    check(sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_STATIC,
                              SQLITE_UTF8));
  }
  void bind(int i, const std::optional<std::string> &text) {
    if (text) {
      bind(i, std::string_view(*text));
    } else {
      bind_null(i);
    }
  }
  void bind_blob(int i, const void *data, size_t size) {
    check(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_STATIC));
  }

  // True for a row, false when done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
  }
  void run() {
    while (step()) {
    }
    reset();
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int type(int col) const { return sqlite3_column_type(stmt_, col); }

  int64_t integer(int col, const char *what) const {
    if (type(col) != SQLITE_INTEGER) corrupt(std::string(what) + " is not an integer");
    return sqlite3_column_int64(stmt_, col);
  }
  ea_t address(int col, const char *what) const {
    int64_t v = integer(col, what);
    if (v < 0 || static_cast<uint64_t>(v) >= address_space) corrupt(std::string(what) + " is not a 32-bit address");
    return static_cast<ea_t>(v);
  }
  std::string text(int col, const char *what) const {
    if (type(col) != SQLITE_TEXT) corrupt(std::string(what) + " is not text");
    auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
  }
  std::optional<std::string> optional_text(int col, const char *what) const {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return text(col, what);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

// ---------------------------------------------------------------------------
// Fixed-width little-endian arrays.

uint32_t load_le32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

void store_le32(char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// ---------------------------------------------------------------------------
// Items and cross-references as base-128 varints, low group first. Five
// bytes at most: 35 bits hold a 32-bit field and a tag of up to three bits.

constexpr size_t stored_varint_bytes = 5;

// An item: a token, size << 3 | new flags << 2 | head; then, unless the
// head is the previous item's end, its distance from it less one; then,
// when the flags differ from the previous item's, their index in the table
// of flag values. Code, contiguous and uniform, costs a byte an item. A
// head before the previous end is a shared string tail.
constexpr int item_tag_bits = 3;
constexpr uint64_t item_new_flags = 4;
enum item_head : uint64_t { head_at_end = 0, head_after_end = 1, head_before_end = 2 };
constexpr uint64_t item_head_mask = 3;

// A cross-reference: (source - previous source) << 2 | kind, then
// zigzag(target - source), both modulo 2^32: sources are sorted and most
// targets are near, and any pair of words still has a code. Two bits of
// kind leave room for new kinds, which an older reader refuses.
constexpr int xref_tag_bits = 2;

uint32_t zigzag(uint32_t v) { return v << 1 ^ (0u - (v >> 31)); }
uint32_t unzigzag(uint32_t v) { return v >> 1 ^ (0u - (v & 1)); }

const char *schema_sql = R"sql(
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

std::string segment_array(size_t index) { return "segment:" + std::to_string(index); }

// ---------------------------------------------------------------------------
// Writing.

class writer {
 public:
  explicit writer(sqlite3 *db)
      : db_(db), put_part_(db, "INSERT INTO array_part (name, part, data) VALUES (?1, ?2, ?3)") {}

  void part(const std::string &name, size_t index, const char *data, size_t size) {
    put_part_.bind(1, std::string_view(name));
    put_part_.bind(2, static_cast<int64_t>(index));
    put_part_.bind_blob(3, data, size);
    put_part_.run();
  }

  // Parts hold whole elements of `width` bytes.
  void bytes(const std::string &name, const void *data, size_t size, size_t width = 1) {
    auto p = static_cast<const char *>(data);
    size_t step = std::max(width, part_size / width * width);
    for (size_t index = 0, off = 0; off < size; ++index, off += step) {
      part(name, index, p + off, std::min(step, size - off));
    }
  }

  void words(const std::string &name, const std::vector<uint32_t> &v) {
    if constexpr (std::endian::native == std::endian::little) {
      bytes(name, v.data(), v.size() * 4, 4);
    } else {
      std::vector<char> le(v.size() * 4);
      for (size_t i = 0; i < v.size(); ++i) store_le32(le.data() + 4 * i, v[i]);
      bytes(name, le.data(), le.size(), 4);
    }
  }

  // Varints written out a part at a time, never a whole encoded array.
  class varint_sink {
   public:
    varint_sink(writer &w, std::string name) : w_(w), name_(std::move(name)) {}
    void put(uint64_t v) {
      uint8_t code[varint_max_bytes];
      pending_.append(reinterpret_cast<const char *>(code), encode_varint(v, code));
      if (pending_.size() >= part_size) {
        w_.part(name_, index_++, pending_.data(), part_size);
        pending_.erase(0, part_size);
      }
    }
    void finish() {
      if (!pending_.empty()) w_.part(name_, index_++, pending_.data(), pending_.size());
    }

   private:
    writer &w_;
    std::string name_;
    std::string pending_;
    size_t index_ = 0;
  };

  void items(const database &d) {
    std::vector<flags_t> values;
    std::unordered_map<flags_t, uint32_t> index;
    varint_sink out(*this, "items");
    uint64_t end = 0;
    for (size_t i = 0; i < d.item_ea.size(); ++i) {
      ea_t ea = d.item_ea[i];
      // The first item's flags are the table's first: no index for them.
      bool new_flags = i > 0 && d.item_flags[i] != d.item_flags[i - 1];
      uint32_t value = 0;
      if (i == 0 || new_flags) {
        auto [it, added] = index.try_emplace(d.item_flags[i], static_cast<uint32_t>(values.size()));
        if (added) values.push_back(d.item_flags[i]);
        value = it->second;
      }
      item_head head = ea == end ? head_at_end : ea > end ? head_after_end : head_before_end;
      out.put(uint64_t{d.item_size[i]} << item_tag_bits | (new_flags ? item_new_flags : 0) | head);
      if (head == head_after_end) out.put(ea - end - 1);
      if (head == head_before_end) out.put(end - ea - 1);
      if (new_flags) out.put(value);
      end = uint64_t{ea} + d.item_size[i];
    }
    out.finish();
    words("item_flag_values", values);
  }

  void xrefs(const database &d) {
    static_assert(static_cast<unsigned>(xref_kind::code) < 1u << xref_tag_bits);
    varint_sink out(*this, "xrefs");
    uint32_t from = 0;
    for (size_t i = 0; i < d.xref_from.size(); ++i) {
      out.put(uint64_t{d.xref_from[i] - from} << xref_tag_bits | static_cast<unsigned>(d.xref_type[i]));
      from = d.xref_from[i];
      out.put(zigzag(d.xref_to[i] - from));
    }
    out.finish();
  }

  void write(const database &d) {
    {
      statement put(db_, "INSERT INTO meta (key, value) VALUES (?1, ?2)");
      auto meta = [&](const char *key, std::optional<int64_t> value) {
        put.bind(1, std::string_view(key));
        if (value) {
          put.bind(2, *value);
        } else {
          put.bind_null(2);
        }
        put.run();
      };
      meta("schema_version", sqlite_schema_version);
      meta("auto_analysis_done", d.auto_analysis_done ? 1 : 0);
      meta("screen_ea", d.screen_ea ? std::optional<int64_t>(*d.screen_ea) : std::nullopt);
      meta("address_bias", std::bit_cast<int64_t>(d.address_bias));
      meta("item_count", static_cast<int64_t>(d.item_count()));
      meta("xref_count", static_cast<int64_t>(d.xref_count()));

      statement prop(db_, "INSERT INTO property (key, value) VALUES (?1, ?2)");
      for (const auto &[key, value] : d.properties) {
        prop.bind(1, std::string_view(key));
        prop.bind(2, std::string_view(value));
        prop.run();
      }
    }

    fault_point("segments");
    {
      statement put(db_,
                    "INSERT INTO segment (id, name, start, size, executable) VALUES (?1, ?2, ?3, ?4, ?5)");
      for (size_t i = 0; i < d.segments.size(); ++i) {
        const segment &s = d.segments[i];
        put.bind(1, static_cast<int64_t>(i));
        put.bind(2, std::string_view(s.name));
        put.bind(3, static_cast<int64_t>(s.start));
        put.bind(4, static_cast<int64_t>(s.bytes.size()));
        put.bind(5, int64_t{s.executable ? 1 : 0});
        put.run();
        // Zero-filled tails (.bss) cost nothing in the file.
        size_t kept = s.bytes.size();
        while (kept > 0 && s.bytes[kept - 1] == 0) --kept;
        bytes(segment_array(i), s.bytes.data(), kept);
      }
    }

    fault_point("items");
    items(d);

    fault_point("functions");
    {
      statement put(db_,
                    "INSERT INTO function (id, start_ea, end_ea, name, comment, repeatable_comment) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      for (size_t i = 0; i < d.areas.size(); ++i) {
        put.bind(1, static_cast<int64_t>(i));
        put.bind(2, static_cast<int64_t>(d.areas[i].start_ea));
        put.bind(3, static_cast<int64_t>(d.areas[i].end_ea));
        put.bind(4, std::string_view(d.meta[i].name));
        put.bind(5, d.meta[i].comment);
        put.bind(6, d.meta[i].repeatable_comment);
        put.run();
      }
    }

    fault_point("xrefs");
    xrefs(d);
  }

 private:
  sqlite3 *db_;
  statement put_part_;
};

// Beside the target, named for the process that writes it.
std::string temporary_prefix(const std::string &target) { return target + ".tmp-"; }

// A save killed before its rename leaves its file behind; the next save of
// the same target removes those whose writer is gone.
void remove_abandoned(const std::string &target) {
  std::filesystem::path t(target);
  std::string prefix = temporary_prefix(t.filename().string());
  std::error_code ec;
  std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

// A file created beside the target, removed unless it replaced the target.
class temporary_file {
 public:
  explicit temporary_file(const std::string &target) {
    std::random_device seed;
    std::mt19937_64 random(uint64_t{seed()} << 32 | seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[48];
      std::snprintf(suffix, sizeof suffix, "%ld-%08llx", static_cast<long>(::getpid()),
                    static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
      std::string name = temporary_prefix(target) + suffix;
      // 0666 and the umask, like any new file; an existing one keeps its mode.
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) throw failure(std::string("cannot create a file beside it: ") + std::strerror(errno));
      fd_ = fd;
      path_ = std::move(name);
      return;
    }
    throw failure("cannot create a file beside it: no free temporary name");
  }
  ~temporary_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;

  const std::string &path() const { return path_; }

  void take_mode_of(const struct stat &existing) {
    if (::fchmod(fd_, existing.st_mode & 07777) != 0) {
      throw failure(std::string("cannot set the new file's mode: ") + std::strerror(errno));
    }
  }

  void replace(const std::string &target) {
    if (::fsync(fd_) != 0) throw failure(std::string("cannot flush the new file: ") + std::strerror(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw failure(std::string("cannot close the new file: ") + std::strerror(errno));
    fault_point("rename");
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw failure(std::string("cannot replace it: ") + std::strerror(errno));
    }
    path_.clear();
    // The rename itself reaches the disk with the directory.
    std::string dir = std::filesystem::path(target).parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// What a save replaces: a symlink's target, so the link survives.
std::string resolve_target(const std::string &path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved.string();
  }
  return path;
}

void save(const database &db, const std::string &path) {
  std::string target = resolve_target(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw failure(std::string("cannot write: ") + std::strerror(errno));
  if (exists) {
    if (!S_ISREG(st.st_mode)) throw failure("exists and is not a regular file; not replacing it");
    std::string why;
    header_kind kind = st.st_size > 0 ? read_header(target, why) : header_kind::ours;
    if (kind != header_kind::ours && kind != header_kind::wrong_size) {
      throw failure("exists and is not a Tessarin database; not replacing it");
    }
  }

  remove_abandoned(target);
  temporary_file file(target);
  if (exists) file.take_mode_of(st);
  {
    connection c(file.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    // A fresh file that only becomes the database by the rename: no journal
    // is needed, and syncing once at the end is enough.
    c.exec("PRAGMA page_size = 65536");
    c.exec("PRAGMA journal_mode = OFF");
    c.exec("PRAGMA synchronous = OFF");
    c.exec("PRAGMA locking_mode = EXCLUSIVE");
    c.exec(set_application_id_sql);
    fault_point("open");
    c.exec("BEGIN");
    c.exec(schema_sql);
    writer(c.get()).write(db);
    fault_point("commit");
    c.exec("COMMIT");
    c.close();
  }
  file.replace(target);
}

// ---------------------------------------------------------------------------
// Reading.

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
  blob_stream(sqlite3 *db, const std::string &name, size_t width) : db_(db), name_(name), width_(width) {
    statement q(db, "SELECT part, typeof(data), length(data), rowid FROM array_part WHERE name = ?1 ORDER BY part");
    q.bind(1, std::string_view(name));
    uint64_t total = 0;
    while (q.step()) {
      if (q.integer(0, "array part") != static_cast<int64_t>(parts_.size())) corrupt(name + " has a missing part");
      if (q.text(1, "array part type") != "blob") corrupt(name + " is not a blob");
      int64_t length = q.integer(2, "array part length");
      if (length < 0 || static_cast<uint64_t>(length) % width != 0) {
        corrupt(name + ": blob length " + std::to_string(length) + " is not a multiple of " + std::to_string(width));
      }
      parts_.push_back({q.integer(3, "rowid"), static_cast<uint64_t>(length)});
      total += static_cast<uint64_t>(length);
    }
    elements_ = total / width;
  }
  ~blob_stream() { sqlite3_blob_close(blob_); }
  blob_stream(const blob_stream &) = delete;
  blob_stream &operator=(const blob_stream &) = delete;

  uint64_t elements() const { return elements_; }

  // Reads the next n elements into out; the caller keeps within elements().
  void read(char *out, size_t n) {
    uint64_t want = uint64_t{n} * width_;
    while (want > 0) {
      if (part_ < parts_.size() && offset_ == parts_[part_].length) {
        ++part_;
        offset_ = 0;
        continue;
      }
      if (part_ >= parts_.size()) corrupt(name_ + " is shorter than its parts say");
      if (!open_) open_part();
      uint64_t take = std::min(want, parts_[part_].length - offset_);
      take = std::min<uint64_t>(take, std::numeric_limits<int>::max());
      int rc = sqlite3_blob_read(blob_, out, static_cast<int>(take), static_cast<int>(offset_));
      if (rc != SQLITE_OK) raise(db_, rc);
      out += take;
      offset_ += take;
      want -= take;
      if (offset_ == parts_[part_].length) open_ = false;
    }
  }

 private:
  struct part {
    int64_t rowid;
    uint64_t length;
  };

  void open_part() {
    int rc = blob_ ? sqlite3_blob_reopen(blob_, parts_[part_].rowid)
                   : sqlite3_blob_open(db_, "main", "array_part", "data", parts_[part_].rowid, 0, &blob_);
    if (rc != SQLITE_OK) raise(db_, rc);
    if (static_cast<uint64_t>(sqlite3_blob_bytes(blob_)) != parts_[part_].length) corrupt(name_ + " changed length");
    open_ = true;
  }

  sqlite3 *db_;
  std::string name_;
  size_t width_;
  std::vector<part> parts_;
  uint64_t elements_ = 0;
  size_t part_ = 0;
  uint64_t offset_ = 0;
  bool open_ = false;
  sqlite3_blob *blob_ = nullptr;
};

// Words of an array, a batch at a time.
class word_stream {
 public:
  word_stream(sqlite3 *db, const char *name) : blob_(db, name, 4) {}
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

constexpr size_t batch = 1 << 16;

// The varints of an array, a batch at a time; every read is checked against
// the array's end.
class varint_stream {
 public:
  varint_stream(sqlite3 *db, const std::string &name)
      : blob_(db, name, 1), name_(name), left_(blob_.elements()), buffer_(new unsigned char[batch]) {}

  uint64_t size() const { return blob_.elements(); }
  bool at_end() const { return pos_ == end_ && left_ == 0; }

  uint64_t next() {
    // Near the batch's end a varint may run on into the next batch.
    if (end_ - pos_ < stored_varint_bytes) refill();
    varint_result r = decode_varint({buffer_.get() + pos_, end_ - pos_}, stored_varint_bytes);
    if (r.status == varint_status::truncated) corrupt(name_ + ": a varint is cut off by the end of the array");
    if (r.status == varint_status::overlong) {
      corrupt(name_ + ": a varint is longer than " + std::to_string(stored_varint_bytes) + " bytes");
    }
    pos_ += r.length;
    return r.value;
  }

  uint32_t word(const char *what) {
    uint64_t v = next();
    if (v > std::numeric_limits<uint32_t>::max()) corrupt(name_ + ": " + what + " overflows 32 bits");
    return static_cast<uint32_t>(v);
  }

  const std::string &name() const { return name_; }

 private:
  // Keeps the bytes not yet read and appends the next ones after them.
  void refill() {
    if (left_ == 0) return;
    size_t kept = end_ - pos_;
    std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
    size_t n = static_cast<size_t>(std::min<uint64_t>(batch - kept, left_));
    blob_.read(reinterpret_cast<char *>(buffer_.get() + kept), n);
    left_ -= n;
    pos_ = 0;
    end_ = kept + n;
  }
  blob_stream blob_;
  std::string name_;
  uint64_t left_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t pos_ = 0, end_ = 0;
};

class reader {
 public:
  explicit reader(const std::string &path) : path_(path) {
    std::string why;
    switch (read_header(path, why)) {
      case header_kind::unreadable:
        throw failure("cannot open: " + why);
      case header_kind::not_sqlite:
        throw failure("not a SQLite database");
      case header_kind::truncated:
        corrupt("truncated header");
      case header_kind::wrong_size:
        corrupt("the file is not the size its header gives: truncated or padded");
      case header_kind::foreign:
        throw failure("a SQLite database of another program, not a Tessarin database");
      case header_kind::ours:
        break;
    }
    conn_.emplace(uri_for(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    sqlite3 *db = conn_->get();
    // The file is untrusted: no views or triggers to run, no oversized values.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(max_part_size));
    conn_->exec("PRAGMA cell_size_check = ON");
    check_version();
  }

  sqlite3 *db() const { return conn_->get(); }

  std::string source_sha256() {
    statement q(db(), "SELECT value FROM property WHERE key = ?1");
    q.bind(1, std::string_view("source_sha256"));
    return q.step() ? q.text(0, "property source_sha256") : std::string();
  }

  database_builder read() {
    database_builder b;
    read_meta(b);
    read_properties(b);
    read_segments(b);

    // Straight from the encoded arrays into the builder, so a load holds
    // the arrays once. Each item and reference takes a byte or more: a
    // count beyond that is corrupt, and checked before anything is reserved.
    varint_stream items(db(), "items"), xrefs(db(), "xrefs");
    uint64_t item_count = stored_count("item_count", items, 1);
    uint64_t xref_count = stored_count("xref_count", xrefs, 2);
    std::vector<flags_t> flag_values = read_flag_values();
    size_t functions = count("SELECT count(*) FROM function");
    b.reserve(static_cast<size_t>(item_count), functions, static_cast<size_t>(xref_count));
    read_items(b, items, item_count, flag_values);
    read_xrefs(b, xrefs, xref_count);
    read_functions(b);
    return b;
  }

 private:
  void check_version() {
    statement q(db(), "SELECT value FROM meta WHERE key = ?1");
    q.bind(1, std::string_view("schema_version"));
    if (!q.step()) corrupt("no schema version");
    int64_t version = q.integer(0, "schema version");
    if (version > sqlite_schema_version) {
      throw failure("written by a newer Tessarin (database schema version " + std::to_string(version) +
                    "; this one reads version " + std::to_string(sqlite_schema_version) + ")");
    }
    if (version < 1) corrupt("schema version " + std::to_string(version));
  }

  uint64_t stored_count(const char *key, const varint_stream &array, uint64_t min_bytes) {
    statement q(db(), "SELECT value FROM meta WHERE key = ?1");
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
    word_stream stored(db(), "item_flag_values");
    const uint32_t *v = stored.next(static_cast<size_t>(stored.elements()));
    return std::vector<flags_t>(v, v + stored.elements());
  }

  [[noreturn]] static void ends_early(const varint_stream &array, uint64_t done, uint64_t count) {
    corrupt(array.name() + ": the array ends after " + std::to_string(done) + " of " + std::to_string(count) +
            " entries");
  }

  static void check_ended(const varint_stream &array, uint64_t count) {
    if (!array.at_end()) corrupt(array.name() + ": bytes after the last of " + std::to_string(count) + " entries");
  }

  static void read_items(database_builder &b, varint_stream &in, uint64_t count, const std::vector<flags_t> &values) {
    if (count > 0 && values.empty()) corrupt("items: no flag values");
    flags_t flags = count > 0 ? values[0] : 0;
    uint64_t end = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (in.at_end()) ends_early(in, i, count);
      uint64_t token = in.next();
      uint64_t head = end;
      switch (token & item_head_mask) {
        case head_at_end:
          break;
        case head_after_end:
          head = end + in.word("gap") + 1;
          break;
        case head_before_end: {
          uint64_t back = uint64_t{in.word("overlap")} + 1;
          if (back > end) corrupt("items: an item before address 0");
          head = end - back;
          break;
        }
        default:
          corrupt("items: unknown head encoding");
      }
      if (head >= address_space) corrupt("items: an item past 4 GiB");
      if (token & item_new_flags) {
        uint32_t index = in.word("flag value index");
        if (index >= values.size()) {
          corrupt("items: flag value index " + std::to_string(index) + " out of range (" +
                  std::to_string(values.size()) + " values)");
        }
        flags = values[index];
      }
      uint32_t size = static_cast<uint32_t>(token >> item_tag_bits);
      b.add_item(static_cast<ea_t>(head), size, flags);
      end = head + size;
    }
    check_ended(in, count);
  }

  static void read_xrefs(database_builder &b, varint_stream &in, uint64_t count) {
    uint32_t from = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (in.at_end()) ends_early(in, i, count);
      uint64_t token = in.next();
      uint64_t kind = token & ((1u << xref_tag_bits) - 1);
      if (kind > static_cast<unsigned>(xref_kind::code)) {
        corrupt("unknown cross-reference kind " + std::to_string(kind));
      }
      uint64_t step = token >> xref_tag_bits;
      if (step > std::numeric_limits<uint32_t>::max()) corrupt("xrefs: source step overflows 32 bits");
      from += static_cast<uint32_t>(step);
      uint32_t to = from + unzigzag(in.word("target offset"));
      b.add_xref(from, to, static_cast<xref_kind>(kind));
    }
    check_ended(in, count);
  }

  size_t count(const char *sql) {
    statement q(db(), sql);
    if (!q.step()) corrupt("no count");
    int64_t n = q.integer(0, "count");
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

  void read_meta(database_builder &b) {
    statement q(db(), "SELECT value FROM meta WHERE key = ?1");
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
    b.set_screen_ea(q.type(0) == SQLITE_NULL ? std::nullopt : std::optional<ea_t>(q.address(0, "screen_ea")));
    lookup("address_bias");
    b.set_address_bias(std::bit_cast<uint64_t>(q.integer(0, "address_bias")));
  }

  void read_properties(database_builder &b) {
    statement q(db(), "SELECT key, value FROM property");
    while (q.step()) b.set_property(q.text(0, "property key"), q.text(1, "property value"));
  }

  void read_segments(database_builder &b) {
    struct row {
      std::string name;
      ea_t start;
      uint64_t size;
      bool executable;
    };
    std::vector<row> rows;
    statement q(db(), "SELECT id, name, start, size, executable FROM segment ORDER BY id");
    uint64_t total = 0;
    while (q.step()) {
      if (q.integer(0, "segment id") != static_cast<int64_t>(rows.size())) corrupt("segment ids out of sequence");
      row r{q.text(1, "segment name"), q.address(2, "segment start"), 0, false};
      int64_t size = q.integer(3, "segment size");
      int64_t exec = q.integer(4, "segment executable flag");
      // Checked before anything is allocated: a small file must not claim
      // more than the address space.
      if (size < 0 || static_cast<uint64_t>(size) > address_space - r.start) {
        corrupt("segment " + r.name + " runs past the 32-bit address space");
      }
      if (exec != 0 && exec != 1) corrupt("segment executable flag is not 0 or 1");
      total += static_cast<uint64_t>(size);
      if (total > address_space) corrupt("segments larger than the address space");
      r.size = static_cast<uint64_t>(size);
      r.executable = exec == 1;
      rows.push_back(std::move(r));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      segment s;
      s.name = std::move(rows[i].name);
      s.start = rows[i].start;
      s.executable = rows[i].executable;
      blob_stream stored(db(), segment_array(i), 1);
      if (stored.elements() > rows[i].size) corrupt("segment " + s.name + " has more bytes than its size");
      s.bytes.resize(rows[i].size, 0);
      stored.read(reinterpret_cast<char *>(s.bytes.data()), static_cast<size_t>(stored.elements()));
      b.add_segment(std::move(s));
    }
  }

  void read_functions(database_builder &b) {
    statement q(db(),
                "SELECT id, start_ea, end_ea, name, comment, repeatable_comment FROM function ORDER BY id");
    int64_t expected = 0;
    while (q.step()) {
      if (q.integer(0, "function id") != expected++) corrupt("function ids out of sequence");
      ea_t start = q.address(1, "function start");
      ea_t end = q.address(2, "function end");
      function_meta meta;
      meta.name = q.text(3, "function name");
      meta.comment = q.optional_text(4, "function comment");
      meta.repeatable_comment = q.optional_text(5, "function repeatable comment");
      b.add_function(start, end, std::move(meta));
    }
  }

  std::string path_;
  std::optional<connection> conn_;
};

std::string load_message(const sqlite_error &e) {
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
std::string one_line(std::string_view message) {
  std::string out;
  for (unsigned char ch : message) {
    if (out.size() >= 300) {
      out += "...";
      break;
    }
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      out += ' ';
    } else if (ch < 0x20 || ch >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

template <typename F>
auto guarded_read(const std::string &path, std::string &error, F &&body) -> decltype(body()) {
  try {
    return body();
  } catch (const failure &e) {
    error = path + ": " + one_line(e.what());
  } catch (const sqlite_error &e) {
    error = path + ": " + one_line(load_message(e));
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
  } catch (const std::length_error &) {
    error = path + ": out of memory";
  }
  return std::nullopt;
}

}  // namespace

void set_sqlite_fault_hook(sqlite_fault_hook hook) { fault_hook = hook; }

void set_sqlite_part_size(size_t bytes) { part_size = bytes == 0 ? max_part_size : std::min(bytes, max_part_size); }

bool looks_like_sqlite_database(const std::string &path) {
  std::string why;
  header_kind kind = read_header(path, why);
  return kind != header_kind::unreadable && kind != header_kind::not_sqlite;
}

std::optional<database> load_sqlite(const std::string &path, std::string &error) {
  return guarded_read(path, error, [&]() -> std::optional<database> {
    reader r(path);
    database_builder b = r.read();
    std::string why;
    std::optional<database> db = b.build(why);
    if (!db) corrupt(why);
    return db;
  });
}

std::optional<std::string> sqlite_source_sha256(const std::string &path, std::string &error) {
  return guarded_read(path, error, [&]() -> std::optional<std::string> { return reader(path).source_sha256(); });
}

bool save_sqlite(const database &db, const std::string &path, std::string &error) {
  try {
    save(db, path);
    return true;
  } catch (const failure &e) {
    error = path + ": " + one_line(e.what());
  } catch (const sqlite_error &e) {
    error = path + ": cannot write: " + one_line(e.what());
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
  }
  return false;
}

}  // namespace tessarin::storage
