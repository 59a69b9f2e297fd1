#include "storage/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>

#  include <climits>
#  include <cstdlib>
#  include <filesystem>
#endif

namespace tessarin::storage {
namespace {

std::string system_error(int err) { return std::strerror(err); }

#if defined(_WIN32)
long process_id() { return static_cast<long>(_getpid()); }
#else
long process_id() { return static_cast<long>(getpid()); }
#endif

std::string temporary_prefix(const std::string &target) { return target + ".tmp-"; }

// Named for the writing process, so that what a killed one left can be told
// from a live one's; unique enough across threads; O_EXCL settles any clash.
std::string temporary_name(const std::string &target) {
  static std::atomic<unsigned> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    s ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  v ^= v >> 29;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%08x", process_id(), static_cast<unsigned>(v & 0xFFFFFFFFu));
  return temporary_prefix(target) + suffix;
}

#if defined(_WIN32)

int create_exclusive(const std::string &path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int write_some(int fd, const char *p, size_t n) {
  unsigned chunk = n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n);
  return _write(fd, p, chunk);
}
bool flush_to_disk(int fd) { return _commit(fd) == 0; }
void start_writeback(int) {}
bool close_fd(int fd) { return _close(fd) == 0; }
void remove_file(const std::string &path) { _unlink(path.c_str()); }
std::string resolve_target(const std::string &path) { return path; }
void copy_mode(int, const std::string &) {}

bool replace_file(const std::string &from, const std::string &to, std::string &why) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  why = "cannot rename the temporary file over it (Windows error " +
        std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
  return false;
}

void sync_directory(const std::string &) {}

// Another process's temporary cannot be told from a live one's here.
void remove_abandoned(const std::string &) {}

#else

int create_exclusive(const std::string &path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
int write_some(int fd, const char *p, size_t n) {
  ssize_t w = ::write(fd, p, n > 0x40000000 ? 0x40000000 : n);
  return static_cast<int>(w);
}
bool flush_to_disk(int fd) { return ::fsync(fd) == 0; }
#  if defined(__linux__)
void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
#  else
void start_writeback(int) {}
#  endif
bool close_fd(int fd) { return ::close(fd) == 0; }
void remove_file(const std::string &path) { ::unlink(path.c_str()); }

// Saving through a symbolic link replaces the file it names, not the link.
std::string resolve_target(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char *real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// A replaced file keeps its permissions; a new one gets the umask's.
void copy_mode(int fd, const std::string &target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
}

bool replace_file(const std::string &from, const std::string &to, std::string &why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  why = "cannot rename the temporary file over it: " + system_error(errno);
  return false;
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

// A save killed before its rename leaves its temporary behind; the next save
// of the same target removes those whose writer is gone.
void remove_abandoned(const std::string &target) {
  std::error_code ec;
  std::filesystem::path t(target);
  std::string prefix = temporary_prefix(t.filename().string());
  std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == process_id()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

#endif

}  // namespace

atomic_file::atomic_file(std::string path) : path_(std::move(path)) {}

atomic_file::~atomic_file() {
  if (!committed_) discard();
}

bool atomic_file::open(std::string &error) {
  if (fd_ >= 0) return true;
  if (path_.empty()) {
    error = "no file name to write to";
    return false;
  }
  target_ = resolve_target(path_);
  remove_abandoned(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporary_name(target_);
    int fd = create_exclusive(candidate);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = std::move(candidate);
      copy_mode(fd_, target_);
      return true;
    }
    if (errno != EEXIST) {
      error = path_ + ": cannot create a temporary file beside it: " + system_error(errno);
      return false;
    }
  }
  error = path_ + ": cannot create a temporary file beside it: every name tried exists";
  return false;
}

bool atomic_file::write(const void *data, size_t size, std::string &error) {
  if (fd_ < 0) {
    error = path_ + ": not open for writing";
    return false;
  }
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    int w = write_some(fd_, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = path_ + ": cannot write: " + system_error(w < 0 ? errno : EIO);
      discard();
      return false;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

void atomic_file::start_flush() {
  if (fd_ >= 0) start_writeback(fd_);
}

bool atomic_file::commit(std::string &error) {
  if (fd_ < 0) {
    error = path_ + ": not open for writing";
    return false;
  }
  if (!flush_to_disk(fd_)) {
    error = path_ + ": cannot flush to disk: " + system_error(errno);
    discard();
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (!close_fd(fd)) {
    error = path_ + ": cannot write: " + system_error(errno);
    discard();
    return false;
  }
  std::string why;
  if (!replace_file(temp_path_, target_, why)) {
    error = path_ + ": " + why;
    discard();
    return false;
  }
  committed_ = true;
  temp_path_.clear();
  sync_directory(target_);
  return true;
}

void atomic_file::discard() {
  if (fd_ >= 0) {
    close_fd(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    remove_file(temp_path_);
    temp_path_.clear();
  }
}

bool write_file_atomically(const std::string &path, std::string_view contents, std::string &error) {
  atomic_file file(path);
  return file.open(error) && file.write(contents, error) && file.commit(error);
}

}  // namespace tessarin::storage
