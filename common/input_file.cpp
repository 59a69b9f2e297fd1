// What both platforms' input files share; the open and the reads are in
// input_file_posix.cpp and input_file_win32.cpp.
#include "common/input_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessarin {

input_file::~input_file() { close(); }

// The source is left at -1, so only one object closes the descriptor.
input_file::input_file(input_file &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

input_file &input_file::operator=(input_file &&other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void input_file::close() {
  if (fd_ >= 0) close_descriptor(fd_);
  fd_ = -1;
  size_ = 0;
}

input_file::failure input_file::open(const std::string &path, std::string &why) {
  // Whatever was open goes first, so a failed open leaves the object closed with size 0.
  close();
  const int fd = open_descriptor(path);
  if (fd < 0) {
    why = std::strerror(errno);
    return failure::cannot_open;
  }
  uint64_t size = 0;
  if (!regular_file_size(fd, size)) {
    // Not yet stored in fd_, so the destructor would not close it.
    close_descriptor(fd);
    why = "not a regular file";
    return failure::not_regular;
  }
  fd_ = fd;
  size_ = size;
  return failure::none;
}

ssize_t input_file::read_fully(void *buffer, size_t n, uint64_t offset) const {
  auto *p = static_cast<char *>(buffer);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read_at(p + got, n - got, offset + got);
    // An error after some bytes still gives -1: the partial count is lost, though buffer has been
    // written to.
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace tessarin
