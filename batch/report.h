// What a batch shows while it runs: a progress bar on a terminal, or one
// JSON line per binary for a pipeline.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

#include "batch/runner.h"
#include "console/terminal.h"

namespace tessarin::batch {

// Files and bytes done of the total, rate, time left, refusals; on standard
// error, drawn only on a terminal, a few times a second at most.
class progress_bar final : public batch_observer {
 public:
  explicit progress_bar(console::terminal &term, std::FILE *err = stderr) : term_(term), err_(err) {}
  void begin(size_t files, uint64_t bytes) override;
  void file_done(const file_result &result) override;
  void end() override;

 private:
  void draw(std::chrono::steady_clock::time_point now);

  console::terminal &term_;
  std::FILE *err_;
  bool active_ = false, shown_ = false;
  size_t files_ = 0, files_done_ = 0, refused_ = 0;
  uint64_t bytes_ = 0, bytes_done_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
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
