#include "console/byte_progress.h"

#include <algorithm>

#include "console/console_ui.h"

namespace tessarin::console {
namespace {

// A moment: shorter work never shows a bar.
constexpr std::chrono::milliseconds quiet_start{300};

std::string mebibytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

byte_progress::byte_progress(terminal &term, std::FILE *err, std::chrono::milliseconds redraw_interval,
                             clock_fn clock)
    : term_(term), err_(err), interval_(redraw_interval), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point byte_progress::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void byte_progress::start(const std::string &label) {
  finish();
  label_ = label;
  active_ = term_.error_is_terminal();
  started_ = now();
  last_draw_.reset();
}

void byte_progress::update(uint64_t done, uint64_t total) {
  if (!active_) return;
  const auto now = this->now();
  if (now - started_ < quiet_start) return;
  if (last_draw_ && now - *last_draw_ < interval_) return;
  last_draw_ = now;
  char counts[96];
  std::snprintf(counts, sizeof counts, " %s/%s MiB  %s", mebibytes(done).c_str(),
                mebibytes(total).c_str(), format_elapsed(now - started_).c_str());
  std::string line = progress_line(term_.columns(), label_ + " ", done, total, counts, term_.error_takes_escapes());
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
  shown_ = true;
}

void byte_progress::finish() {
  if (shown_) {
    std::fputs(progress_clear(term_.columns(), term_.error_takes_escapes()).c_str(), err_);
    std::fflush(err_);
  }
  shown_ = false;
  active_ = false;
}

}  // namespace tessarin::console
