/*
 * Maps a regular file into memory on construction and unmaps it on release, which may run twice
 * because it clears both fields. Call seal once the bytes are final, as a later write would fault.
 */
#include "analysis/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarin::analysis {
namespace {

struct fd_guard {
  int fd;
  ~fd_guard() { ::close(fd); }
};

[[noreturn]] void fail(const char *what) { throw bad_file_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

mapped_file::mapped_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open");
  // The mapping stays valid without the descriptor, so it is closed on every way out.
  fd_guard guard{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot read");
  if (!S_ISREG(st.st_mode)) throw bad_file_error("not a regular file");
  if (st.st_size == 0) return;
  size_ = static_cast<size_t>(st.st_size);
  // Private and writable: libelf may fix up a header in place, never the file.
  void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    fail("cannot map");
  }
  data_ = static_cast<uint8_t *>(p);
  madvise(p, size_, MADV_SEQUENTIAL);
}

void mapped_file::seal() {
  if (data_ && mprotect(data_, size_, PROT_READ) != 0) fail("cannot protect the mapping");
}

void mapped_file::let_go() const {
  // On a private mapping this also drops written pages, so the next read brings back the file's
  // own bytes.
  if (data_) madvise(data_, size_, MADV_DONTNEED);
}

void mapped_file::release() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tessarin::analysis
