// The save lock on Windows: a byte range of the lock file.
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "storage/atomic_platform.h"
#include "storage/file_lock.h"

namespace tessarin::storage {

using platform::holder_line;
using platform::leading_digits;

namespace {

std::string read_holder(HANDLE h) {
  char buf[24] = {};
  DWORD n = 0;
  // Reads move the handle's file position, so each retry must go back to the start.
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  // One byte of buf stays unused, so at most 23 are read; a failed read counts as no PID known
  // yet.
  if (!ReadFile(h, buf, sizeof buf - 1, &n, nullptr)) return "";
  return leading_digits(buf, n);
}

}  // namespace

std::optional<file_lock> file_lock::take_at(const std::string &path, const std::string &lock_path, bool wait,
                                            std::FILE *notes, std::string &error) {
  HANDLE h = CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = path + ": cannot lock it (" + lock_path + "): Windows error " + std::to_string(GetLastError());
    return std::nullopt;
  }
  // The PID is written past the locked byte range's start so a waiting
  // process can still read it.
  OVERLAPPED at {};
  // Windows enforces byte-range locks on reads as well. The single locked byte lies at 0x40000000,
  // far beyond the PID at offset 0, so a waiter's ReadFile is not refused.
  at.Offset = 0x40000000;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    std::string pid = read_holder(h);
    // The holder writes its PID only after it has the lock, so an empty read may just be early; up
    // to 20 tries 2 ms apart give it time.
    for (int tries = 0; pid.empty() && tries < 20; ++tries) {
      Sleep(2);
      pid = read_holder(h);
    }
    std::string holder = holder_line(pid, path);
    if (!wait) {
      error = path + ": in use by " + holder.substr(0, holder.find(',')) + "; not waiting (--no-wait)";
      CloseHandle(h);
      return std::nullopt;
    }
    if (notes) std::fprintf(notes, "waiting for %s\n", holder.c_str());
    // Without FAIL_IMMEDIATELY this blocks until the holder lets go, as the handle was not opened
    // for overlapped use.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      error = path + ": cannot lock it: Windows error " + std::to_string(GetLastError());
      CloseHandle(h);
      return std::nullopt;
    }
  }
  std::string pid = std::to_string(_getpid());
  DWORD n = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
  // Cuts the file at the position the write left, so a shorter PID leaves no old digits: 57
  // written over 1234 would otherwise read as 5734.
  SetEndOfFile(h);
  // The empty path means lock_file() names no file to the caller.
  return file_lock(reinterpret_cast<intptr_t>(h), "");
}

void file_lock::release() {
  if (handle_ == -1) return;
  // Closing the handle also drops the byte-range lock taken through it.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace tessarin::storage
