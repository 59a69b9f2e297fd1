/*
 * Shows a labelled byte count as a progress line by feeding a progress_drawer, which decides when
 * to draw. start() sets the label and the clock, update() may be called as often as the work
 * likes, and finish() takes the line away.
 */
#include "console/byte_progress.h"

#include "console/console_ui.h"

namespace tessarin::console {
namespace {

// A moment: shorter work never shows a bar.
constexpr std::chrono::milliseconds quiet_start{300};

}  // namespace

byte_progress::byte_progress(terminal &term, std::FILE *err, std::chrono::milliseconds redraw_interval,
                             clock_fn clock)
    : drawer_(term, err, redraw_interval, quiet_start, std::move(clock)) {}

void byte_progress::start(const std::string &label) {
  label_ = label;
  drawer_.start();
}

void byte_progress::update(uint64_t done, uint64_t total) {
  // Asked before any formatting, so frequent calls stay cheap; a yes also sets the moment that
  // elapsed() reports below.
  if (!drawer_.due()) return;
  char counts[96];
  std::snprintf(counts, sizeof counts, " %s/%s MiB  %s", format_size(done, size_unit::mebibytes).c_str(),
                format_size(total, size_unit::mebibytes).c_str(),
                format_elapsed(drawer_.elapsed()).c_str());
  drawer_.draw(label_ + " ", done, total, counts);
}

}  // namespace tessarin::console
