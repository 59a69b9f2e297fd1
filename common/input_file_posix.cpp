/*
 * Supplies the POSIX side of an input: a descriptor, its size from fstat, and reads at explicit
 * offsets.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessarin {

int input_file::open_descriptor(const std::string &path) {
  // O_NONBLOCK lets a FIFO without a writer open at once, so that the fstat check can then refuse
  // it.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

bool input_file::regular_file_size(int fd, uint64_t &size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

void input_file::close_descriptor(int fd) { ::close(fd); }

ssize_t input_file::read_at(void *buffer, size_t n, uint64_t offset) const {
  if (offset >= size_) return 0;
  // With size 100, offset 90 and n 64, only 10 bytes are requested.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace tessarin
