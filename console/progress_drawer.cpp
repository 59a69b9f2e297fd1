/*
 * Decides when a progress line may appear and remembers whether one is on the screen. The expected
 * order is start(), then due() before each draw(), then erase(), which the destructor also calls.
 */
#include "console/progress_drawer.h"

#include "console/console_ui.h"

namespace tessarin::console {

progress_drawer::progress_drawer(terminal &term, std::FILE *err, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds quiet_start, clock_fn clock)
    : term_(term), err_(err), interval_(interval), quiet_start_(quiet_start), clock_(std::move(clock)) {}

void progress_drawer::start() {
  // erase() clears active_, so it has to run before the next line sets it.
  erase();
  active_ = term_.error_is_terminal();
  started_ = now();
  last_draw_.reset();
}

bool progress_drawer::due() {
  if (!active_) return false;
  const auto at = now();
  if (at - started_ < quiet_start_) return false;
  if (last_draw_ && at - *last_draw_ < interval_) return false;
  // A yes counts as a draw: it restarts the interval and fixes the moment elapsed() measures to.
  last_draw_ = at;
  return true;
}

// Does not test active_ itself; the caller asks due() first.
void progress_drawer::draw(const std::string &head, uint64_t done, uint64_t total, const std::string &counts) {
  std::string line = progress_line(term_.columns(), head, done, total, counts, term_.error_takes_escapes());
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
  shown_ = true;
}

void progress_drawer::erase() {
  if (shown_) {
    std::fputs(progress_clear(term_.columns(), term_.error_takes_escapes()).c_str(), err_);
    std::fflush(err_);
  }
  // due() now says no until the next start().
  shown_ = active_ = false;
}

std::string format_size(uint64_t bytes, size_unit unit) {
  char buf[32];
  const double v = static_cast<double>(bytes);
  // 1572864 bytes are "1.5" in mebibytes and "1.6 MB" in decimal.
  if (unit == size_unit::mebibytes)
    std::snprintf(buf, sizeof buf, "%.1f", v / (1024.0 * 1024.0));
  else if (v >= 1e9)
    std::snprintf(buf, sizeof buf, "%.2f GB", v / 1e9);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", v / 1e6);
  return buf;
}

}  // namespace tessarin::console
