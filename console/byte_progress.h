// A progress line on standard error for work measured in bytes (analysis of a
// binary): drawn only on a terminal, redrawn a few times a second at most,
// and cleared when the work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "console/progress_drawer.h"
#include "console/terminal.h"

namespace tessarin::console {

class byte_progress {
 public:
  using clock_fn = progress_drawer::clock_fn;

  explicit byte_progress(terminal &term, std::FILE *err = stderr,
                         std::chrono::milliseconds redraw_interval = std::chrono::milliseconds(100),
                         clock_fn clock = {});
  byte_progress(const byte_progress &) = delete;
  byte_progress &operator=(const byte_progress &) = delete;

  void start(const std::string &label);
  void update(uint64_t done, uint64_t total);
  void finish() { drawer_.erase(); }

 private:
  progress_drawer drawer_;
  std::string label_;
};

}  // namespace tessarin::console
