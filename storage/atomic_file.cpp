/*
 * Carries output to its target through fd_, by one of three routes that open chooses: a temporary
 * beside a regular target, renamed over it at commit; a stream written directly; or, for a by_path
 * writer over a stream, a temporary in the system's directory that commit copies out. A non-empty
 * temp_path_ means a temporary is still there to remove, and discard does that after a failure or
 * when the object goes away uncommitted. The calls go open, write, commit.
 */
#include "storage/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "storage/atomic_platform.h"

namespace tessarin::storage {

using namespace platform;

std::string platform::system_error(int err) { return std::strerror(err); }

std::string platform::temporary_prefix(const std::string &target) { return companion_name(target, ".tmp-"); }

namespace {

// The longest file name a directory takes (NAME_MAX on Linux); the target's
// own name is cut to leave room for the longest suffix we add.
constexpr size_t longest_name = 255;
// The longest suffix built here is ".kept-", a process id, a dash and eight hex digits: 6 + 10 + 1
// + 8 = 25 for a ten-digit id.
constexpr size_t longest_suffix = 32;

size_t name_start(const std::string &target) {
  size_t slash = target.find_last_of(path_separators);
  return slash == std::string::npos ? 0 : slash + 1;
}

// Named for the writing process; unique enough across threads and processes
// in other PID namespaces; O_EXCL settles any clash.
std::string temporary_name(const std::string &target) {
  static std::atomic<unsigned> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    s ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  // Each call steps the seed by an odd constant, and the shift folds high bits into the low 32
  // that are kept. Names can still repeat, which is why the callers retry.
  uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  v ^= v >> 29;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%08x", process_id(), static_cast<unsigned>(v & 0xFFFFFFFFu));
  return temporary_prefix(target) + suffix;
}

// What a refused commit keeps: the temporary under a name the cleaning of
// abandoned temporaries leaves alone.
std::string kept_name(const std::string &temp, const std::string &target) {
  // temp must have been made from this same target, since the prefix is removed by length alone:
  // out.db.tmp-412-0a1b2c3d becomes out.db.kept-412-0a1b2c3d.
  std::string prefix = temporary_prefix(target);
  return companion_name(target, ".kept-") + temp.substr(prefix.size());
}

}  // namespace

std::string companion_name(const std::string &target, std::string_view suffix) {
  size_t start = name_start(target);
  // Only the last path component counts towards the limit. It may keep 255 - 32 = 223 bytes, so a
  // 240-byte name loses its last 17 before the suffix is added.
  size_t room = longest_name - longest_suffix;
  std::string out = target.size() - start > room ? target.substr(0, start + room) : target;
  out += suffix;
  return out;
}

atomic_file::atomic_file(std::string path, writer how) : path_(std::move(path)), how_(how) {}

atomic_file::~atomic_file() {
  if (!committed_) discard();
}

bool atomic_file::open_stream(std::string &error) {
  // What this process wrote to its standard output goes before our bytes.
  if (target_.descriptor == 1) std::fflush(stdout);
  // A descriptor the process already had is borrowed: commit and discard compare with
  // target_.descriptor so as not to close it.
  int fd = target_.descriptor >= 0 ? target_.descriptor : open_stream_fd(target_.path);
  if (fd < 0) {
    error = path_ + ": cannot write: " + system_error(errno);
    return false;
  }
  if (how_ == writer::direct) {
    fd_ = fd;
    return true;
  }
  stream_fd_ = fd;
  // The stream's own path may have no directory to write in, so the temporary is named after this
  // path instead.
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
  error = path_ + ": cannot create a temporary file to write it from: " + system_error(errno);
  discard();
  return false;
}

bool atomic_file::open(std::string &error) {
  // A second call on an open file succeeds and changes nothing.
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
    // Only a name clash is cured by trying another name; other errors end the loop at once.
    if (errno != EEXIST) {
      error = path_ + ": cannot create a temporary file beside it: " + system_error(errno);
      return false;
    }
  }
  error = path_ + ": cannot create a temporary file beside it: every name tried exists";
  return false;
}

namespace {

// Goes on after a short write and retries one interrupted by a signal. A return of zero sets no
// errno, so it is reported as EIO instead of looping forever.
bool write_all(int fd, const char *p, size_t size, int &err) {
  while (size > 0) {
    int w = write_some(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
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
    // This closes the file, so a later write or commit fails with "not open for writing".
    discard();
    return false;
  }
  return true;
}

bool atomic_file::copy_to_stream(std::string &error) {
  // Opened by name so that reading starts at the first byte, wherever fd_'s own offset stands.
  // Failures here leave the removal of the temporary to commit.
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
    // Closing can report an earlier write that failed late, so its result decides the commit too.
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
  // The contents must reach the disk before the rename does, or a crash could leave the target's
  // name on an incomplete file. It needs fd_ still open.
  if (durable_ && !flush_to_disk(fd_)) {
    error = path_ + ": cannot flush to disk: " + system_error(errno);
    discard();
    return false;
  }
  // Checked after the flush, which may be slow, to keep the time between this look and the rename
  // short. An expected identity with exists false also refuses a file that has appeared since.
  if (expected_ && identify_file(target_.path) != *expected_) {
    std::string kept = kept_name(temp_path_, target_.path);
    error = path_ + ": changed by another program since it was read; not replacing it";
    if (rename_file(temp_path_, kept)) {
      // With the path cleared, the discard below closes the descriptor but leaves the kept file.
      // If the rename fails, discard removes the temporary and the message promises no kept
      // result.
      temp_path_.clear();
      error += "; this run's result is in " + kept;
    }
    discard();
    return false;
  }
  int fd = fd_;
  // Cleared before the close, so that the discard on failure cannot close the same number again
  // after another thread has been given it.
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
  committed_ = true;
  temp_path_.clear();
  // Makes the rename itself last through a crash. The target is already replaced by now, so the
  // outcome is not reported.
  if (durable_) sync_directory(target_.path);
  return true;
}

// Can be called repeatedly and in any state, because each member is reset once released. After a
// successful commit it finds nothing to do.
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

bool write_file_atomically(const std::string &path, std::string_view contents, std::string &error, bool durable) {
  atomic_file file(path);
  if (!durable) file.not_durable();
  // The first step to fail ends the chain with its own message in error, and the destructor then
  // removes what is left.
  return file.open(error) && file.write(contents, error) && file.commit(error);
}

}  // namespace tessarin::storage
