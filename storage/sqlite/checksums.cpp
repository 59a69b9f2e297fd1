/*
 * Turns a project file's content into SHA-256 digests and packs the binary's chunk digests into a
 * blob and back. Values pass through rows_digester, which puts a type mark before each and gathers
 * small pieces in a buffer ahead of the hash. rows_digest feeds it four tables in a fixed order,
 * while array parts are hashed one by one, each opened by begin_part. restamp uses both paths to
 * rewrite the stored digests. The byte layout is part of the file format, so a change to marks,
 * widths or order makes existing digests mismatch.
 */
#include "storage/sqlite/checksums.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/sqlite/handles.h"

namespace tessarin::storage::sqlite {
namespace {

// Shifting rather than copying memory gives the same bytes on any host: 0x0102 becomes 02 01 and
// six zeros.
std::array<uint8_t, 8> le64(uint64_t v) {
  std::array<uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return le;
}

// A value with its type and length, so no two rows hash alike.
void add_value(rows_digester &md, sqlite3_stmt *q, int col) {
  const int type = sqlite3_column_type(q, col);
  switch (type) {
    case SQLITE_INTEGER:
      md.integer(sqlite3_column_int64(q, col));
      break;
    case SQLITE_FLOAT:
      md.real(sqlite3_column_double(q, col));
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The pointer before the length, as SQLite asks.
      const void *p = type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(q, col))
                                          : sqlite3_column_blob(q, col);
      md.bytes(type, p, static_cast<size_t>(sqlite3_column_bytes(q, col)));
      break;
    }
    default:
      md.null();
      break;
  }
}

}  // namespace

namespace {

// Chunks smaller than this would take more room than they save time.
constexpr uint64_t min_source_chunk = uint64_t{64} << 10;

void put_le64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string encode_source_chunks(const file_chunks &chunks) {
  std::string out;
  put_le64(out, chunks.size);
  put_le64(out, chunks.chunk_size);
  for (const sha256::digest &d : chunks.digests) out.append(reinterpret_cast<const char *>(d.data()), d.size());
  return out;
}

file_chunks decode_source_chunks(const void *blob, size_t size) {
  constexpr size_t head = 16, each = sizeof(sha256::digest);
  // The length is tested against the head first, as size - head would wrap around for a shorter
  // blob.
  if (size < head || (size - head) % each != 0) corrupt("source chunks of " + std::to_string(size) + " bytes");
  byte_cursor in({static_cast<const uint8_t *>(blob), size});
  file_chunks chunks;
  chunks.size = in.u64("the binary's size");
  chunks.chunk_size = in.u64("the chunks' size");
  const size_t count = (size - head) / each;
  // The minimum is tested first, which also keeps a zero chunk size out of the division. A partial
  // last chunk counts as one: 200000 bytes in chunks of 65536 need 3 + 1 = 4 digests, a blob of 16
  // + 4 * 32 = 144 bytes.
  if (chunks.chunk_size < min_source_chunk ||
      count != chunks.size / chunks.chunk_size + (chunks.size % chunks.chunk_size != 0)) {
    corrupt("source chunks that do not tile the binary's " + std::to_string(chunks.size) + " bytes");
  }
  chunks.digests.resize(count);
  for (sha256::digest &d : chunks.digests) std::memcpy(d.data(), in.take(each, "a chunk's digest").data, each);
  return chunks;
}

void begin_part(sha256 &md, const std::string &name, int64_t index) {
  // The name's length goes first, so bytes cannot move between name and index and still hash
  // alike.
  md.update(le64(name.size()).data(), 8);
  md.update(name);
  md.update(le64(static_cast<uint64_t>(index)).data(), 8);
}

void rows_digester::update(const void *data, size_t n) {
  // Held bytes must reach the hash before newer ones. A piece of a block or more goes straight in
  // below, and the buffer is empty by then: either it was flushed here, or it held nothing and n
  // is exactly one block.
  if (buffer_.size() + n > block) {
    whole_.update(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  if (n >= block) {
    whole_.update(data, n);
  } else {
    buffer_.append(static_cast<const char *>(data), n);
  }
}

void rows_digester::u64(uint64_t v) { update(le64(v).data(), 8); }

void rows_digester::integer(int64_t v) {
  mark(SQLITE_INTEGER);
  u64(static_cast<uint64_t>(v));
}

void rows_digester::real(double v) {
  uint64_t bits;
  // The bit pattern is hashed, so 0.0 and -0.0 give different digests.
  std::memcpy(&bits, &v, sizeof bits);
  mark(SQLITE_FLOAT);
  u64(bits);
}

void rows_digester::bytes(int type, const void *data, size_t size) {
  mark(static_cast<uint8_t>(type));
  // The length keeps neighbours apart: "ab", "c" and "a", "bc" hash differently.
  u64(size);
  update(data, size);
}

void rows_digester::optional_text(const std::optional<std::string> &v) {
  if (v) {
    text(std::string_view(*v));
  } else {
    // An absent text is a lone mark, while an empty one is a mark and a zero length, so the two
    // stay distinct.
    null();
  }
}

sha256::digest rows_digester::finish() {
  whole_.update(buffer_.data(), buffer_.size());
  buffer_.clear();
  return whole_.finish();
}

sha256::digest rows_digest(sqlite3 *db) {
  // The tables themselves, never their indexes: the load reads the tables
  // (a key's index alone can be damaged; its lookup then fails).
  static const char *const tables[] = {
      "SELECT key, value FROM meta NOT INDEXED WHERE key <> 'rows_digest' ORDER BY rowid",
      "SELECT key, value FROM property NOT INDEXED ORDER BY rowid",
      "SELECT id, name, start, size, zero_fill, executable FROM segment ORDER BY id",
      "SELECT id, start_ea, end_ea, name, comment, repeatable_comment FROM function ORDER BY id",
  };
  rows_digester md;
  for (const char *sql : tables) {
    statement q(db, sql);
    sqlite3_stmt *s = q.get();
    int columns = sqlite3_column_count(s);
    while (q.step()) {
      md.row();
      for (int c = 0; c < columns; ++c) add_value(md, s, c);
    }
    // Marked even for a table without rows, so a row cannot pass from the end of one table to the
    // start of the next unnoticed.
    md.end_table();
  }
  return md.finish();
}

void restamp(sqlite3 *db) {
  struct part {
    int64_t rowid;
    std::string name;
    int64_t index;
    std::vector<uint8_t> data;
  };
  // Every part is held in memory, so the reading statement is closed before the updates change the
  // table it walks.
  std::vector<part> parts;
  {
    statement q(db, "SELECT rowid, name, part, data FROM array_part");
    while (q.step()) {
      sqlite3_stmt *s = q.get();
      auto p = static_cast<const uint8_t *>(sqlite3_column_blob(s, 3));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 3));
      const char *name = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
      parts.push_back({sqlite3_column_int64(s, 0), name ? name : "", sqlite3_column_int64(s, 2),
                       std::vector<uint8_t>(p, p + n)});
    }
  }
  statement put(db, "UPDATE array_part SET digest = ?2 WHERE rowid = ?1");
  for (const part &p : parts) {
    sha256 md;
    begin_part(md, p.name, p.index);
    md.update(p.data.data(), p.data.size());
    sha256::digest d = md.finish();
    put.bind(1, p.rowid);
    put.bind_blob(2, d.data(), d.size());
    put.run();
  }
  sha256::digest rows = rows_digest(db);
  // Storing the digest does not make it stale, since rows_digest skips this key.
  statement meta(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('rows_digest', ?1)");
  meta.bind_blob(1, rows.data(), rows.size());
  meta.run();
}

}  // namespace tessarin::storage::sqlite
