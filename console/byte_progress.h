// A progress line on standard error for work measured in bytes (analysis of a
// binary): drawn only on a terminal, redrawn a few times a second at most,
// and cleared when the work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "console/terminal.h"

namespace tessarin::console {

class byte_progress {
 public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;  // steady_clock when empty

  explicit byte_progress(terminal &term, std::FILE *err = stderr,
                         std::chrono::milliseconds redraw_interval = std::chrono::milliseconds(100),
                         clock_fn clock = {});
  ~byte_progress() { finish(); }
  byte_progress(const byte_progress &) = delete;
  byte_progress &operator=(const byte_progress &) = delete;

  void start(const std::string &label);
  void update(uint64_t done, uint64_t total);
  void finish();

 private:
  std::chrono::steady_clock::time_point now() const;

  terminal &term_;
  std::FILE *err_;
  std::chrono::milliseconds interval_;
  clock_fn clock_;
  std::string label_;
  bool active_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
};

}  // namespace tessarin::console
