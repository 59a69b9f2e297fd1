/*
 * Wraps the Windows calls that load, search and unload a module and locate the running program, so
 * callers handle only plain pointers and strings.
 */
#include "app/module_win32.h"

#include <windows.h>

namespace tessarin::app::win32 {
namespace {

// Must run before another system call can overwrite the error code. The system allocates the text,
// hence LocalFree; its trailing full stop and line break are trimmed.
std::string last_error_text() {
  DWORD code = GetLastError();
  char *text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace

void *load_module(const std::string &path, std::string &why) {
  // No message box from the system when the file is not a loadable module.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) why = last_error_text();
  // The mode is process-wide, so it is put back whether or not the load worked.
  SetErrorMode(previous);
  return reinterpret_cast<void *>(module);
}

void *module_symbol(void *module, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unload_module(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

std::string program_directory() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  // A result that fills the buffer is a truncated path, so it gets the same fallback as a failure.
  if (n == 0 || n >= sizeof buf) return ".";
  std::string exe(buf, n);
  size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace tessarin::app::win32
