// Recognising, creating and opening a corpus file. Private to corpus/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/sql/handles.h"

namespace tessarin::corpus::detail {

using sql_error = sql::error;
using sql::connection;
using sql::statement;
using sql::transaction;

// The name the analysis makes up for a function without one, from its
// address; the corpus stores it as no name at all.
std::string placeholder_name(uint64_t address);

// Opens an existing corpus of ours, or throws bad_file_error naming the
// file: not SQLite, another program's file, a project file, a newer schema.
std::unique_ptr<connection> open_existing(const std::string &path, bool writable);

// Opens for writing, creating the file (whole, by a rename) when missing.
std::unique_ptr<connection> open_or_create(const std::string &path);

}  // namespace tessarin::corpus::detail
