// The JSON interchange reader over arbitrary text, then the kernel over what
// it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "storage/json_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  auto loaded = tessarin::storage::parse_json(text, "input.json", error);
  if (!loaded) {
    // A refusal is one line.
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  tessarin::fuzz::probe_kernel(*loaded, data, size);
  return 0;
}
