// What tells a damaged project file from a sound one: a SHA-256 of every
// array part (with its name and index, so parts cannot trade places) and
// one of every table row, both written by the save and checked by the load.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {

// The meta key of the rows' digest, which the digest itself leaves out.
inline constexpr const char *rows_digest_key = "rows_digest";

// The meta key of what the file records of its binary's chunks: a blob of
// the binary's size and the chunks' size (little-endian, 8 bytes each),
// then each chunk's digest.
inline constexpr const char *source_chunks_key = "source_chunks";
std::string encode_source_chunks(const file_chunks &chunks);
// Throws when the blob is not one encode_source_chunks makes.
file_chunks decode_source_chunks(const void *blob, size_t size);

// Starts the digest of part `index` of array `name`; its bytes follow.
void begin_part(sha256 &md, const std::string &name, int64_t index);

// The digest of rows, fed their values: each row's in its columns' order,
// the rows of each table by rowid, the tables in order.
class rows_digester {
 public:
  rows_digester() = default;
  rows_digester(const rows_digester &) = delete;
  rows_digester &operator=(const rows_digester &) = delete;

  void row() { mark('R'); }
  void integer(int64_t v);
  void real(double v);
  // The bytes of a text or blob value.
  void bytes(int type, const void *data, size_t size);
  void text(std::string_view v) { bytes(SQLITE_TEXT, v.data(), v.size()); }
  void optional_text(const std::optional<std::string> &v);
  void null() { mark(SQLITE_NULL); }
  void end_table() { mark('T'); }
  sha256::digest finish();

 private:
  void mark(uint8_t m) { update(&m, 1); }
  void u64(uint64_t v);
  // Many small values: gathered and handed to the digest a block at a time,
  // which gives the same digest for far fewer calls.
  void update(const void *data, size_t n);

  static constexpr size_t block = 64 * 1024;
  sha256 whole_;
  std::string buffer_;
};

// Every row of meta (but the digest), property, segment and function, in
// the tables' order, as they are stored; a save feeds a rows_digester the
// same values as it writes them.
sha256::digest rows_digest(sqlite3 *db);

// Recomputes every digest of a file in place (the file's rows are changed).
void restamp(sqlite3 *db);

}  // namespace tessarin::storage::sqlite
