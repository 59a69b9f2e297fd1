#include "winhost/pause_key.h"

#include <atomic>

#include "winhost/system.h"

namespace tessarin::winhost {
namespace {

std::atomic<bool> key_down{false};
std::atomic<bool> press_failed{false};

// Also called from the system's Ctrl-C thread.
void press() {
  if (key_down.exchange(true)) return;
  if (!send_pause_key(true)) press_failed = true;
}

}  // namespace

pause_key_ui::pause_key_ui(kernel::ui_sink &inner, std::optional<uint64_t> break_after)
    : inner_(inner), break_after_(break_after) {
  key_down = false;
  press_failed = false;
  watch_console_break(press);
}

pause_key_ui::~pause_key_ui() {
  unwatch_console_break();
  // The key state belongs to the desktop, not to this process: a key left
  // down would stop the next program that polls it.
  if (key_down.exchange(false) && !press_failed) send_pause_key(false);
}

void pause_key_ui::progress(int index, int total) {
  inner_.progress(index, total);
  // Fetching function index + 1 (counted from 1); the poll after it is the
  // first that must read the key as down.
  if (break_after_ && static_cast<uint64_t>(index) + 1 >= *break_after_) press();
}

bool pause_key_ui::key_pressed_ok() const { return !press_failed; }

}  // namespace tessarin::winhost
