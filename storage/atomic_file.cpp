/*
 * Replaces a file in one step: the bytes go to an exclusively created temporary beside the target,
 * which is flushed, closed and renamed over it. A target that resolves to a stream is instead
 * written directly, or through a temporary in the system's directory that commit copies out.
 * Callers open, write as often as needed, then commit. The descriptors and the temporary's path
 * are shared by these steps, and discard releases them after a failure or when the object dies
 * uncommitted.
 */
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
#  include <sys/file.h>
#  include <unistd.h>

#  include <climits>
#  include <cstdlib>
#  include <ctime>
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

// The longest file name a directory takes (NAME_MAX on Linux); the target's
// own name is cut to leave room for the longest suffix we add.
constexpr size_t longest_name = 255;
// The longest suffix built here is ".kept-", a ten-digit process id, a dash and eight hex digits:
// 25 characters.
constexpr size_t longest_suffix = 32;

// Index of the first character after the last separator: "dir/notes.txt" gives 4, a bare name
// gives 0.
size_t name_start(const std::string &target) {
  size_t slash = target.find_last_of(
#if defined(_WIN32)
      "/\\"
#else
      "/"
#endif
  );
  return slash == std::string::npos ? 0 : slash + 1;
}

// Writers and remove_abandoned must both take the prefix from here, or abandoned files would no
// longer be recognised.
std::string temporary_prefix(const std::string &target) { return companion_name(target, ".tmp-"); }

// Named for the writing process; unique enough across threads and processes
// in other PID namespaces; O_EXCL settles any clash.
std::string temporary_name(const std::string &target) {
  // The seed is drawn once per process and the counter moves on with each call, so a retry after a
  // clash works from a new value.
  static std::atomic<unsigned> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    s ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  // Folds higher bits into the low 32, the only ones printed.
  v ^= v >> 29;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%08x", process_id(), static_cast<unsigned>(v & 0xFFFFFFFFu));
  return temporary_prefix(target) + suffix;
}

// What a refused commit keeps: the temporary under a name the cleaning of
// abandoned temporaries leaves alone.
std::string kept_name(const std::string &temp, const std::string &target) {
  // Expects temp to come from temporary_name(target), since it cuts the prefix off by length:
  // "notes.txt.tmp-812-0a1b2c3d" becomes "notes.txt.kept-812-0a1b2c3d".
  std::string prefix = temporary_prefix(target);
  return companion_name(target, ".kept-") + temp.substr(prefix.size());
}

#if defined(_WIN32)

int create_exclusive(const std::string &path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int open_stream_fd(const std::string &path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY); }
int open_read_fd(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }
int write_some(int fd, const char *p, size_t n) {
  // Capped at 1 GiB so that the count written fits the int result; write_all loops for the rest.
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
  DWORD n = GetTempPathA(sizeof buf, buf);
  // When the buffer is too small the call returns the size it needs, so a result is valid only if
  // it is above zero and below the buffer size.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(".\\");
}

bool replace_file(const std::string &from, const std::string &to, std::string &why) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  why = "cannot rename the temporary file over it (Windows error " +
        std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
  return false;
}
bool rename_file(const std::string &from, const std::string &to) {
  // Without the replace flag the move fails if the new name already exists.
  return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

// Nothing to do here: replace_file already asks for a write-through move.
void sync_directory(const std::string &) {}

// Another process's temporary cannot be told from a live one's here.
void remove_abandoned(const std::string &) {}

#else

int create_exclusive(const std::string &path) {
  // With O_EXCL a name that exists fails with EEXIST, the one error the callers retry on. The
  // umask narrows 0666.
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
#  if defined(__linux__)
// Offset 0 with length 0 covers the whole file. This only starts the writing and does not wait for
// it, so commit still needs its fsync.
void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
#  else
void start_writeback(int) {}
#  endif
bool close_fd(int fd) { return ::close(fd) == 0; }
void remove_file(const std::string &path) { ::unlink(path.c_str()); }

// A replaced file keeps its permissions; a new one gets the umask's.
void copy_mode(int fd, const std::string &target) {
  struct stat st;
  // fchmod ignores the umask, so a target with mode 0664 passes it on exactly, even under umask
  // 022.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
}

// Held until the temporary is closed: it tells a live writer's temporary
// from an abandoned one, whichever PID namespace the writer runs in.
void lock_temporary(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

std::string system_temporary_directory() {
  const char *dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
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
  // "notes.txt" gives ".", "/notes.txt" gives "/", and "/srv/notes.txt" gives "/srv".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened by now, so a failure to sync is not reported.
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
  // Built from the bare file name because the directory entries below are compared by name alone.
  // Any shortening comes out the same, as companion_name measures only the last path component.
  std::string prefix = temporary_prefix(t.filename().string());
  std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  const time_t now = std::time(nullptr);
  // If the directory cannot be opened, ec takes the error and the loop has no entries to visit.
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open, and O_NOFOLLOW refuses
    // symbolic links.
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // The lock is tried last, and getting it shows that no live writer holds the file. A temporary
    // 599 seconds old is kept, one of 600 seconds can go. Closing the descriptor drops the lock
    // again.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= abandoned_after_seconds &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

#endif

}  // namespace

// Only the last path component is measured: a 250-byte name is cut to 255 - 32 = 223 bytes before
// the suffix goes on, while the directory part stays whole.
std::string companion_name(const std::string &target, std::string_view suffix) {
  size_t start = name_start(target);
  size_t room = longest_name - longest_suffix;
  std::string out = target.size() - start > room ? target.substr(0, start + room) : target;
  out += suffix;
  return out;
}

atomic_file::atomic_file(std::string path, writer how) : path_(std::move(path)), how_(how) {}

// Leaving scope without a successful commit counts as giving up, so early returns in callers need
// no cleanup of their own.
atomic_file::~atomic_file() {
  if (!committed_) discard();
}

bool atomic_file::open_stream(std::string &error) {
  // What this process wrote to its standard output goes before our bytes.
  if (target_.descriptor == 1) std::fflush(stdout);
  // A descriptor supplied by resolve_target is used as it is and never closed by this class;
  // commit and discard both compare against it first.
  int fd = target_.descriptor >= 0 ? target_.descriptor : open_stream_fd(target_.path);
  if (fd < 0) {
    error = path_ + ": cannot write: " + system_error(errno);
    return false;
  }
  // In direct mode fd_ is the stream itself and temp_path_ stays empty, so there is no file to
  // remove later.
  if (how_ == writer::direct) {
    fd_ = fd;
    return true;
  }
  stream_fd_ = fd;
  // This temporary is copied rather than renamed, so it need not be on the target's file system.
  const std::string beside = system_temporary_directory() + "tessarin";
  remove_abandoned(beside);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporary_name(beside);
    int t = create_exclusive(candidate);
    if (t >= 0) {
      fd_ = t;
      temp_path_ = std::move(candidate);
      lock_temporary(fd_);
      return true;
    }
    if (errno != EEXIST) break;
  }
  // The message is built before discard runs, because closing and removing files can change errno.
  error = path_ + ": cannot create a temporary file to write it from: " + system_error(errno);
  discard();
  return false;
}

bool atomic_file::open(std::string &error) {
  // Opening again while already open succeeds and keeps the current temporary and what was written
  // to it.
  if (fd_ >= 0) return true;
  auto target = resolve_target(path_, error);
  if (!target) return false;
  target_ = std::move(*target);
  if (target_.stream) return open_stream(error);
  remove_abandoned(target_.path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporary_name(target_.path);
    int fd = create_exclusive(candidate);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = std::move(candidate);
      lock_temporary(fd_);
      copy_mode(fd_, target_.path);
      return true;
    }
    // Only a name clash is worth another attempt; other errors would most likely repeat, so they
    // are reported at once.
    if (errno != EEXIST) {
      error = path_ + ": cannot create a temporary file beside it: " + system_error(errno);
      return false;
    }
  }
  error = path_ + ": cannot create a temporary file beside it: every name tried exists";
  return false;
}

namespace {

// Accepts short writes: if 4 of 10 bytes go out, the loop carries on with the remaining 6. On
// failure err holds the cause, so callers need not read errno afterwards.
bool write_all(int fd, const char *p, size_t size, int &err) {
  while (size > 0) {
    int w = write_some(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes sets no errno and could repeat forever, so it is reported as an I/O
      // error.
      err = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool atomic_file::write(const void *data, size_t size, std::string &error) {
  if (fd_ < 0) {
    error = path_ + ": not open for writing";
    return false;
  }
  int err = 0;
  if (!write_all(fd_, static_cast<const char *>(data), size, err)) {
    error = path_ + ": cannot write: " + system_error(err);
    // After this the object is closed, so a later write or commit reports that it is not open.
    discard();
    return false;
  }
  return true;
}

bool atomic_file::copy_to_stream(std::string &error) {
  // fd_ is write-only and stands at the end of the data; a fresh descriptor reads from the start.
  int in = open_read_fd(temp_path_);
  if (in < 0) {
    error = path_ + ": cannot read back what was written: " + system_error(errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    int n = read_some(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path_ + ": cannot read back what was written: " + system_error(errno);
      close_fd(in);
      return false;
    }
    if (n == 0) break;
    int err = 0;
    if (!write_all(stream_fd_, buf, static_cast<size_t>(n), err)) {
      error = path_ + ": cannot write: " + system_error(err);
      close_fd(in);
      return false;
    }
  }
  close_fd(in);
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
  if (target_.stream) {
    // A stream has nothing to flush to disk and nothing to rename; what can
    // still fail is the copy out of the temporary and the close.
    bool ok = how_ == writer::direct || copy_to_stream(error);
    int out = how_ == writer::direct ? fd_ : stream_fd_;
    if (how_ == writer::direct) fd_ = -1;
    else stream_fd_ = -1;
    // Some write errors surface only at close, so a failed close fails the commit too.
    if (ok && out != target_.descriptor && !close_fd(out)) {
      error = path_ + ": cannot write: " + system_error(errno);
      ok = false;
    }
    if (!ok) {
      discard();
      return false;
    }
    discard();  // the temporary a library wrote, if any
    committed_ = true;
    return true;
  }
  // The flush must come before the rename; otherwise a crash could leave the target's name on data
  // that never reached the disk.
  if (!flush_to_disk(fd_)) {
    error = path_ + ": cannot flush to disk: " + system_error(errno);
    discard();
    return false;
  }
  // With no expected_ identity set, the target is replaced whatever it holds by now.
  if (expected_ && identify_file(target_.path) != *expected_) {
    std::string kept = kept_name(temp_path_, target_.path);
    error = path_ + ": changed by another program since it was read; not replacing it";
    // Clearing temp_path_ keeps discard from touching the result just saved. If the rename fails,
    // the path stays set and discard removes the temporary.
    if (rename_file(temp_path_, kept)) {
      temp_path_.clear();
      error += "; this run's result is in " + kept;
    }
    discard();
    return false;
  }
  int fd = fd_;
  // Cleared before the close so that discard cannot close the same number twice, even if the close
  // fails. Closing ahead of the rename lets a late write error leave the target untouched.
  fd_ = -1;
  if (!close_fd(fd)) {
    error = path_ + ": cannot write: " + system_error(errno);
    discard();
    return false;
  }
  std::string why;
  if (!replace_file(temp_path_, target_.path, why)) {
    error = path_ + ": " + why;
    discard();
    return false;
  }
  // From here the destructor has nothing to undo: the temporary's name is gone and the target
  // holds the new contents.
  committed_ = true;
  temp_path_.clear();
  sync_directory(target_.path);
  return true;
}

// Can be called repeatedly and in any state, since each member is reset once released. A
// successful stream commit uses it as well, to remove its temporary.
void atomic_file::discard() {
  if (fd_ >= 0) {
    if (fd_ != target_.descriptor) close_fd(fd_);
    fd_ = -1;
  }
  if (stream_fd_ >= 0) {
    if (stream_fd_ != target_.descriptor) close_fd(stream_fd_);
    stream_fd_ = -1;
  }
  if (!temp_path_.empty()) {
    remove_file(temp_path_);
    temp_path_.clear();
  }
}

bool write_file_atomically(const std::string &path, std::string_view contents, std::string &error) {
  atomic_file file(path);
  // The first step that fails stops the chain and leaves its message in error; the destructor then
  // cleans up.
  return file.open(error) && file.write(contents, error) && file.commit(error);
}

}  // namespace tessarin::storage
