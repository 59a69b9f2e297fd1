// What a batch shows while it runs: a progress bar on a terminal, or one
// JSON line per binary for a pipeline.
#pragma once

#include <chrono>
#include <cstdio>

#include "batch/runner.h"
#include "console/progress_drawer.h"
#include "console/terminal.h"

namespace tessarin::batch {

// Files and bytes done of the total, rate, time left, refusals; on standard
// error, drawn only on a terminal, a few times a second at most.
class progress_bar final : public batch_observer {
 public:
  explicit progress_bar(console::terminal &term, std::FILE *err = stderr)
      : drawer_(term, err, std::chrono::milliseconds(100)) {}
  void begin(size_t files, uint64_t bytes) override;
  void file_done(const file_result &result) override;
  void end() override;

 private:
  console::progress_drawer drawer_;
  size_t files_ = 0, files_done_ = 0, refused_ = 0;
  uint64_t bytes_ = 0, bytes_done_ = 0;
};

// {"path":...,"sha256":...,"status":"done"|"known"|"refused"|"unreadable",...};
// "again": true for a known file whose content another file of this batch had.
class jsonl_report final : public batch_observer {
 public:
  explicit jsonl_report(std::FILE *out = stdout) : out_(out) {}
  void begin(size_t, uint64_t) override {}
  void file_done(const file_result &result) override;
  void end() override { std::fflush(out_); }

 private:
  std::FILE *out_;
};

}  // namespace tessarin::batch
