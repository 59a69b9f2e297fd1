// Reading a project file, which is untrusted: every value is checked before
// it is used, and the whole goes through database_builder.
#pragma once

#include <atomic>
#include <string>

#include "common/error.h"
#include "model/database.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {

// Throw bad_file_error for a file that is not ours or is damaged, and
// sql::error for what SQLite reports; never write to the file or beside it.
// Throws load_abandoned soon after *abandon turns true.
database load(const std::string &path, const std::atomic<bool> *abandon = nullptr);
// "" when the file records none. Given `chunks`, fills it with the binary's
// chunks the file records, if any; given `source_name`, with the binary's
// name ("" when none).
std::string load_source_sha256(const std::string &path, file_chunks *chunks = nullptr,
                               std::string *source_name = nullptr);

// A file of an older schema, which is analysed again rather than read.
struct outdated_file : bad_file_error {
  using bad_file_error::bad_file_error;
};

struct load_abandoned : bad_file_error {
  load_abandoned() : bad_file_error("load abandoned") {}
};

}  // namespace tessarin::storage::sqlite
