// The atomic save's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "storage/atomic_platform.h"

namespace tessarin::storage::platform {

const char *const path_separators = "/";

long process_id() { return static_cast<long>(getpid()); }

int create_exclusive(const std::string &path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}
// No O_TRUNC: a device or FIFO has nothing to truncate, and a regular file
// never gets here.
int open_stream_fd(const std::string &path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }
int open_read_fd(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int write_some(int fd, const char *p, size_t n) {
  ssize_t w = ::write(fd, p, n > 0x40000000 ? 0x40000000 : n);
  return static_cast<int>(w);
}
int read_some(int fd, char *p, size_t n) { return static_cast<int>(::read(fd, p, n)); }
bool flush_to_disk(int fd) { return ::fsync(fd) == 0; }
#if defined(__linux__)
void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
#else
void start_writeback(int) {}
#endif
bool close_fd(int fd) { return ::close(fd) == 0; }
void remove_file(const std::string &path) { ::unlink(path.c_str()); }

// A replaced file keeps its permissions; a new one gets the umask's.
void copy_mode(int fd, const std::string &target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
}

// Held until the temporary is closed: it tells a live writer's temporary
// from an abandoned one, whichever PID namespace the writer runs in.
void lock_temporary(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

std::string system_temporary_directory() {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/";
}

bool replace_file(const std::string &from, const std::string &to, std::string &why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  why = "cannot rename the temporary file over it: " + system_error(errno);
  return false;
}
bool rename_file(const std::string &from, const std::string &to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Makes the rename itself durable.
void sync_directory(const std::string &target) {
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Younger temporaries are left alone even when unlocked: their writer may
// not have taken its lock yet.
constexpr time_t abandoned_after_seconds = 10 * 60;

// A save killed before its rename leaves its temporary behind; the next save
// of the same target removes those that no writer holds.
void remove_abandoned(const std::string &target) {
  std::error_code ec;
  std::filesystem::path t(target);
  std::string prefix = temporary_prefix(t.filename().string());
  std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  const time_t now = std::time(nullptr);
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= abandoned_after_seconds &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

}  // namespace tessarin::storage::platform
