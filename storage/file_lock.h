// One writer at a time per file: a lock held for a whole load-run-save, so
// that two runs over one project file cannot each save over the other's
// comments. Advisory: it binds the programs that take it (every tessarin
// command that saves), on a lock file beside the file (NAME.lock) that the
// holder removes as it lets go; one a killed holder left is taken over. The
// holder's PID is written into it for the waiting line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tessarin::storage {

class file_lock {
 public:
  // Locks the file a save of `path` writes (links followed as the save
  // follows them); a stream target has nothing to lock and gets an empty
  // lock. Held by another process: with `wait`, tells `notes` once "waiting
  // for PID N, which holds FILE" and waits; without, fails at once. nullopt,
  // with one line in error, on failure.
  static std::optional<file_lock> take(const std::string &path, bool wait, std::FILE *notes,
                                       std::string &error);

  file_lock(file_lock &&other) noexcept;
  file_lock &operator=(file_lock &&other) noexcept;
  file_lock(const file_lock &) = delete;
  ~file_lock();

  // The lock file this process made and removes as it lets go; empty when
  // there is none (a stream target, a directory it could not write).
  const std::string &lock_file() const { return path_; }

 private:
  file_lock(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // Takes lock_path, the lock file of a save of path, as take() does; one
  // definition per platform (file_lock_posix.cpp, file_lock_win32.cpp), as
  // for release().
  static std::optional<file_lock> take_at(const std::string &path, const std::string &lock_path, bool wait,
                                          std::FILE *notes, std::string &error);
  void release();
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE's value
  std::string path_;      // the lock file
};

}  // namespace tessarin::storage
