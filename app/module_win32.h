// The Windows services the LoadLibrary loader uses, behind our own names:
// <windows.h> and sdk/host.h both declare the performance counter, so
// no unit includes both.
#pragma once

#include <string>

namespace tessarin::app::win32 {

// LoadLibrary; null, with the system's reason in why, on failure.
void *load_module(const std::string &path, std::string &why);
// GetProcAddress, for a name that may be data as well as a routine.
void *module_symbol(void *module, const char *name);
void unload_module(void *module);

// The directory of the running program.
std::string program_directory();

}  // namespace tessarin::app::win32
