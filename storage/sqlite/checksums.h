// What tells a damaged project file from a sound one: a SHA-256 of every
// array part (with its name and index, so parts cannot trade places) and
// one of every table row, both written by the save and checked by the load.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/sha256.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {

// The meta key of the rows' digest, which the digest itself leaves out.
inline constexpr const char *rows_digest_key = "rows_digest";

// The meta key of what the file records of its binary's chunks: a blob of
// the binary's size and the chunks' size (little-endian, 8 bytes each),
// then each chunk's digest.
inline constexpr const char *source_chunks_key = "source_chunks";
std::string encode_source_chunks(const source_chunks &chunks);
// Throws when the blob is not one encode_source_chunks makes.
source_chunks decode_source_chunks(const void *blob, size_t size);

// Starts the digest of part `index` of array `name`; its bytes follow.
void begin_part(sha256 &md, const std::string &name, int64_t index);

// Every row of meta (but the digest), property, segment and function, in
// the tables' order.
sha256::digest rows_digest(sqlite3 *db);

// Recomputes every digest of a file in place (the file's rows are changed).
void restamp(sqlite3 *db);

}  // namespace tessarin::storage::sqlite
