/*
 * Words the errors for files that cannot be loaded and range-checks address columns.
 */
#include "storage/sqlite/handles.h"

#include "common/error.h"
#include "storage/sqlite/schema.h"

namespace tessarin::storage::sqlite {

void corrupt(const std::string &what) { throw bad_file_error("corrupt database (" + what + ")"); }

void damaged(const std::string &what) {
  throw bad_file_error("damaged project file (the checksum of " + what + " does not match)");
}

ea_t address(const statement &q, int col, const char *what) {
  int64_t v = q.integer(col, what);
  // Tested on the 64-bit value before the cast to ea_t; corrupt never returns, so nothing out of
  // range gets through.
  if (v < 0 || static_cast<uint64_t>(v) >= address_space) corrupt(std::string(what) + " is not a 32-bit address");
  return static_cast<ea_t>(v);
}

}  // namespace tessarin::storage::sqlite
