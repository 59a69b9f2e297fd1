// The binary analysis over arbitrary bytes, then the real plug-in over the
// database it built.
#include <cstddef>
#include <cstdint>
#include <stdexcept>  // test_db.h throws without including it
#include <string>

#include "analysis/analyze.h"
#include "kernel/kernel.h"
#include "plugin/run_driver.h"
#include "tests/support/test_db.h"

namespace {

void analyse(const uint8_t *data, size_t size, const std::string &slice) {
  std::string error;
  // One thread: the database is the same for any count, and a worker pool
  // per input would cost more than most inputs take.
  tessarin::analysis::analysis_options options;
  options.threads = 1;
  options.slice = slice;
  auto db = tessarin::analysis::analyze_bytes({data, size}, "input", error, {}, options);
  if (!db) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return;
  }
  tessarin::testing::recording_ui ui;
  tessarin::kernel::session session(*db, &ui);
  process_all_functions();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  analyse(data, size, "");
  // A universal file: each slice as --arch picks it.
  for (const auto &slice : tessarin::analysis::universal_slices({data, size})) analyse(data, size, slice.name);
  return 0;
}
