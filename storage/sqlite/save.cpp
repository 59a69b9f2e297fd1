#include "storage/sqlite/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/text.h"
#include "common/threads.h"
#include "storage/atomic_file.h"
#include "storage/sqlite/arrays.h"
#include "storage/sqlite/checksums.h"
#include "storage/sqlite/handles.h"
#include "storage/sqlite/packing.h"
#include "storage/sqlite/schema.h"
#include "storage/properties.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_testing.h"

namespace tessarin::storage {
namespace sqlite {
namespace {

sqlite_fault_hook fault_hook = nullptr;

void fault_point(const char *step) {
  if (fault_hook && !fault_hook(step)) throw bad_file_error(std::string("injected failure at ") + step);
}

sha256::digest part_digest(sha256 &md, const std::string &name, size_t index, const char *data, size_t size) {
  begin_part(md, name, static_cast<int64_t>(index));
  md.update(data, size);
  return md.finish();
}

// What each thread packing parts keeps from part to part.
struct part_worker {
  sha256 md;
  packer pack;
};

unsigned save_threads() { return worker_threads(8); }

class writer {
 public:
  // after_part runs once a part is handed to SQLite. With `ahead`, the
  // screen address is the one it holds, and the functions wait for it.
  writer(sqlite3 *db, std::function<void()> after_part, save_ahead_gate *ahead)
      : db_(db),
        put_part_(db, "INSERT INTO array_part (name, part, data, digest, size) VALUES (?1, ?2, ?3, ?4, ?5)"),
        after_part_(std::move(after_part)),
        ahead_(ahead) {}

  void part(const std::string &name, size_t index, const char *data, size_t size) {
    store(name, index, data, size, part_digest(md_, name, index, data, size), size);
  }

  // `length` bytes of data that stand for `size` (more when packed).
  void store(const std::string &name, size_t index, const char *data, size_t length, const sha256::digest &digest,
             uint64_t size) {
    put_part_.bind(1, std::string_view(name));
    put_part_.bind(2, static_cast<int64_t>(index));
    put_part_.bind_blob(3, data, length);
    put_part_.bind_blob(4, digest.data(), digest.size());
    if (size > length) {
      put_part_.bind(5, static_cast<int64_t>(size));
    } else {
      put_part_.bind_null(5);
    }
    put_part_.run();
    if (after_part_) after_part_();
  }

  // Parts hold whole elements of `width` bytes.
  void bytes(const std::string &name, const void *data, size_t size, size_t width = 1) {
    auto p = static_cast<const char *>(data);
    size_t step = std::max(width, part_size / width * width);
    for (size_t index = 0, off = 0; off < size; ++index, off += step) {
      part(name, index, p + off, std::min(step, size - off));
    }
  }

  struct part_job {
    size_t segment, index;
    uint64_t offset, size;
  };
  struct packed_part {
    std::vector<uint8_t> read;  // the bytes of a segment in a store
    std::unique_ptr<char[]> packed;
    size_t packed_length = 0;  // 0: stored as they are
    sha256::digest digest;
  };

  // A part packed, when that makes it smaller, and hashed as it will be
  // stored; the segment's bytes let go once packed.
  void pack_part(part_worker &w, const database &d, const part_job &b, packed_part &m, const uint8_t *bytes) {
    m.packed_length = w.pack.pack(bytes, static_cast<size_t>(b.size), m.packed);
    const char *kept = m.packed_length ? m.packed.get() : reinterpret_cast<const char *>(bytes);
    m.digest = part_digest(w.md, segment_array(b.segment), b.index, kept,
                           m.packed_length ? m.packed_length : static_cast<size_t>(b.size));
    if (m.packed_length) d.segments[b.segment].let_go(b.offset, b.size);
  }
  void store_part(const database &d, const part_job &b, packed_part &m, const uint8_t *bytes) {
    const char *kept = m.packed_length ? m.packed.get() : reinterpret_cast<const char *>(bytes);
    store(segment_array(b.segment), b.index, kept, m.packed_length ? m.packed_length : static_cast<size_t>(b.size),
          m.digest, b.size);
    m.packed.reset();
    d.segments[b.segment].let_go(b.offset, b.size);
  }

  // Segments held in memory: the parts packed on `threads` threads from the
  // start, up to a few rounds ahead of the storing, which comes after
  // `meanwhile`, so that the packing goes on while the rest of the file is
  // written (or waits for a run). False, nothing done, when no thread can
  // be had for it.
  bool packed_ahead(const database &d, const std::vector<part_job> &jobs, unsigned threads,
                    const std::function<void()> &meanwhile) {
    // Four rounds of packed parts at most, a part per thread each: more
    // would raise a large file's peak for little.
    std::vector<packed_part> slots(std::min(jobs.size(), 4 * size_t{threads}));
    std::mutex lock;
    std::condition_variable changed;
    size_t stored = 0;  // the parts stored: their slots are free
    std::vector<char> ready(jobs.size());
    bool stop = false;
    std::exception_ptr failed;
    size_t next = 0;
    auto packing = [&](unsigned) {
      std::unique_ptr<part_worker> w;
      for (;;) {
        size_t k;
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return stop || next >= jobs.size() || next < stored + slots.size(); });
          if (stop || next >= jobs.size()) return;
          k = next++;
        }
        try {
          if (!w) w = std::make_unique<part_worker>();
          const part_job &b = jobs[k];
          pack_part(*w, d, b, slots[k % slots.size()], d.segments[b.segment].data() + b.offset);
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failed) failed = std::current_exception();
          stop = true;
          changed.notify_all();
          return;
        }
        std::lock_guard<std::mutex> hold(lock);
        ready[k] = 1;
        changed.notify_all();
      }
    };
    std::thread packers = start_thread([&] { run_on_threads(threads, packing); });
    if (!packers.joinable()) return false;
    auto halt = [&] {
      {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
      }
      changed.notify_all();
      packers.join();
    };
    try {
      meanwhile();
      for (size_t k = 0; k < jobs.size(); ++k) {
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return ready[k] || failed; });
          if (failed) std::rethrow_exception(failed);
        }
        const part_job &b = jobs[k];
        store_part(d, b, slots[k % slots.size()], d.segments[b.segment].data() + b.offset);
        {
          std::lock_guard<std::mutex> hold(lock);
          stored = k + 1;
        }
        changed.notify_all();
      }
    } catch (...) {
      halt();
      throw;
    }
    halt();
    return true;
  }

  // Every segment's kept bytes, a part at a time: packed and hashed on every
  // core a round at a time, each round while the one before is stored, so
  // no more than two rounds' packed parts are held. The first round is
  // packed while `meanwhile` writes the rest of the file.
  void segment_parts(const database &d, const std::vector<uint64_t> &kept_bytes,
                     const std::function<void()> &meanwhile) {
    using job = part_job;
    std::vector<job> jobs;
    // Parts of segment bytes are small: a round holds a part per thread of
    // the analysed file's pages, and a lazy read unpacks one part.
    const size_t segment_part = std::min(part_size, segment_part_size);
    for (size_t i = 0; i < d.segments.size(); ++i) {
      for (uint64_t off = 0, index = 0; off < kept_bytes[i]; off += segment_part, ++index)
        jobs.push_back({i, index, off, std::min<uint64_t>(segment_part, kept_bytes[i] - off)});
    }
    // Each packing thread holds a zstd context and a part in and out: for a
    // small file more than four raise a save's peak by more than they take
    // off its time; a large one's peak is elsewhere, and its packing would
    // otherwise be most of its save.
    const unsigned threads = std::min(save_threads(), jobs.size() >= 64 ? 8u : 4u);
    const bool in_memory = std::none_of(d.segments.begin(), d.segments.end(), [](const segment &s) { return s.store; });
    if (in_memory && packed_ahead(d, jobs, threads, meanwhile)) return;
    std::vector<packed_part> slots(2 * size_t{threads});
    auto bytes_of = [&](size_t k) {
      const job &b = jobs[k];
      const segment &s = d.segments[b.segment];
      return s.store ? slots[k % slots.size()].read.data() : s.data() + b.offset;
    };
    // A store reads through one connection: on this thread alone, before
    // the round is packed.
    auto read_stored = [&](size_t first, size_t n) {
      for (size_t k = first; k < first + n; ++k) {
        const segment &s = d.segments[jobs[k].segment];
        packed_part &m = slots[k % slots.size()];
        m.read.clear();
        if (!s.store) continue;
        m.read.resize(static_cast<size_t>(jobs[k].size));
        s.read(jobs[k].offset, m.read.size(), m.read.data());
      }
    };
    std::vector<std::unique_ptr<part_worker>> workers(threads);
    auto pack = [&](size_t first, size_t n) {
      for_each_job(n, threads, [&](size_t j, unsigned slot) {
        if (!workers[slot]) workers[slot] = std::make_unique<part_worker>();
        pack_part(*workers[slot], d, jobs[first + j], slots[(first + j) % slots.size()], bytes_of(first + j));
      });
    };
    auto round_at = [&](size_t first) { return std::min<size_t>(threads, jobs.size() - first); };
    {
      background_task packing;
      if (!jobs.empty()) {
        read_stored(0, round_at(0));
        packing.start([&] { pack(0, round_at(0)); });
      }
      meanwhile();
      packing.join();
    }
    for (size_t first = 0; first < jobs.size(); first += threads) {
      const size_t next = first + threads;
      background_task packing;
      if (next < jobs.size()) {
        read_stored(next, round_at(next));
        packing.start([&, next] { pack(next, round_at(next)); });
      }
      for (size_t k = first; k < first + round_at(first); ++k) store_part(d, jobs[k], slots[k % slots.size()], bytes_of(k));
      packing.join();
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

  // Varints of the array `name`, stored a part at a time.
  varint_sink varints(const std::string &name) {
    return varint_sink([this, name](size_t index, const char *data, size_t size) { part(name, index, data, size); },
                       part_size);
  }

  // Items, functions and cross-references.
  void write_the_rest(const database &d) {
    fault_point("items");
    {
      varint_sink items = varints("items");
      words("item_flag_values", write_items(d, items, save_threads()));
    }

    // The functions' comments are final only once the run is over.
    if (ahead_) ahead_->wait();
    fault_point("functions");
    {
      // Rows a batch at a time: a statement's run costs about as much as
      // the row it stores.
      constexpr size_t batch = 32;
      auto insert = [&](size_t rows) {
        std::string sql = "INSERT INTO function (id, start_ea, end_ea, name, comment, repeatable_comment) VALUES ";
        for (size_t r = 0; r < rows; ++r) sql += r ? ",(?,?,?,?,?,?)" : "(?,?,?,?,?,?)";
        return std::make_unique<statement>(db_, sql.c_str());
      };
      auto batched = insert(batch), single = insert(1);
      // The rows' digest of the same values beside the statements: each
      // costs about as much as the other.
      background_task digesting([&] {
        for (size_t i = 0; i < d.areas.size(); ++i) {
          rows_.row();
          rows_.integer(static_cast<int64_t>(i));
          rows_.integer(static_cast<int64_t>(d.areas[i].start_ea));
          rows_.integer(static_cast<int64_t>(d.areas[i].end_ea));
          rows_.text(d.meta[i].name);
          rows_.optional_text(d.meta[i].comment);
          rows_.optional_text(d.meta[i].repeatable_comment);
        }
        rows_.end_table();
      });
      for (size_t i = 0; i < d.areas.size(); ++i) {
        const bool in_batch = i / batch < d.areas.size() / batch;
        statement &put = in_batch ? *batched : *single;
        const int at = in_batch ? static_cast<int>(i % batch * 6) : 0;
        put.bind(at + 1, static_cast<int64_t>(i));
        put.bind(at + 2, static_cast<int64_t>(d.areas[i].start_ea));
        put.bind(at + 3, static_cast<int64_t>(d.areas[i].end_ea));
        // The texts stay where they are until the statement runs.
        const function_meta &m = d.meta[i];
        put.bind_in_place(at + 4, m.name);
        auto bind_comment = [&](int column, const optional_text &text) {
          if (text) {
            put.bind_in_place(column, *text);
          } else {
            put.bind_null(column);
          }
        };
        bind_comment(at + 5, m.comment);
        bind_comment(at + 6, m.repeatable_comment);
        if (!in_batch || i % batch == batch - 1) put.run();
      }
      digesting.join();
    }

    fault_point("xrefs");
    {
      varint_sink xrefs = varints("xrefs");
      write_xrefs(d, xrefs);
    }
  }

  void write(const database &d, const file_chunks *chunks) {
    {
      statement put(db_, "INSERT INTO meta (key, value) VALUES (?1, ?2)");
      auto meta = [&](const char *key, std::optional<int64_t> value) {
        put.bind(1, std::string_view(key));
        rows_.row();
        rows_.text(key);
        if (value) {
          put.bind(2, *value);
          rows_.integer(*value);
        } else {
          put.bind_null(2);
          rows_.null();
        }
        put.run();
      };
      meta("schema_version", sqlite_schema_version);
      meta("auto_analysis_done", d.auto_analysis_done ? 1 : 0);
      const std::optional<ea_t> screen = ahead_ ? ahead_->screen_ea : d.screen_ea;
      meta("screen_ea", screen ? std::optional<int64_t>(*screen) : std::nullopt);
      meta("address_bias", std::bit_cast<int64_t>(d.address_bias));
      meta("item_count", static_cast<int64_t>(d.item_count()));
      meta("xref_count", static_cast<int64_t>(d.xref_count()));
      if (chunks && chunks->chunk_size > 0) {
        std::string value = encode_source_chunks(*chunks);
        put.bind(1, std::string_view(source_chunks_key));
        put.bind_blob(2, value.data(), value.size());
        put.run();
        rows_.row();
        rows_.text(source_chunks_key);
        rows_.bytes(SQLITE_BLOB, value.data(), value.size());
      }
      rows_.end_table();

      statement prop(db_, "INSERT INTO property (key, value) VALUES (?1, ?2)");
      for_each_property(d, [&](const std::string &key, const std::string &value) {
        prop.bind(1, std::string_view(key));
        prop.bind(2, std::string_view(value));
        prop.run();
        rows_.row();
        rows_.text(key);
        rows_.text(value);
      });
      rows_.end_table();
    }

    fault_point("segments");
    {
      statement put(db_,
                    "INSERT INTO segment (id, name, start, size, zero_fill, executable) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      uint64_t fill_left = max_zero_fill;
      std::vector<uint64_t> kept_bytes;
      for (const segment &s : d.segments) {
        // Zero-filled tails (.bss) cost nothing in the file, up to the
        // fill a load accepts; zeros beyond it are stored as bytes.
        const uint64_t size = s.size();
        uint64_t kept = size;
        if (s.store) {
          kept -= std::min(s.store->zero_tail(), fill_left);
        } else {
          while (kept > 0 && s.data()[kept - 1] == 0 && size - kept < fill_left) --kept;
        }
        fill_left -= size - kept;
        kept_bytes.push_back(kept);
      }
      for (size_t i = 0; i < d.segments.size(); ++i) {
        const segment &s = d.segments[i];
        const uint64_t size = s.size(), kept = kept_bytes[i];
        put.bind(1, static_cast<int64_t>(i));
        put.bind(2, std::string_view(s.name));
        put.bind(3, static_cast<int64_t>(s.start));
        put.bind(4, static_cast<int64_t>(size));
        put.bind(5, static_cast<int64_t>(size - kept));
        put.bind(6, int64_t{s.executable ? 1 : 0});
        put.run();
        rows_.row();
        rows_.integer(static_cast<int64_t>(i));
        rows_.text(s.name);
        rows_.integer(static_cast<int64_t>(s.start));
        rows_.integer(static_cast<int64_t>(size));
        rows_.integer(static_cast<int64_t>(size - kept));
        rows_.integer(s.executable ? 1 : 0);
      }
      rows_.end_table();
      // The rest of the file is written while the first parts are packed.
      segment_parts(d, kept_bytes, [&] { write_the_rest(d); });
    }

    // Last: it covers every row above, as they were written.
    sha256::digest rows = rows_.finish();
    statement put(db_, "INSERT INTO meta (key, value) VALUES (?1, ?2)");
    put.bind(1, std::string_view(rows_digest_key));
    put.bind_blob(2, rows.data(), rows.size());
    put.run();
  }

 private:
  sqlite3 *db_;
  statement put_part_;
  std::function<void()> after_part_;
  save_ahead_gate *ahead_;
  sha256 md_;
  rows_digester rows_;
};

// Blobs this large are written in large pages: a sixteenth of the pages to
// write and read, for at most half a page lost at the end of each part.
bool large_arrays(const database &db) {
  uint64_t bytes = uint64_t{db.item_count()} + db.xref_count();
  for (const segment &s : db.segments) bytes += s.size();
  return bytes >= uint64_t{16} << 20;
}

// Throws SQLite's errors and bad_file_error worded for the user; false, with
// error set in full, when the atomic file fails.
bool write_file(const database &db, const std::string &path, std::string &error,
                const file_identity *unchanged_since, const file_chunks *chunks, save_ahead_gate *ahead) {
  auto target = resolve_target(path, error);
  if (!target) return false;
  struct stat st {};
  bool exists = !target->stream && ::stat(target->path.c_str(), &st) == 0;
  if (!exists && !target->stream && errno != ENOENT)
    throw bad_file_error(std::string("cannot write: ") + std::strerror(errno));
  if (exists) {
    std::string why;
    header_kind kind = st.st_size > 0 ? read_header(target->path, why) : header_kind::ours;
    if (kind == header_kind::unreadable) throw bad_file_error("cannot read: " + why + "; not replacing it");
    if (kind != header_kind::ours && kind != header_kind::wrong_size) {
      throw bad_file_error("exists and is not a Tessarin database; not replacing it");
    }
  }

  atomic_file file(path, atomic_file::writer::by_path);
  if (unchanged_since) file.expect_unchanged(*unchanged_since);
  if (!file.open(error)) return false;
  {
    // Only this thread calls SQLite on it: no lock taken around every call.
    connection c(file.temporary_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    // A fresh file that only becomes the database by the rename: no journal
    // is needed, and syncing once at the end is enough. Small pages keep a
    // small binary's file small; large blobs lose 4 bytes a page to them.
    c.exec(large_arrays(db) ? "PRAGMA page_size = 65536" : "PRAGMA page_size = 4096");
    // A few pages held at a time (a large file's pages fill SQLite's default
    // cache as soon): the rest go to the file as the parts are stored, so
    // start_flush has them written while the save goes on, and the final
    // flush has little left to wait for.
    c.exec("PRAGMA cache_size = 32");
    c.exec("PRAGMA journal_mode = OFF");
    c.exec("PRAGMA synchronous = OFF");
    c.exec("PRAGMA locking_mode = EXCLUSIVE");
    c.exec(set_application_id_sql);
    fault_point("open");
    c.exec("BEGIN");
    c.exec(schema_sql);
    // What SQLite has written goes to disk while the rest is encoded.
    writer(c.get(), [&file] { file.start_flush(); }, ahead).write(db, chunks);
    fault_point("commit");
    c.exec("COMMIT");
    c.close();
  }
  fault_point("rename");
  return file.commit(error);
}

}  // namespace

bool save(const database &db, const std::string &path, std::string &error,
          const file_identity *unchanged_since, const file_chunks *chunks, save_ahead_gate *ahead) {
  try {
    return write_file(db, path, error, unchanged_since, chunks, ahead);
  } catch (const save_ahead_gate::abandoned &) {
    error = path + ": not saved: the save was abandoned";
  } catch (const sql::error &e) {
    error = path + ": cannot write: " + one_line(e.what());
  } catch (const bad_file_error &e) {
    // This file's own, and what a segment store failed to give back.
    error = path + ": " + one_line(e.what());
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
  }
  return false;
}

void save_ahead_gate::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  opened_.wait(hold, [this] { return state_ != state::closed; });
  if (state_ == state::abandon) throw abandoned();
}

void save_ahead_gate::open(bool go) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = go ? state::go : state::abandon;
  }
  opened_.notify_all();
}

}  // namespace sqlite

struct sqlite_save_ahead::state {
  const database &db;
  std::string path;
  std::optional<file_identity> unchanged_since;
  const file_chunks *chunks;
  sqlite::save_ahead_gate gate;
  std::thread thread;
  bool saved = false;
  std::string error;
  std::exception_ptr failed;
};

sqlite_save_ahead::sqlite_save_ahead(const database &db, std::string path, const file_identity *unchanged_since,
                                     const file_chunks *chunks)
    : state_(new state{db, std::move(path), std::nullopt, chunks, {}, {}, false, {}, {}}) {
  state &s = *state_;
  if (unchanged_since) s.unchanged_since = *unchanged_since;
  s.gate.screen_ea = db.screen_ea;
  s.thread = start_thread([&s] {
    try {
      s.saved = sqlite::save(s.db, s.path, s.error, s.unchanged_since ? &*s.unchanged_since : nullptr, s.chunks,
                             &s.gate);
    } catch (...) {
      s.failed = std::current_exception();
    }
  });
}

sqlite_save_ahead::~sqlite_save_ahead() {
  if (state_->thread.joinable()) {
    state_->gate.open(false);
    state_->thread.join();
  }
}

bool sqlite_save_ahead::finish(std::string &error, const std::function<void()> &meanwhile) {
  state &s = *state_;
  const file_identity *unchanged_since = s.unchanged_since ? &*s.unchanged_since : nullptr;
  // No thread to be had, or a run that moved the screen: the rows written
  // ahead hold the old address, and the file is written again in one go.
  if (!s.thread.joinable() || s.db.screen_ea != s.gate.screen_ea) {
    if (s.thread.joinable()) {
      s.gate.open(false);
      s.thread.join();
    }
    if (meanwhile) meanwhile();
    return sqlite::save(s.db, s.path, error, unchanged_since, s.chunks);
  }
  s.gate.open(true);
  try {
    if (meanwhile) meanwhile();
  } catch (...) {
    s.thread.join();
    throw;
  }
  s.thread.join();
  if (s.failed) std::rethrow_exception(s.failed);
  if (!s.saved) error = s.error;
  return s.saved;
}

void set_sqlite_fault_hook(sqlite_fault_hook hook) { sqlite::fault_hook = hook; }

}  // namespace tessarin::storage
