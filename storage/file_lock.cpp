/*
 * Turns the path a caller wants to save into a lock on a companion file, and manages who owns that
 * lock. Taking one resolves the target first, then hands over to the platform's take_at, which may
 * wait. The resulting object is move-only and its handle is the one sign of ownership: -1 means
 * nothing is held, and release() then does nothing. The two text helpers serve the platform code
 * when it reports who holds a lock.
 */
#include "storage/file_lock.h"

#include <utility>

#include "storage/atomic_file.h"
#include "storage/atomic_platform.h"

namespace tessarin::storage {

std::string platform::holder_line(const std::string &pid, const std::string &path) {
  // The comma matters: a refusal that does not wait cuts the text there, so "PID 42, which holds
  // a.json" becomes "PID 42".
  return (pid.empty() ? std::string("another process") : "PID " + pid) + ", which holds " + path;
}

// The Windows host and the native program write the same lock file on a
// shared volume.
std::string platform::leading_digits(const char *buf, size_t n) {
  std::string out;
  // Stops at the first non-digit, so "42\n" and "42" both give "42", and an empty file gives an
  // empty text.
  for (size_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) out += buf[i];
  return out;
}

std::optional<file_lock> file_lock::take(const std::string &path, bool wait, std::FILE *notes,
                                         std::string &error) {
  auto target = resolve_target(path, error);
  if (!target) return std::nullopt;
  if (target->stream) return file_lock(-1, "");
  const std::string lock_path = companion_name(target->path, ".lock");
  return take_at(path, lock_path, wait, notes, error);
}

file_lock::file_lock(file_lock &&other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Without this the moved-from object's destructor would release the lock its new owner relies
  // on.
  other.handle_ = -1;
}

file_lock &file_lock::operator=(file_lock &&other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before adopting the other; the self-check keeps an object
    // from dropping its own.
    release();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

file_lock::~file_lock() { release(); }

}  // namespace tessarin::storage
