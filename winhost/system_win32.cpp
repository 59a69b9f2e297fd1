/*
 * Sends Pause/Break through SendInput and relays console break events to a single callback, held
 * in an atomic because Windows calls the handler on another thread.
 */
#include "winhost/system.h"

#include <windows.h>

#include <atomic>

namespace tessarin::winhost {
namespace {

std::atomic<void (*)()> break_callback{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
    if (auto f = break_callback.load()) f();
  return FALSE;
}

}  // namespace

bool send_pause_key(bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = VK_PAUSE;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return SendInput(1, &in, sizeof in) == 1;
}

void watch_console_break(void (*on_break)()) {
  // Set before the handler is installed, so the first event already finds it.
  break_callback = on_break;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void unwatch_console_break() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  break_callback = nullptr;
}

}  // namespace tessarin::winhost
