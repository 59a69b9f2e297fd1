// Replacing a file so that readers see either the old contents or the new,
// never a part: write a temporary file beside it, flush it to disk, rename it
// over the target. Every save goes through here. Portable to Windows
// (MoveFileEx) as well as POSIX.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::storage {

class atomic_file {
 public:
  explicit atomic_file(std::string path);
  ~atomic_file();  // removes the temporary unless committed
  atomic_file(const atomic_file &) = delete;
  atomic_file &operator=(const atomic_file &) = delete;

  // Creates the temporary file in the target's directory (TARGET.tmp-PID-N),
  // with the mode of the file it will replace. First removes the temporaries
  // that killed writers left beside the target.
  bool open(std::string &error);
  bool write(const void *data, size_t size, std::string &error);
  bool write(std::string_view text, std::string &error) {
    return write(text.data(), text.size(), error);
  }
  // Starts writing to disk what the temporary holds so far, without waiting,
  // so the commit's flush has less left to wait for.
  void start_flush();
  // Flushes, closes and renames the temporary over the target. On failure
  // the target is as it was and the temporary is gone.
  bool commit(std::string &error);
  // Closes and removes the temporary; the target is left alone.
  void discard();

  // For a library that writes through its own handle (a database engine):
  // it writes to this path between open and commit, and has closed it by
  // the commit, which flushes what it wrote.
  const std::string &temporary_path() const { return temp_path_; }

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // what gets replaced: path_ with symlinks resolved
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole file in one go. error names the path and what went wrong.
bool write_file_atomically(const std::string &path, std::string_view contents, std::string &error);

}  // namespace tessarin::storage
