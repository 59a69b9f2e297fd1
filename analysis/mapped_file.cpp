#include "analysis/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/input_file.h"

namespace tessarin::analysis {
namespace {

[[noreturn]] void fail(const char *what) { throw bad_file_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

mapped_file::mapped_file(const std::string &path) {
  input_file file;
  std::string why;
  switch (file.open(path, why)) {
    case input_file::failure::cannot_open:
      throw bad_file_error("cannot open: " + why);
    case input_file::failure::not_regular:
      throw bad_file_error(why);
    case input_file::failure::none:
      break;
  }
  if (file.size() == 0) return;
  const int fd = file.fd();
  size_ = static_cast<size_t>(file.size());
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
