// The save target on POSIX systems: links followed as the kernel would,
// descriptors of this process written through, permissions checked before
// the work of a save.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "storage/atomic_file.h"
#include "storage/atomic_platform.h"

namespace tessarin::storage {
namespace {

using platform::system_error;

// The descriptor a name of this process's own descriptors stands for, or -1.
int own_descriptor(const std::string &path) {
  std::string_view rest;
  for (std::string_view dir : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
    if (path.rfind(dir, 0) == 0) rest = std::string_view(path).substr(dir.size());
  if (rest.empty() || rest.size() > 9) return -1;
  int fd = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// The rule of protected_symlinks: in a sticky world-writable directory, a
// link is followed only when its owner is the follower or the directory's.
bool link_may_be_followed(const std::string &link, const struct stat &link_st) {
  size_t slash = link.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
  struct stat dir_st;
  if (::stat(dir.c_str(), &dir_st) != 0) return true;
  const bool sticky_world_writable = (dir_st.st_mode & S_ISVTX) && (dir_st.st_mode & S_IWOTH);
  return !sticky_world_writable || link_st.st_uid == ::geteuid() || link_st.st_uid == dir_st.st_uid;
}

}  // namespace

bool platform::target_replaceable(const std::string &path, const save_target &target, std::string &error) {
  if (target.stream) return true;
  struct stat st;
  if (::stat(target.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = path + ": a directory; not replacing it";
      return false;
    }
    if ((st.st_mode & 0222) == 0 || ::access(target.path.c_str(), W_OK) != 0) {
      // A file that cannot even be read is named so: "read-only" would be untrue.
      if (::access(target.path.c_str(), R_OK) != 0)
        error = path + ": cannot read or write it: " + system_error(errno) + "; not replacing it";
      else
        error = path + ": read-only; not replacing it";
      return false;
    }
  }
  size_t slash = target.path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.path.substr(0, slash);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = path + ": cannot write in its directory: " + system_error(errno);
    return false;
  }
  return true;
}

file_identity identify_file(const std::string &path) {
  file_identity id;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return id;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.exists = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  return id;
}

std::optional<save_target> platform::resolve_named(const std::string &path, std::string &error) {
  save_target out;
  std::string current = path;
  for (int hops = 0;; ++hops) {
    // Opened by name, a descriptor's link would give a new file offset (and
    // a pipe's "pipe:[N]" names nothing at all): write to the descriptor.
    if (int fd = own_descriptor(current); fd >= 0) {
      if (::fcntl(fd, F_GETFD) < 0) {
        error = path + ": cannot write: " + system_error(errno);
        return std::nullopt;
      }
      out.path = path;
      out.stream = true;
      out.descriptor = fd;
      return out;
    }
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = path + ": cannot write: " + system_error(errno);
        return std::nullopt;
      }
      if (hops > 0) {
        error = path + ": a symbolic link to " + current + ", which does not exist; not following it";
        return std::nullopt;
      }
      out.path = current;
      return out;
    }
    if (!S_ISLNK(st.st_mode)) {
      out.path = current;
      // A directory is left to the rename, which refuses it.
      out.stream = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
      return out;
    }
    if (hops == 40) {
      error = path + ": cannot write: too many levels of symbolic links";
      return std::nullopt;
    }
    if (!link_may_be_followed(current, st)) {
      error = path + ": a symbolic link another user owns in a shared directory; not following it";
      return std::nullopt;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      error = path + ": cannot write: " + system_error(errno);
      return std::nullopt;
    }
    std::string next(buf, static_cast<size_t>(n));
    size_t slash = current.find_last_of('/');
    if (next.empty() || next[0] != '/') next = slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
    current = next;
  }
}

}  // namespace tessarin::storage
