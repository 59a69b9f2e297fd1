// The atomic save's system calls on Windows.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include "storage/atomic_platform.h"

namespace tessarin::storage::platform {

// Windows takes either slash in a path, so a file name starts after the last of both.
const char *const path_separators = "/\\";

long process_id() { return static_cast<long>(_getpid()); }

int create_exclusive(const std::string &path) {
  // _O_EXCL makes the open fail when the name already exists, so two writers never share one
  // temporary. _O_BINARY keeps the C runtime from turning each \n into \r\n.
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int open_stream_fd(const std::string &path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY); }
int open_read_fd(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }
int write_some(int fd, const char *p, size_t n) {
  // _write takes an unsigned count and returns an int, so one call is held to 0x40000000 bytes: a
  // request for 0xC0000000 writes a third at most. A caller must go on from the returned count,
  // and -1 means failure.
  unsigned chunk = n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n);
  return _write(fd, p, chunk);
}
int read_some(int fd, char *p, size_t n) { return _read(fd, p, static_cast<unsigned>(n)); }
bool flush_to_disk(int fd) { return _commit(fd) == 0; }
void start_writeback(int) {}
bool close_fd(int fd) { return _close(fd) == 0; }
void remove_file(const std::string &path) { _unlink(path.c_str()); }
void copy_mode(int, const std::string &) {}
void lock_temporary(int) {}
std::string system_temporary_directory() {
  char buf[MAX_PATH + 1];
  // GetTempPathA returns the length without the NUL, 0 on failure, or the size it needs when buf
  // is too small; the last two fall back to the current directory. Both results end in a
  // backslash, so a name can be appended directly.
  DWORD n = GetTempPathA(sizeof buf, buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(".\\");
}

bool replace_file(const std::string &from, const std::string &to, std::string &why) {
  // WRITE_THROUGH holds the call until the move has reached the disk, which is why sync_directory
  // below has nothing to do.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  why = "cannot rename the temporary file over it (Windows error " +
        std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
  return false;
}
bool rename_file(const std::string &from, const std::string &to) {
  // With no flags the move fails when the destination exists, unlike replace_file.
  return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

void sync_directory(const std::string &) {}

// Another process's temporary cannot be told from a live one's here.
void remove_abandoned(const std::string &) {}

}  // namespace tessarin::storage::platform
