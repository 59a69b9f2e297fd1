// Writing a project file: a fresh SQLite file beside the target that only
// becomes the database by its rename.
#pragma once

#include <string>

#include "model/database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {

// As save_sqlite: false, and error one line naming the file.
bool save(const database &db, const std::string &path, std::string &error, const file_identity *unchanged_since,
          const file_chunks *chunks = nullptr);

}  // namespace tessarin::storage::sqlite
