// The few Windows services the stand-in host uses, behind our own names:
// <windows.h> and plugin/host.h both declare the performance counter, so no
// unit includes both.
#pragma once

#include <string>

namespace tessarin::winhost {

// LoadLibrary; null, with the system's reason in why, on failure.
void *load_module(const std::string &path, std::string &why);
// GetProcAddress, for a name that may be data as well as a routine.
void *module_symbol(void *module, const char *name);
void unload_module(void *module);

// The directory of the running program.
std::string program_directory();

// Synthesises the Pause/Break key going down or up; false if refused.
bool send_pause_key(bool down);

// Calls on_break (on a thread of the system's own) for every Ctrl-C or
// Ctrl-Break while installed; the C runtime's handling still follows.
void watch_console_break(void (*on_break)());
void unwatch_console_break();

}  // namespace tessarin::winhost
