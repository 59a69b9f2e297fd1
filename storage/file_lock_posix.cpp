// The save lock on POSIX systems: an open file description lock on the
// lock file, which the holder removes as it lets go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/atomic_platform.h"
#include "storage/file_lock.h"

namespace tessarin::storage {

using platform::holder_line;
using platform::leading_digits;

namespace {

// The lock covers the whole file; OFD locks belong to the open file, so a
// close elsewhere in the process (a library opening the same file) does not
// drop them.
struct flock whole_file() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fl;
}

std::string read_holder(int fd) {
  char buf[24];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? leading_digits(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

std::optional<file_lock> file_lock::take_at(const std::string &path, const std::string &lock_path, bool wait,
                                            std::FILE *notes, std::string &error) {
  bool told = false;
  int fd = -1;
  for (;;) {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      // A directory this user cannot write to: the save fails on its own,
      // with its own line. A lock file that is there but not ours to open
      // (another user's, in a shared directory) would leave the save
      // unguarded: refused.
      const int open_error = errno;
      struct stat there {};
      if (open_error == EROFS || (open_error == EACCES && ::lstat(lock_path.c_str(), &there) != 0))
        return file_lock(-1, "");
      errno = open_error;
      error = path + ": cannot lock it (" + lock_path + "): " + std::strerror(errno);
      return std::nullopt;
    }
    struct flock fl = whole_file();
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      if (errno != EAGAIN && errno != EACCES) {
        error = path + ": cannot lock it: " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
      // The holder writes its PID just after it takes the lock: a moment's
      // patience names it rather than "another process".
      std::string pid = read_holder(fd);
      for (int tries = 0; pid.empty() && tries < 20; ++tries) {
        ::usleep(2000);
        pid = read_holder(fd);
      }
      std::string holder = holder_line(pid, path);
      if (!wait) {
        error = path + ": in use by " + holder.substr(0, holder.find(',')) + "; not waiting (--no-wait)";
        ::close(fd);
        return std::nullopt;
      }
      if (notes && !told) {
        std::fprintf(notes, "waiting for %s\n", holder.c_str());
        std::fflush(notes);
        told = true;
      }
      int r;
      while ((r = ::fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
      }
      if (r != 0) {
        error = path + ": cannot lock it: " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
    }
    // The holder before us removed the file as it let go: the lock is on a
    // file no one else will open, so take the one at the name now.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      break;
    ::close(fd);
  }
  // Written before the cut, so a reader never finds the file empty between.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) < 0 || ::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
    // The lock holds without it; waiters just cannot name the holder.
  }
  return file_lock(fd, lock_path);
}

void file_lock::release() {
  if (handle_ == -1) return;
  // Removed while still held, so that no one locks it in between.
  if (!path_.empty()) ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace tessarin::storage
