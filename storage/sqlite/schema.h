// The project file's layout: its tables, the limits it is written within,
// and what its first bytes say before SQLite opens it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/sql/file_header.h"

namespace tessarin::storage::sqlite {

inline constexpr uint32_t application_id = sql::project_application_id;
inline constexpr const char *set_application_id_sql = sql::set_project_application_id_sql;

extern const char *const schema_sql;
extern const char *const schema_v3_sql;
extern const char *const schema_v1_sql;

// The zero fill a file may declare in all, as the analysis maps at most:
// every other byte of a segment must be present in the file.
inline constexpr uint64_t max_zero_fill = uint64_t{64} << 20;

// Blobs are split so no value comes near SQLite's length limit, and a
// reader never holds more than one part of a large array at a time.
inline constexpr size_t max_part_size = size_t{64} << 20;
// What a save writes, and so holds of an encoded array at once; tests make
// it small.
inline constexpr size_t default_part_size = size_t{4} << 20;
extern size_t part_size;
// Segment bytes are packed and read back a part at a time: parts of them
// are no larger than this.
inline constexpr size_t segment_part_size = size_t{1} << 20;

inline constexpr uint64_t address_space = uint64_t{1} << 32;

// The name under which a segment's bytes are stored.
std::string segment_array(size_t index);

// The file's first bytes, read without SQLite.
enum class header_kind { unreadable, not_sqlite, truncated, wrong_size, foreign, ours };

// `why` says what went wrong for an unreadable file; file_size, when given,
// gets the file's size.
header_kind read_header(const std::string &path, std::string &why, uint64_t *file_size = nullptr);

// A file's tables against this version's: the same, those of versions 2
// and 3 or of version 1, another whose meta table alone is ours (a newer
// version's, perhaps), or another.
enum class schema_kind { current, version_3, version_1, same_meta, unexpected };
schema_kind classify_schema(sqlite3 *db);

}  // namespace tessarin::storage::sqlite
