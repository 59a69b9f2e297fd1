// Recognising, creating and opening a corpus file. Private to corpus/.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/error.h"
#include "storage/sql/handles.h"

namespace tessarin::corpus::detail {

using sql::connection;
using sql::statement;
using sql::transaction;

// The corpus stores the name the analysis makes up for a function without
// one (placeholder_name) as no name at all; this is the same in SQL, of the
// function row `f`, as the function_content view has it.
inline constexpr const char *placeholder_name_sql = "printf('sub_%X', f.address)";

// The full-text index's table, in the corpus and in a side database.
extern const char *const text_index_sql;

// A name SQLite takes as a file, never as a URI.
std::string sqlite_name(const std::string &path);

// A connection for a file that may come from anyone, shared with other
// batches: defended, waiting for their locks.
std::unique_ptr<connection> connect(const std::string &path, int flags);

// read: never written; batch: many commits without a sync, until the
// writer's close; repair: a few plain transactions.
enum class access { read, batch, repair };

// Opens an existing corpus of ours, or throws bad_file_error naming the
// file: not SQLite, another program's file, a project file, a newer schema.
std::unique_ptr<connection> open_existing(const std::string &path, access how);

// One line for a failure of SQLite's over the corpus at path, named for
// what it is: a corrupt file, or a file that cannot be written, a lock
// held, a full disk, memory run out.
std::string describe_failure(const std::string &path, const sql::error &e);

// Opens for writing, creating the file (whole, by a rename) when missing.
std::unique_ptr<connection> open_or_create(const std::string &path);

// Where a call of the corpus's public face ends: inside, a failure throws
// bad_file_error with its whole line; out of here it is body's value, or
// nullopt with error set to that line.
template <typename F>
auto to_result(std::string &error, F &&body) -> std::optional<decltype(body())> {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    error = "out of memory";
  } catch (const std::exception &e) {
    // bad_file_error, and what SQLite reports where the corpus did not
    // name it: as the line.
    error = e.what();
  }
  return std::nullopt;
}

// The same for an open of the corpus at path: SQLite's failure named for
// what it is, with the file's name.
template <typename F>
auto opening(const std::string &path, std::string &error, F &&open) {
  return to_result(error, [&] {
    try {
      return open();
    } catch (const sql::error &e) {
      throw bad_file_error(describe_failure(path, e));
    }
  });
}

}  // namespace tessarin::corpus::detail
