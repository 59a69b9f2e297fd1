// The SQLite project-file reader over arbitrary bytes, then the kernel over
// what it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "storage/sqlite_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = tessarin::fuzz::write_input(data, size);
  std::string error;
  auto db = tessarin::storage::load_sqlite(path, error);
  if (!db) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  tessarin::fuzz::probe_kernel(*db, data, size);
  return 0;
}
