// The one way a progress line is drawn on standard error: only on a
// terminal, redrawn no more often than an interval (and not before a quiet
// start, so that short work never shows one), erased when the work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "console/terminal.h"

namespace tessarin::console {

class progress_drawer {
 public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;  // steady_clock when empty

  progress_drawer(terminal &term, std::FILE *err, std::chrono::milliseconds interval,
                  std::chrono::milliseconds quiet_start = {}, clock_fn clock = {});
  ~progress_drawer() { erase(); }
  progress_drawer(const progress_drawer &) = delete;
  progress_drawer &operator=(const progress_drawer &) = delete;

  // Erases what an earlier start drew; draws from here only on a terminal.
  void start();
  // Whether a line is to be drawn now: active, past the quiet start and the
  // interval since the last line.
  bool due();
  // "\r" head [####------] counts, sized to the terminal.
  void draw(const std::string &head, uint64_t done, uint64_t total, const std::string &counts);
  void erase();

  // From the start to the moment due() last said yes.
  std::chrono::steady_clock::duration elapsed() const { return last_draw_.value_or(started_) - started_; }

 private:
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  terminal &term_;
  std::FILE *err_;
  std::chrono::milliseconds interval_, quiet_start_;
  clock_fn clock_;
  bool active_ = false, shown_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
};

enum class size_unit { decimal, mebibytes };
// decimal: "12.3 MB", "1.23 GB" from 1e9 bytes; mebibytes: "12.3", the
// caller naming the unit.
std::string format_size(uint64_t bytes, size_unit unit);

}  // namespace tessarin::console
