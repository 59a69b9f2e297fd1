// The few Windows services the stand-in host uses, behind our own names:
// <windows.h> and sdk/host.h both declare the performance counter, so no
// unit includes both.
#pragma once

namespace tessarin::winhost {

// Synthesises the Pause/Break key going down or up; false if refused.
bool send_pause_key(bool down);

// Calls on_break (on a thread of the system's own) for every Ctrl-C or
// Ctrl-Break while installed; the C runtime's handling still follows.
void watch_console_break(void (*on_break)());
void unwatch_console_break();

}  // namespace tessarin::winhost
