#include "common/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace tessarin {

int input_file::open_descriptor(const std::string &path) {
  return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// A console, NUL or a pipe is no file of bytes to read to its end.
bool input_file::regular_file_size(int fd, uint64_t &size) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

void input_file::close_descriptor(int fd) { ::_close(fd); }

// At an offset of its own, as pread: the descriptor's position is not moved.
ssize_t input_file::read_at(void *buffer, size_t n, uint64_t offset) const {
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>({n, size_ - offset, uint64_t{1} << 30}));
  OVERLAPPED at {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), buffer, static_cast<DWORD>(n), &got, &at))
    return static_cast<ssize_t>(got);
  if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

}  // namespace tessarin
