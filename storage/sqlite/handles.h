// The project file's errors: SQLite's own (from the shared handles), and a
// damaged file's.
#pragma once

#include <string>

#include "model/database.h"
#include "storage/sql/handles.h"

namespace tessarin::storage::sqlite {

using sql::connection;
using sql::raise;
using sql::statement;

// Throws the bad-file error for a file that is ours but damaged.
[[noreturn]] void corrupt(const std::string &what);
// Throws the bad-file error for content whose checksum does not match.
[[noreturn]] void damaged(const std::string &what);

// An address column: an integer within the 32-bit address space.
ea_t address(const statement &q, int col, const char *what);

}  // namespace tessarin::storage::sqlite
